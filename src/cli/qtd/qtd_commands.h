// The qtd command: its commands and what they share. Internal to src/cli/qtd.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/documents.h"
#include "cli/options.h"
#include "qtd.h"

// One qtd command. Its help is made of its usage, what it does, the lines
// of its option table and any notes after them; its options are parsed
// from the same table before `run` is called.
struct Command {
  const char* name;
  const char* operands;  // after the name in the usage line, e.g. "[OPTION]... FILE..."
  const char* summary;   // its line in 'qtd help'
  const char* about;     // the lines after the usage line
  std::span<const OptionSpec> options;
  const char* notes;  // the lines after the options, or ""
  // Returns the exit status.
  int (*run)(const CommandLine& line);
};

extern const Command PACK_COMMAND;
extern const Command UNPACK_COMMAND;
extern const Command CAT_COMMAND;
extern const Command INFO_COMMAND;
extern const Command CHECK_COMMAND;
extern const Command LIST_COMMAND;
extern const Command SET_COMMAND;

// Prints "qtd: MESSAGE" and the hint to the command's help; returns
// EXIT_USAGE.
int usage_error(const char* command, const std::string& message);

// Prints "qtd: NAME: MESSAGE" on standard error, both escaped as the
// summaries show them, since a message may quote bytes of a document.
void report(const std::string& name, const std::string& message);
// The same line as a string, for a worker that hands its lines on.
std::string report_line(const std::string& name, const std::string& message);

// The status of a document that did not load: a file that cannot be read
// is an I/O failure, anything else a document at fault.
int status_of(LoadResult result);

// True where `result` is LOADED; otherwise reports the document's fault
// and raises *status to its status, for a command that goes on past it.
bool loaded_or_reported(const std::string& name, LoadResult result, const LoadedDocument& loaded, int* status);

// Set when a failed write to standard output has already been reported, so
// that the check at the end does not report it twice.
void note_standard_output_reported();
