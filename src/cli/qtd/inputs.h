// The files a qtd command works on and where their outputs go: the names
// given, a list of names, the trees under directories given with -r, and
// the output name of each. Internal to src/cli/qtd.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "cli/qtd/qtd_commands.h"

// Where the names come from besides the operands.
struct InputSources {
  bool recursive = false;          // -r: directories are walked
  const char* files_from = nullptr;  // --files-from FILE ("-": standard input)
  bool null_separated = false;     // -0: the list's names end in NUL, not newline
};

// The rows of the names' options (every command) and of the outputs'
// places (pack and unpack).
enum : int { OPTION_FILES_FROM = 900, OPTION_OUTPUT_DIR, OPTION_KEEP_EXTENSION };
inline constexpr OptionSpec RECURSIVE_FILES_OPTION = {
    'r', 'r', "recursive", OptionValue::NONE, nullptr,
    "take every regular file but DOC.qtd under each\ndirectory"};
inline constexpr OptionSpec RECURSIVE_DOCUMENTS_OPTION = {
    'r', 'r', "recursive", OptionValue::NONE, nullptr,
    "take every DOC.qtd (in any case) under each directory"};
inline constexpr OptionSpec FILES_FROM_OPTION = {
    OPTION_FILES_FROM, '\0', "files-from", OptionValue::FILE, "LIST",
    "take the names in LIST too, one a line (- is\nstandard input)"};
inline constexpr OptionSpec NULL_OPTION = {'0', '0', "null", OptionValue::NONE, nullptr,
                                           "the names in LIST end in NUL bytes, not newlines"};
inline constexpr OptionSpec OUTPUT_DIR_OPTION = {
    OPTION_OUTPUT_DIR, '\0', "output-dir", OptionValue::FILE, "DIR",
    "write the outputs under DIR, each tree as it lies\nbelow its directory"};
inline constexpr OptionSpec KEEP_EXTENSION_PACK_OPTION = {
    OPTION_KEEP_EXTENSION, '\0', "keep-extension", OptionValue::NONE, nullptr,
    "name each document FILE.qtd, its whole name kept"};
inline constexpr OptionSpec KEEP_EXTENSION_UNPACK_OPTION = {
    OPTION_KEEP_EXTENSION, '\0', "keep-extension", OptionValue::NONE, nullptr,
    "name each text DOC less .qtd, no .txt added"};

// Which files of a tree a command takes.
enum TreeFiles {
  TREE_REGULAR_FILES,  // pack: every regular file but NAME.qtd
  TREE_DOCUMENTS,      // the reading commands: every NAME.qtd, in any case
};

struct Input {
  std::string path;   // as it is opened; "-" is standard input
  std::string below;  // the path below the -r directory it was found in; empty for a name given
  bool typed = false;  // an operand itself, not found in a tree or a list: set follows a link only here
};

// The sources a command line names.
InputSources input_sources(const CommandLine& line);

// The operands (standard input when there are none, no list and standard
// input is no terminal), then the names of the list, each directory
// replaced by the files of its tree: entries in byte order of their names,
// depth first; links to directories are not followed, links to files are;
// anything else that is not a regular file is left out. Every fault (a
// directory without -r, a directory or list that cannot be read) is
// printed as "qtd: NAME: ..." and the rest goes on, with the largest status
// of those faults in *status. False after a usage error ("no file given",
// -0 without a list).
bool take_inputs(const Command& command, const CommandLine& line, TreeFiles files, std::vector<Input>* inputs,
                 int* status);

// Refuses, before anything is read or written, an output (null: standard
// output) that is one of the documents, whatever the names: "-",
// /dev/stdout, a link, standard output by redirection. A text or a summary
// appended to its document would damage it. False after that usage error.
bool refuse_output_on_inputs(const char* command, const std::vector<Input>& files, const char* output, int* status);

// Where outputs go and how they are named.
struct OutputPlace {
  const char* directory = nullptr;  // --output-dir DIR; null: beside each input
  bool keep_extension = false;      // --keep-extension
};
OutputPlace output_place(const CommandLine& line);

// The document name for a text: NAME.qtd, the last extension replaced, or
// with keep_extension the whole name and .qtd.
std::string document_name_for(const Input& input, const OutputPlace& place);

// The text name for a document: the name less .qtd (in any case), with
// .txt where no extension would be left, or with keep_extension the name
// less .qtd as it is. Empty for a name that does not end in .qtd or is no
// more than that.
std::string text_name_for(const Input& input, const OutputPlace& place);

// Makes the missing directories on the way to `path` (that is, every
// directory of it but the last component). False with errno set.
bool make_parent_directories(const std::string& path);

// Refuses each input whose output an earlier input of the run writes:
// refusals[i] is set to the line (without "qtd: ") that names both inputs
// and what keeps them apart: --keep-extension where `name_for` gives them
// two names with it, a run of its own otherwise. Empty outputs (standard
// output) never meet; refusals set already stay.
using NameFor = std::string (*)(const Input& input, const OutputPlace& place);
void refuse_collisions(const std::vector<Input>& inputs, const std::vector<std::string>& outputs,
                       const OutputPlace& place, NameFor name_for, std::vector<std::string>* refusals);

// The time a DATE value names, in seconds since 1970: true for twelve
// digits YYYYMMDDhhmm that name a real minute in UTC.
bool date_to_time(const char* date, time_t* when);
