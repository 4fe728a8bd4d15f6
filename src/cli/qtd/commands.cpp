// The qtd entry: the command word, the general options, the help texts and
// the option parsing that every command shares.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "cli/cli.h"
#include "cli/qtd/qtd_commands.h"
#include "qtd.h"

#ifndef QTD_PROGRAM_VERSION
#define QTD_PROGRAM_VERSION QTD_VERSION_STRING
#endif

namespace {

std::atomic<bool> standard_output_reported{false};

const char GENERAL_HELP[] =
    "Usage: qtd COMMAND [OPTION]... FILE...\n"
    "Packs texts into QTD documents and reads them back.\n"
    "\n"
    "  pack [-o OUT | -c] [-f] [--text] [--docname NAME] [--author NAME]\n"
    "       [--publisher NAME] [--date YYYYMMDDhhmm] [-j N] [-q | -v] FILE...\n"
    "                            convert each text into a document\n"
    "  cat [-o FILE] DOC...      write the texts of documents\n"
    "  info [--json] DOC...      print a summary of each document\n"
    "  check [-q] DOC...         check each document strictly, its text included\n"
    "  list [--json] DOC...      one row per document and a row of totals\n"
    "  help [COMMAND]            print this help, or a command's\n"
    "\n"
    "A FILE or DOC given as - is standard input; -- ends the options.\n"
    "'qtd COMMAND --help' explains the options of a command, 'qtd --version'\n"
    "prints the version.\n"
    "Exit status: 0 success, 1 a document is malformed or an input cannot be\n"
    "converted, 2 usage error, 3 a file cannot be read or written (standard output\n"
    "included). When several files fail, the largest status is returned.\n";

const char PACK_HELP[] =
    "Usage: qtd pack [OPTION]... FILE...\n"
    "Converts each text FILE into the document NAME.qtd beside it (its last\n"
    "extension replaced), in memory; - reads standard input.\n"
    "  -o OUT               write the document to OUT (one FILE only); - is standard output\n"
    "  -c                   write the document to standard output (one FILE only)\n"
    "  -f                   overwrite documents that exist\n"
    "      --text           store the text as it is (storage TEXT), not LZW-compressed\n"
    "      --docname NAME   DOCNAME; default: the file name without its extension\n"
    "      --author NAME    AUTHOR; default: DUMMY_AUTHOR\n"
    "      --publisher NAME PUBLISHER; default: DUMMY_PUBLISHER\n"
    "      --date YYYYMMDDhhmm\n"
    "                       DATE; default: SOURCE_DATE_EPOCH if set, else the file's\n"
    "                       modification time (now for standard input), in UTC\n"
    "  -j N                 convert up to N files at once; default: the CPUs available\n"
    "  -q                   print nothing but errors\n"
    "  -v                   print one line per file: sizes, storage, ratio\n"
    "      --help           print this help\n"
    "Each value must fit in 20 bytes.\n";

const char CAT_HELP[] =
    "Usage: qtd cat [-o FILE] DOC...\n"
    "Writes the texts of the documents, in order, to standard output; - reads\n"
    "standard input. Nothing of a malformed document is written.\n"
    "  -o FILE   write the texts to FILE (- is standard output); FILE is written\n"
    "            only when every document is sound\n"
    "  --help    print this help\n";

const char INFO_HELP[] =
    "Usage: qtd info [--json] DOC...\n"
    "Prints a summary of each document: table, fields, metadata, chunks, sizes.\n"
    "  --json    one JSON object per document (an array for several)\n"
    "  --help    print this help\n";

const char CHECK_HELP[] =
    "Usage: qtd check [-q] DOC...\n"
    "Checks each document as strictly as the reader does, decodes its text and\n"
    "compares its length with SIZEUNPACK; prints \"ok\" or the fault per document.\n"
    "  -q        print nothing; only the exit status tells\n"
    "  --help    print this help\n";

const char LIST_HELP[] =
    "Usage: qtd list [--json] DOC...\n"
    "Prints one row per document (storage, chunks, payload bytes, text bytes,\n"
    "ratio, DOCNAME, DATE) and a row of totals.\n"
    "  --json    the same as JSON\n"
    "  --help    print this help\n";

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* help;
};

const Command COMMANDS[] = {
    {"pack", qtd_pack, PACK_HELP},    {"cat", qtd_cat, CAT_HELP},    {"info", qtd_info, INFO_HELP},
    {"check", qtd_check, CHECK_HELP}, {"list", qtd_list, LIST_HELP},
};

const Command* find_command(const char* name) {
  for (const Command& command : COMMANDS)
    if (std::strcmp(command.name, name) == 0) return &command;
  return nullptr;
}

int general_usage_error(const std::string& message) {
  std::fprintf(stderr, "qtd: %s\nTry 'qtd help'.\n", message.c_str());
  return EXIT_USAGE;
}

int help(int argc, char** argv) {
  if (argc > 3) return general_usage_error("help takes at most one command");
  if (argc == 2) {
    std::fputs(GENERAL_HELP, stdout);
    return EXIT_OK;
  }
  const char* text = command_help(argv[2]);
  if (text == nullptr) return general_usage_error(std::string("unknown command '") + argv[2] + "'");
  std::fputs(text, stdout);
  return EXIT_OK;
}

int qtd(int argc, char** argv) {
  if (argc < 2) return general_usage_error("no command given");
  const char* word = argv[1];
  if (std::strcmp(word, "help") == 0 || std::strcmp(word, "--help") == 0) return help(argc, argv);
  if (std::strcmp(word, "--version") == 0) {
    if (argc > 2) return general_usage_error("--version takes no arguments");
    std::printf("qtd %s (libqtd %s)\n", QTD_PROGRAM_VERSION, qtd_version_string());
    return EXIT_OK;
  }
  const Command* command = find_command(word);
  if (command == nullptr) {
    const bool option = word[0] == '-' && word[1] != '\0';
    return general_usage_error(std::string(option ? "unknown option '" : "unknown command '") + word + "'");
  }
  return command->run(argc - 1, argv + 1);
}

}  // namespace

const char* command_help(const std::string& name) {
  const Command* command = find_command(name.c_str());
  return command != nullptr ? command->help : nullptr;
}

int usage_error(const char* command, const std::string& message) {
  std::fprintf(stderr, "qtd: %s\nTry 'qtd %s --help'.\n", message.c_str(), command);
  return EXIT_USAGE;
}

int next_option(const char* command, int argc, char** argv, const char* short_options, const option* long_options,
                int* status) {
  const int c = getopt_long(argc, argv, short_options, long_options, nullptr);
  if (c == OPTION_HELP) {
    std::fputs(command_help(command), stdout);
    *status = EXIT_OK;
    return 0;
  }
  if (c != '?' && c != ':') return c;
  // optopt is the short option at fault, or 0 (or a long option's value)
  // for a long one, which is then the argument just taken.
  const bool short_option = optopt > 0 && optopt < 256;
  const std::string name = short_option ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
  if (c == ':')
    *status = usage_error(command, "option '" + name + "' needs a value");
  else if (!short_option && optopt != 0)
    *status = usage_error(command, "option '" + name + "' takes no value");
  else
    *status = usage_error(command, "unknown option '" + name + "'");
  return 0;
}

bool take_files(const char* command, int argc, int* first, int* status) {
  *first = optind;
  if (optind < argc) return true;
  *status = usage_error(command, "no file given");
  return false;
}

void note_standard_output_reported() { standard_output_reported = true; }

int run_qtd(int argc, char** argv) {
  int status = EXIT_MALFORMED;
  try {
    opterr = 0;
    optind = 0;  // a fresh start of getopt_long for the command's arguments
    status = qtd(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("qtd: out of memory\n", stderr);
  }
  if (!finish_standard_output("qtd", !standard_output_reported) && status < EXIT_IO) status = EXIT_IO;
  return status;
}
