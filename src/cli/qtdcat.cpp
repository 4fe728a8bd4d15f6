// qtdcat: checks a document, prints its summary or writes its text back out.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "cli/cli.h"
#include "cli/documents.h"

namespace {

constexpr int EXIT_MALFORMED = 1;
constexpr int EXIT_USAGE = 2;

const char USAGE[] =
    "Usage: qtdcat [-i] [-o FILE] DOCUMENT\n"
    "Writes the text stored in a QTD document to standard output.\n"
    "  -i, --info     print a summary of the document instead of its text\n"
    "  -o FILE        write the text to FILE instead of standard output\n"
    "  -h, --help     print this help\n"
    "Exit status: 0 well formed, 1 malformed or unreadable, 2 usage error.\n";

int usage_error(const char* format, const char* argument) {
  std::fprintf(stderr, "qtdcat: ");
  std::fprintf(stderr, format, argument);
  std::fprintf(stderr, "\nTry 'qtdcat --help'.\n");
  return EXIT_USAGE;
}

// Writes the text to `output` (null: standard output), whole or not at all.
int extract(const qtd_document* document, const char* output) {
  Destination destination;
  if (!destination_open(&destination, output)) {
    std::fprintf(stderr, "qtdcat: %s: cannot create: %s\n", output, std::strerror(errno));
    return EXIT_MALFORMED;
  }
  const bool written = write_text(document, destination.stream) && destination_commit(&destination);
  if (!written) {
    destination_abandon(&destination);
    std::fprintf(stderr, "qtdcat: %s: cannot write the text\n", output != nullptr ? output : "standard output");
    return EXIT_MALFORMED;
  }
  return 0;
}

int qtdcat(int argc, char** argv) {
  bool info = false;
  const char* output = nullptr;
  const char* name = nullptr;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_done && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        options_done = true;
      } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
      } else if (std::strcmp(arg, "-i") == 0 || std::strcmp(arg, "--info") == 0) {
        info = true;
      } else if (std::strcmp(arg, "-o") == 0) {
        if (++i == argc) return usage_error("option '%s' needs a file name", arg);
        output = argv[i];
      } else {
        return usage_error("unknown option '%s'", arg);
      }
    } else if (name == nullptr) {
      name = arg;
    } else {
      return usage_error("more than one document given ('%s')", arg);
    }
  }
  if (name == nullptr) return usage_error("%s", "no document given");
  if (output != nullptr && !info && std::strcmp(name, "-") != 0 && same_file(name, output)) {
    std::fprintf(stderr, "qtdcat: %s: cannot create: the output is the document itself\n", output);
    return EXIT_MALFORMED;
  }

  LoadedDocument loaded;
  const LoadResult result = load_document(name, &loaded);
  if (result != LOADED) {
    if (info && result == LOAD_MALFORMED) print_not_well_formed(stdout, name);
    std::fprintf(stderr, "qtdcat: %s: %s\n", name, loaded.fault.c_str());
    return EXIT_MALFORMED;
  }
  int status = 0;
  if (info)
    print_summary(stdout, name, loaded.document);
  else
    status = extract(loaded.document, output);
  unload_document(&loaded);
  return status;
}

}  // namespace

int run_qtdcat(int argc, char** argv) {
  int status = EXIT_MALFORMED;
  try {
    status = qtdcat(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("qtdcat: out of memory\n", stderr);
  }
  // A summary or help text that did not arrive is a failure too; a failure
  // already reported keeps its message and status.
  if (!finish_standard_output("qtdcat", status == 0) && status == 0) status = EXIT_MALFORMED;
  return status;
}
