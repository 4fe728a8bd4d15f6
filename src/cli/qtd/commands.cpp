// The qtd entry: the command word, the general options, the help texts and
// the option parsing that every command shares.

#include <climits>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cli/cli.h"
#include "cli/qtd/qtd_commands.h"
#include "qtd.h"

#ifndef QTD_PROGRAM_VERSION
#define QTD_PROGRAM_VERSION QTD_VERSION_STRING
#endif

namespace {

// Set through note_standard_output_reported and read in run_qtd once the command has returned. It
// is atomic so that any thread may set it.
std::atomic<bool> standard_output_reported{false};

// The order here is the order of the general help. find_command searches this table alone, so a
// command left out of it cannot be run or explained by its name.
const Command* const COMMANDS[] = {&PACK_COMMAND,  &UNPACK_COMMAND, &CAT_COMMAND, &INFO_COMMAND,
                                   &CHECK_COMMAND, &LIST_COMMAND,   &SET_COMMAND};

// The spellings gzip's users type for the commands: `qtd -d FILE` is
// `qtd unpack FILE`.
struct Spelling {
  const char* letter;
  const char* word;
  const Command* command;
};
// qtd() matches the first word against these rows, and general_help builds its sentence on gzip
// from them, the options in one loop and the command names in a second, so both halves keep the
// same order.
const Spelling SPELLINGS[] = {{"-d", "--decompress", &UNPACK_COMMAND},
                              {"-t", "--test", &CHECK_COMMAND},
                              {"-l", "--list", &LIST_COMMAND},
                              {"-c", "--stdout", &CAT_COMMAND}};

// Where a command's summary starts in the general help.
constexpr size_t SUMMARY_COLUMN = 30;

const char GENERAL_ABOUT[] =
    "Usage: qtd COMMAND [OPTION]... FILE...\n"
    "Packs texts into QTD documents and reads them back.\n"
    "\n";

// general_help cuts this text at "Exit status:" to put the installed places before it. Those words
// must stay in it: without them substr would get npos and throw std::out_of_range, which run_qtd
// does not catch.
const char GENERAL_NOTES[] =
    "\n"
    "A FILE or DOC given as - is standard input; -- ends the options. With no\n"
    "FILE named and standard input not a terminal, pack and the reading commands\n"
    "read standard input.\n"
    "'qtd COMMAND --help' explains the options of a command, 'qtd --version'\n"
    "prints the version.\n"

    "Exit status: 0 success, 1 a document is malformed or an input cannot be\n"
    "converted, 2 usage error, 3 a file cannot be read or written (standard output\n"
    "included). When several files fail, the largest status is returned.\n";

#ifndef QTD_BINDIR
// Only QTD_BINDIR is tested, so a build that defines it must define the other two as well.
#define QTD_BINDIR "bin"
#define QTD_DATADIR "share"
#define QTD_PYTHONDIR "share/qtd/python"
#endif

// The prefix this program runs from (PREFIX of PREFIX/bin/qtd), or "" when
// it does not run from a bin directory (a build tree).
std::string running_prefix() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so the string is made from the length it returns.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  std::string exe(path, static_cast<size_t>(length));
  const std::string dir = exe.substr(0, exe.rfind('/'));
  const std::string bin = std::string("/") + QTD_BINDIR;
  // For /usr/local/bin/qtd, `dir` is /usr/local/bin and the result /usr/local. The slash in `bin`
  // keeps /opt/sbin from matching, and a program directly in /bin gives "", as nothing is left
  // before it.
  if (dir.size() <= bin.size() || dir.compare(dir.size() - bin.size(), bin.size(), bin) != 0) return "";
  return dir.substr(0, dir.size() - bin.size());
}

// What installs beside the program, where it lies under its prefix.
std::string installed_notes() {
  const std::string prefix = running_prefix();
  if (prefix.empty()) return "";
  const std::string viewer = prefix + "/" + QTD_DATADIR + "/qtd/qtd-viewer.html";
  const std::string python = prefix + "/" + QTD_PYTHONDIR;
  std::string text;
  if (access(viewer.c_str(), R_OK) == 0)
    text += "The viewer, a page that reads and makes documents in any browser, is\n" + viewer + "\n";
  // The package directory is what is looked for, but its parent is what is printed, since
  // PYTHONPATH names the directory that holds a package.
  if (access((python + "/qtd").c_str(), R_OK) == 0)
    text += "The Python module is imported with PYTHONPATH=" + python + "\n";
  return text;
}

std::string general_help() {
  std::string text = GENERAL_ABOUT;
  // Keeps at least two spaces before the summary: a `left` of 26 characters still fits on its line
  // (2 + 26 + 2 = 30), while one of 27 sends the summary to the next line. The subtraction below
  // therefore cannot wrap.
  const auto add = [&](const std::string& left, const char* summary) {
    text += "  " + left;
    const size_t used = left.size() + 2;
    if (used + 2 > SUMMARY_COLUMN) text += "\n" + std::string(SUMMARY_COLUMN, ' ');
    else text += std::string(SUMMARY_COLUMN - used, ' ');
    text += std::string(summary) + "\n";
  };
  for (const Command* command : COMMANDS) add(std::string(command->name) + " " + command->operands, command->summary);
  add("help [COMMAND]", "print this help, or a command's");
  text += "\nAs gzip spells them, ";
  // Gives "-d (--decompress), -t (--test), -l (--list) and -c (--stdout)".
  for (size_t k = 0; k < std::size(SPELLINGS); ++k)
    text += std::string(k == 0 ? "" : k + 1 == std::size(SPELLINGS) ? " and " : ", ") + SPELLINGS[k].letter + " (" +
            SPELLINGS[k].word + ")";
  text += "\nbefore the names stand for ";
  for (size_t k = 0; k < std::size(SPELLINGS); ++k)
    text += std::string(k == 0 ? "" : k + 1 == std::size(SPELLINGS) ? " and " : ", ") + SPELLINGS[k].command->name;
  text += ": 'qtd -d notes.txt.qtd'.\n";
  std::string notes = GENERAL_NOTES;
  // The installed places before the exit statuses.
  const size_t exit_line = notes.find("Exit status:");
  return text + notes.substr(0, exit_line) + installed_notes() + notes.substr(exit_line);
}

std::string command_help(const Command& command) {
  std::string text = std::string("Usage: qtd ") + command.name + " " + command.operands + "\n" + command.about;
  return text + options_help(command.options) + command.notes;
}

const Command* find_command(const char* name) {
  for (const Command* command : COMMANDS)
    if (std::strcmp(command->name, name) == 0) return command;
  return nullptr;
}

int general_usage_error(const std::string& message) {
  std::fprintf(stderr, "qtd: %s\nTry 'qtd help'.\n", message.c_str());
  return EXIT_USAGE;
}

// Expects the help word itself in argv[1], so `qtd --help pack` works as `qtd help pack` does. The
// command is looked up by name only: `qtd help -d` is a usage error.
int help(int argc, char** argv) {
  if (argc > 3) return general_usage_error("help takes at most one command");
  if (argc == 2) {
    std::fputs(general_help().c_str(), stdout);
    return EXIT_OK;
  }
  const Command* command = find_command(argv[2]);
  if (command == nullptr) return general_usage_error(std::string("unknown command '") + argv[2] + "'");
  std::fputs(command_help(*command).c_str(), stdout);
  return EXIT_OK;
}

bool is(const char* word, const char* a, const char* b) {
  return std::strcmp(word, a) == 0 || std::strcmp(word, b) == 0;
}

int run_command(const Command& command, int argc, char** argv) {
  CommandLine line;
  std::string error;
  // The variable counts when it is set at all, even to an empty value.
  const ParseWording wording = {"a value", std::getenv("POSIXLY_CORRECT") != nullptr};
  if (!parse_command_line(command.options, std::span<char* const>(argv, static_cast<size_t>(argc)), wording, &line,
                          &error))
    return usage_error(command.name, error);
  // Looked at only after the whole line has parsed, so a usage error elsewhere on the line wins
  // over --help.
  if (line.help) {
    std::fputs(command_help(command).c_str(), stdout);
    return EXIT_OK;
  }
  return command.run(line);
}

int qtd(int argc, char** argv) {
  if (argc < 2) return general_usage_error("no command given");
  const char* word = argv[1];
  if (std::strcmp(word, "help") == 0 || is(word, "-h", "--help")) return help(argc, argv);
  if (is(word, "-V", "--version")) {
    if (argc > 2) return general_usage_error(std::string(word) + " takes no arguments");
    std::printf("qtd %s (libqtd %s)\n", QTD_PROGRAM_VERSION, qtd_version_string());
    return EXIT_OK;
  }
  const Command* command = find_command(word);
  // Only the first word is compared: in `qtd pack -d` the -d is left to pack's own table.
  for (const Spelling& spelling : SPELLINGS)
    if (is(word, spelling.letter, spelling.word)) command = spelling.command;
  if (command == nullptr) {
    // A lone "-" is called an unknown command, not an option.
    const bool option = word[0] == '-' && word[1] != '\0';
    return general_usage_error(std::string(option ? "unknown option '" : "unknown command '") + word + "'");
  }
  return run_command(*command, argc - 2, argv + 2);
}

}  // namespace

int usage_error(const char* command, const std::string& message) {
  std::fprintf(stderr, "qtd: %s\nTry 'qtd %s --help'.\n", message.c_str(), command);
  return EXIT_USAGE;
}

// The line comes back whole, newline included, so that report writes it with a single fputs and
// lines from several threads do not mix.
std::string report_line(const std::string& name, const std::string& message) {
  return "qtd: " + displayable(name.c_str()) + ": " + displayable(message.c_str()) + "\n";
}

void report(const std::string& name, const std::string& message) { std::fputs(report_line(name, message).c_str(), stderr); }

// Every result but LOAD_UNREADABLE gives 1, LOAD_NO_MEMORY included, and so would LOADED: callers
// must rule that out first.
int status_of(LoadResult result) { return result == LOAD_UNREADABLE ? EXIT_IO : EXIT_MALFORMED; }

// Only ever raises `*status`, so over several files the largest stays; a loaded document leaves it
// as it was.
bool loaded_or_reported(const std::string& name, LoadResult result, const LoadedDocument& loaded, int* status) {
  if (result == LOADED) return true;
  report(name, loaded.fault);
  *status = std::max(*status, status_of(result));
  return false;
}

void note_standard_output_reported() { standard_output_reported = true; }

int run_qtd(int argc, char** argv) {
  // The status that stands when memory runs out before qtd() returns.
  int status = EXIT_MALFORMED;
  try {
    status = qtd(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("qtd: out of memory\n", stderr);
  }
  // finish_standard_output comes first in the condition so that it runs whatever the status, after
  // running out of memory too. Its failure raises a lower status to 3.
  if (!finish_standard_output("qtd", !standard_output_reported) && status < EXIT_IO) status = EXIT_IO;
  return status;
}
