// The files a qtd command works on and where their outputs go: the names
// given, a list of names, the trees under directories given with -r, and
// the output name of each. Internal to src/cli/qtd.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/documents.h"
#include "cli/qtd/qtd_commands.h"

// Where the names come from besides the operands.
struct InputSources {
  bool recursive = false;          // -r: directories are walked
  const char* files_from = nullptr;  // --files-from FILE ("-": standard input)
  bool null_separated = false;     // -0: the list's names end in NUL, not newline
  bool follow_links = false;       // --follow-links: links to regular files in trees are taken
  const char* shard = nullptr;     // --shard K/N, as given
  const char* base = nullptr;      // --base DIR: the names given and listed are resolved against DIR
};

// Part `index` of `count` near-equal parts of the inputs (--shard K/N).
struct Shard {
  uint64_t index = 0;
  uint64_t count = 1;
};
// The most parts --shard cuts the inputs into.
inline constexpr uint64_t MAX_SHARDS = 1000000000;
// Reads "K/N" (decimal, K below N, N at most MAX_SHARDS); false where it is
// not one.
bool parse_shard(const char* text, Shard* shard);
// The first ordinal of part `index` of `total` inputs numbered from 0:
// input i lies in part floor(i * count / total), so part K holds the
// ordinals from shard_begin(K) up to shard_begin(K + 1).
uint64_t shard_begin(uint64_t total, uint64_t index, uint64_t count);

// The rows of the names' options (every command) and of the outputs'
// places (pack and unpack).
enum : int {
  OPTION_FILES_FROM = 900,
  OPTION_OUTPUT_DIR,
  OPTION_KEEP_EXTENSION,
  OPTION_FOLLOW_LINKS,
  OPTION_REPLACE_EXTENSION,
  OPTION_SHARD,
  OPTION_BASE,
  OPTION_RECORDS,
};
inline constexpr OptionSpec RECURSIVE_FILES_OPTION = {
    'r', 'r', "recursive", OptionValue::NONE, nullptr,
    "take every regular file but DOC.qtd under each\ndirectory; symbolic links are left out"};
inline constexpr OptionSpec RECURSIVE_DOCUMENTS_OPTION = {
    'r', 'r', "recursive", OptionValue::NONE, nullptr,
    "take every DOC.qtd (in any case) under each directory;\nsymbolic links are left out"};
inline constexpr OptionSpec FOLLOW_LINKS_OPTION = {
    OPTION_FOLLOW_LINKS, '\0', "follow-links", OptionValue::NONE, nullptr,
    "with -r, take the symbolic links to regular files too"};
inline constexpr OptionSpec FILES_FROM_OPTION = {
    OPTION_FILES_FROM, '\0', "files-from", OptionValue::FILE, "LIST",
    "take the names in LIST too, one a line (- is\nstandard input)"};
inline constexpr OptionSpec NULL_OPTION = {'0', '0', "null", OptionValue::NONE, nullptr,
                                           "the names in LIST end in NUL bytes, not newlines"};
inline constexpr OptionSpec SHARD_OPTION = {
    OPTION_SHARD, '\0', "shard", OptionValue::TEXT, "K/N",
    "take only part K of N near-equal parts of the\ninputs, K from 0 to N - 1"};
inline constexpr OptionSpec BASE_OPTION = {
    OPTION_BASE, '\0', "base", OptionValue::FILE, "DIR",
    "resolve the names given and listed against DIR"};
inline constexpr OptionSpec OUTPUT_DIR_OPTION = {
    OPTION_OUTPUT_DIR, '\0', "output-dir", OptionValue::FILE, "DIR",
    "write the outputs under DIR, each tree under its own\nname, each FILE under its own path"};
inline constexpr OptionSpec KEEP_EXTENSION_PACK_OPTION = {
    OPTION_KEEP_EXTENSION, '\0', "keep-extension", OptionValue::NONE, nullptr,
    "name each document FILE.qtd, its whole name kept (the\ndefault; over --replace-extension)"};
inline constexpr OptionSpec KEEP_EXTENSION_UNPACK_OPTION = {
    OPTION_KEEP_EXTENSION, '\0', "keep-extension", OptionValue::NONE, nullptr,
    "name each text DOC less .qtd, nothing added (the\ndefault; over --replace-extension)"};
inline constexpr OptionSpec REPLACE_EXTENSION_PACK_OPTION = {
    OPTION_REPLACE_EXTENSION, '\0', "replace-extension", OptionValue::NONE, nullptr,
    "name each document NAME.qtd, the last extension of\nFILE replaced (notes.txt gives notes.qtd)"};
inline constexpr OptionSpec REPLACE_EXTENSION_UNPACK_OPTION = {
    OPTION_REPLACE_EXTENSION, '\0', "replace-extension", OptionValue::NONE, nullptr,
    "name each text DOC less .qtd, with .txt where no\nextension is left (notes.qtd gives notes.txt)"};

// The rows that say where the names come from, as every command lists
// them: -r for `recursive`, then the links, the list, its separator, the
// shard and the base.
inline std::vector<OptionSpec> name_options(const OptionSpec& recursive) {
  return {recursive, FOLLOW_LINKS_OPTION, FILES_FROM_OPTION, NULL_OPTION, SHARD_OPTION, BASE_OPTION};
}
// The rows of `parts`, one after another.
inline std::vector<OptionSpec> joined(std::initializer_list<std::vector<OptionSpec>> parts) {
  std::vector<OptionSpec> rows;
  for (const std::vector<OptionSpec>& part : parts) rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

// Which files of a tree a command takes.
enum TreeFiles {
  TREE_REGULAR_FILES,  // pack: every regular file but NAME.qtd
  TREE_DOCUMENTS,      // the reading commands: every NAME.qtd, in any case
};

// A directory given with -r, open for the whole run: everything below it
// is reached from this descriptor, one component at a time.
struct TreeRoot {
  int fd = -1;
  std::string name;  // as given
  TreeRoot(int descriptor, std::string given) : fd(descriptor), name(std::move(given)) {}
  TreeRoot(const TreeRoot&) = delete;
  TreeRoot& operator=(const TreeRoot&) = delete;
  ~TreeRoot();
};

struct Input {
  std::string path;   // as shown; a name given is opened by it; "-" is standard input
  std::string below;  // the path below the tree it was found in; empty for a name given
  std::shared_ptr<const TreeRoot> root;  // the tree of a file found by -r
  bool followed = false;  // a link taken with --follow-links: its last component is followed
  bool typed = false;     // an operand itself, not found in a tree or a list
  // Set where the name could not be taken (a directory without -r, one that
  // cannot be read, a link): the message after "NAME: ", and its status
  // (EXIT_OK for a warning, such as a link left out).
  std::string fault;
  int fault_status = EXIT_OK;
  // The directory a name given or listed is resolved against (--base);
  // null: the working directory.
  std::shared_ptr<const TreeRoot> base;
  dev_t device = 0;  // the file's identity where the walk saw it (0: not seen)
  ino_t inode = 0;
  bool faulty() const { return !fault.empty(); }
};

// The directory a name given or listed is resolved against: --base DIR,
// else AT_FDCWD. For the *at calls.
inline int name_directory(const Input& input) { return input.base != nullptr ? input.base->fd : AT_FDCWD; }

// Whether the file of `input` may be looked up again by its name alone: a
// name given from the working directory, not a file of a tree or a name
// resolved against --base.
inline bool looked_up_by_name(const Input& input) { return input.root == nullptr && input.base == nullptr; }

// The sources a command line names.
InputSources input_sources(const CommandLine& line);

// The inputs of a command line, one at a time, as the list is read and the
// trees are walked, in bounded memory: the operands (standard input when
// there are none, no list and standard input is no terminal), then the
// names of the list, each directory replaced by the files of its tree:
// entries in byte order of their names, depth first. Each directory below
// a tree's root is opened relative to its parent without following links;
// links are left out with a warning (with --follow-links, links to regular
// files are taken and a link that leads nowhere is a fault); anything else
// that is not a regular file is left out, and so are the programs' own
// temporary files. Faults come as inputs of their own, in order.
//
// With --shard K/N, only part K of the inputs: a list in a regular file
// (or one read from a pipe, kept in a scratch file first) is cut by byte
// offset, each part taking the names that start in its bytes [K * size / N,
// (K + 1) * size / N), each read to its end, so that a part of a long list
// is read alone; a directory listed goes whole to the part of its name.
// The inputs of the operands (their trees walked) are counted by a first
// walk, and input i of them goes to part floor(i * N / count). Faults are
// inputs too, each in one part.
// An entry of a directory as it was read: its name, its d_type and d_ino.
struct DirectoryName {
  std::string name;
  unsigned char type;
  ino_t inode;
};

class InputWalker {
 public:
  // False after a usage error ("no file given", -0 without a list), with
  // *status set.
  bool start(const Command& command, const CommandLine& line, TreeFiles files, int* status);
  // The next input; false when there are no more.
  bool next(Input* input);
  InputWalker();
  InputWalker(const InputWalker&) = delete;
  InputWalker& operator=(const InputWalker&) = delete;
  ~InputWalker();

 private:
  struct Frame;
  bool take_name(const std::string& name, Input* input);
  // Walks the directory open as `fd` (owned) next: false, or true with a
  // fault in *input where it cannot be read.
  bool enter_directory(int fd, const std::string& path, const std::string& below,
                       std::shared_ptr<const TreeRoot> root, Input* input);
  bool take_entry(Frame* frame, const DirectoryName& entry, Input* input);
  bool next_listed(std::string* name, Input* input);
  bool start_shard(const Command& command, int* status);
  bool open_base(int* status);
  bool open_list_part(const std::string& shown, Input* input);
  bool within_shard();
  InputSources sources_;
  TreeFiles files_ = TREE_DOCUMENTS;
  std::vector<std::string> operands_;
  size_t next_operand_ = 0;
  FILE* list_ = nullptr;
  bool list_open_ = false;
  bool list_done_ = false;
  uint64_t listed_ = 0;  // names read from the list
  // --shard: the part taken; of the operands' inputs, the ordinals taken
  // and the next one; of a list, where the part's last name may start.
  bool sharded_ = false;
  Shard shard_;
  uint64_t operand_begin_ = 0;
  uint64_t operand_end_ = 0;
  uint64_t operand_ordinal_ = 0;
  bool in_list_ = false;  // the operands are done: what comes is the list's
  uint64_t list_offset_ = 0;  // where the next name of the list starts
  uint64_t list_end_ = 0;
  std::shared_ptr<const TreeRoot> base_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::set<std::pair<dev_t, ino_t>> walked_;  // directories entered, so that none is walked twice
};

// A file's identity: its device and inode.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  friend auto operator<=>(const Identity&, const Identity&) = default;
  bool known() const { return device != 0 || inode != 0; }
};

// Every input of a run, held in little memory for the commands that look at
// all of them before the first is written (pack and unpack compare every
// output with every input): the names' bytes in blocks of their own, each
// tree's root once, the faults apart; at() gives one back whole. Read by
// several threads at once once filled.
class InputList {
 public:
  void add(Input input);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Input at(size_t i) const;
  bool faulty(size_t i) const { return entries_[i].fault != 0; }
  // Whether input i is standard input ("-").
  bool standard(size_t i) const;
  // Where the walk saw input i; unknown for names given or listed.
  Identity identity(size_t i) const { return {entries_[i].device, entries_[i].inode}; }

 private:
  struct Entry {
    const char* path;       // in a block of names_, not ended by NUL
    uint32_t path_size;
    uint32_t below_size;    // the path's tail that lies below its tree
    uint32_t root = 0;      // 1 + the index of its tree in roots_; 0: none
    uint32_t fault = 0;     // 1 + the index of its fault in faults_; 0: none
    dev_t device;
    ino_t inode;
    bool followed;
    bool typed;
  };
  const char* keep(const std::string& text);
  std::deque<Entry> entries_;  // grows without copying what it holds
  std::vector<std::unique_ptr<char[]>> names_;  // blocks that never move
  char* free_ = nullptr;                        // the free bytes at the end of the last block
  size_t room_ = 0;
  std::vector<std::shared_ptr<const TreeRoot>> roots_;
  std::shared_ptr<const TreeRoot> base_;  // --base, the same for every name given or listed
  std::vector<Input> faults_;
};

// Files by identity, each with the first input it was added for: sorted
// once filled, then looked up by several threads at once.
class IdentityIndex {
 public:
  void add(Identity identity, size_t input) {
    if (identity.known()) entries_.push_back({identity, input});
  }
  void sort();
  // The first input added for `identity`, or -1.
  ptrdiff_t find(Identity identity) const;

 private:
  struct Entry {
    Identity identity;
    size_t input;
  };
  std::vector<Entry> entries_;
};

// All the inputs at once.
bool take_inputs(const Command& command, const CommandLine& line, TreeFiles files, InputList* inputs, int* status);

// Prints the fault of an input that could not be taken ("qtd: NAME:
// MESSAGE", a warning only where `warnings`) and raises *status to its
// status.
void report_input_fault(const Input& input, bool warnings, int* status);

// Opens a directory `name` in `dir` without following a link there; -1
// with errno set, ELOOP where a link lies there. O_PATH unless `readable`.
int open_directory_at(int dir, const char* name, bool readable = false);

// The directories an input is read from and its output written to, kept
// open from one input to the next in the same directory.
class PlaceCache {
 public:
  PlaceCache() = default;
  PlaceCache(const PlaceCache&) = delete;
  PlaceCache& operator=(const PlaceCache&) = delete;
  ~PlaceCache();
  // Opens the input with `access` (O_RDONLY, or O_RDWR for set): a name
  // given as it is (a FIFO is waited for), a file of a tree from its root
  // without following a link on the way or at the file (unless
  // --follow-links took it), and only where it is still a regular file,
  // never waiting. -1 with errno set; ELOOP where a link lay on the way,
  // ENXIO where the file of a tree is no longer a regular file. `info`,
  // unless null, receives what fstat says of the file opened.
  int open_input(const Input& input, int access = O_RDONLY, struct stat* info = nullptr);
  // The directory the output of `input` goes in: beside it, or under the
  // output directory `out_dir` (open, or -1) as it lies below its tree, the
  // directories on the way made as needed with at most the bits of the
  // ones they mirror, none followed where it is a link. -1 with errno set.
  // The descriptor stays the cache's.
  int output_directory(const Input& input, int out_dir);
  // Closes what is kept open.
  void release() {
    drop_input();
    drop_output();
  }

 private:
  int input_directory(const Input& input);
  void drop_input();
  void drop_output();
  const TreeRoot* in_root_ = nullptr;
  std::string in_dir_;
  bool in_named_ = false;
  int in_fd_ = -1;
  const TreeRoot* out_root_ = nullptr;
  std::string out_dir_;
  int out_fd_ = -1;
  int out_base_ = -1;
};

// Loads the document `input` (not a faulty one): standard input, a name
// given, or a file of a tree opened through `places`.
LoadResult load_input(const Input& input, PlaceCache* places, LoadedDocument* loaded);

// The output directory given with --output-dir, made (with its missing
// parents) and opened as the user named it; -1 with errno set.
int open_output_dir(const char* directory);

// The name of the last component of `path`.
std::string base_name(const std::string& path);

// The message for a failure to open or create a file of a tree: "is a
// symbolic link" for ELOOP, "is not a regular file" for ENXIO (what
// open_input and output_open_at say of one), else PREFIX: the reason.
std::string open_failure(const char* prefix, int error);

// Refuses, before anything is read or written, an output (null: standard
// output) that is one of the documents, whatever the names: "-",
// /dev/stdout, a link, standard output by redirection. A text or a summary
// appended to its document would damage it. False after that usage error.
bool refuse_output_on_inputs(const char* command, const InputList& files, const char* output, int* status);

// Where outputs go and how they are named.
struct OutputPlace {
  const char* directory = nullptr;  // --output-dir DIR; null: beside each input
  bool replace_extension = false;   // --replace-extension: the short names
};
OutputPlace output_place(const CommandLine& line);

// Where an output goes before its name is changed: beside the input, or
// under the output directory: a file of a tree under the tree's own name
// (the last component of the directory given) as it lies below it, a name
// given under its own relative path, and an absolute name or one with ".."
// by its last component alone.
std::string placed(const Input& input, const OutputPlace& place);

// The document name for a text: the whole name and .qtd, so that unpack
// gives the name back; with replace_extension NAME.qtd, the last extension
// replaced.
std::string document_name_for(const Input& input, const OutputPlace& place);

// The text name for a document: the name less .qtd (in any case), or with
// .txt appended where it does not end in .qtd or is no more than that.
// With replace_extension: less .qtd, with .txt where no extension would be
// left, and empty (no name of its own) where it does not end in .qtd.
std::string text_name_for(const Input& input, const OutputPlace& place);

// Refusals of a run found before it starts, by input: the line (without
// "qtd: ") and the status.
struct Refusal {
  std::string line;
  int status = EXIT_MALFORMED;
};
using Refusals = std::unordered_map<size_t, Refusal>;

// The output name `name_for` gives each input; empty: none of its own
// (standard output, a fault, no name).
using NameFor = std::string (*)(const Input& input, const OutputPlace& place);
using OutputOf = std::function<std::string(size_t i, const Input& input)>;

// Refuses each input whose output an earlier input of the run writes: the
// line names both inputs and what keeps them apart: leaving out
// --replace-extension where `name_for` gives them two names without it, a
// run of its own otherwise. Empty outputs never meet; refusals made
// already stay. The outputs are compared by a hash of each name, and two
// that share one by their names.
void refuse_collisions(const InputList& inputs, const OutputOf& output_of, const OutputPlace& place,
                       NameFor name_for, Refusals* refusals);

// The time a DATE value names, in seconds since 1970: true for twelve
// digits YYYYMMDDhhmm that name a real minute in UTC.
bool date_to_time(const char* date, time_t* when);
