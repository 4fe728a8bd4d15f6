// qtdcat: checks a document, prints its summary or writes its text back out.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "cli/cli.h"
#include "cli/documents.h"
#include "cli/options.h"

#ifndef QTD_PROGRAM_VERSION
#define QTD_PROGRAM_VERSION QTD_VERSION_STRING
#endif

namespace {

const OptionSpec OPTIONS[] = {
    {'i', 'i', "info", OptionValue::NONE, nullptr, "print a summary of the document instead of its text"},
    {'o', 'o', "output", OptionValue::FILE, "FILE", "write the text to FILE instead of standard output"},
    {'V', 'V', "version", OptionValue::NONE, nullptr, "print the version"},
};

std::string usage() {
  return std::string("Usage: qtdcat [-i] [-o FILE] DOCUMENT\n"
                     "Writes the text stored in a QTD document to standard output.\n") +
         options_help(OPTIONS) + "Exit status: 0 well formed, 1 malformed or unreadable, 2 usage error.\n";
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "qtdcat: %s\nTry 'qtdcat --help'.\n", message.c_str());
  return EXIT_USAGE;
}

// The fault of the document `name` on standard error.
int not_sound(const char* name, const LoadedDocument& loaded) {
  std::fprintf(stderr, "qtdcat: %s: %s\n", displayable(name).c_str(), displayable(loaded.fault.c_str()).c_str());
  return EXIT_MALFORMED;
}

// Writes the text to `output` (null: standard output), decoding it once:
// a file is written whole or not at all, no more readable than the
// document; standard output gets a text of up to HELD_TEXT_MAX bytes only
// once all of it is decoded, a longer one as it is decoded, up to a fault.
int extract(const char* name, LoadedDocument* loaded, const char* output) {
  std::string held;
  TextResult result = TEXT_WRITTEN;
  const bool whole = output == nullptr && hold_text(loaded, &held, &result);
  if (result != TEXT_WRITTEN) return not_sound(name, *loaded);
  Destination destination;
  if (!destination_open(&destination, output, loaded->mode)) {
    std::fprintf(stderr, "qtdcat: %s: cannot create: %s\n", output, std::strerror(errno));
    return EXIT_MALFORMED;
  }
  result = put_text(loaded, whole ? &held : nullptr, destination.stream);
  if (document_fault(result)) {
    destination_abandon(&destination);
    return not_sound(name, *loaded);
  }
  if (result != TEXT_WRITTEN || !destination_commit(&destination)) {
    const int error = errno;
    destination_abandon(&destination);
    std::fprintf(stderr, "qtdcat: %s: cannot write the text%s\n", output != nullptr ? output : "standard output",
                 write_failure(destination, error).c_str());
    return EXIT_MALFORMED;
  }
  return 0;
}

int qtdcat(int argc, char** argv) {
  CommandLine line;
  std::string error;
  const ParseWording wording = {"a file name", std::getenv("POSIXLY_CORRECT") != nullptr};
  if (!parse_command_line(OPTIONS, std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1)), wording, &line,
                          &error))
    return usage_error(error);
  if (line.help) {
    std::fputs(usage().c_str(), stdout);
    return EXIT_OK;
  }
  bool info = false;
  const char* output = nullptr;
  for (const GivenOption& option : line.options) {
    if (option.row->id == 'i') info = true;
    if (option.row->id == 'o') output = option.value.c_str();
    if (option.row->id == 'V') {
      std::printf("qtdcat %s (libqtd %s)\n", QTD_PROGRAM_VERSION, qtd_version_string());
      return EXIT_OK;
    }
  }
  if (line.operands.empty()) return usage_error("no document given");
  if (line.operands.size() > 1) return usage_error("more than one document given ('" + line.operands[1] + "')");
  const char* name = line.operands[0].c_str();
  // Neither the text nor the summary (always on standard output) lands on
  // the document it comes from, whatever the names: "-", /dev/stdout, a
  // link, or standard output by redirection.
  const char* const destination = info ? nullptr : output;
  if (input_is_output(name, destination)) {
    std::fprintf(stderr, "qtdcat: %s: cannot create: the output is the document itself\n",
                 destination != nullptr ? destination : "standard output");
    return EXIT_MALFORMED;
  }

  LoadedDocument loaded;
  // The summary says the text is sound; the text is checked as it is written.
  loaded.check_text = info;
  loaded.read_as_decoded = !info;
  const LoadResult result = load_document(name, &loaded);
  if (result != LOADED) {
    if (info && result == LOAD_MALFORMED) print_not_well_formed(stdout, name);
    return not_sound(name, loaded);
  }
  int status = EXIT_OK;
  if (info)
    print_summary(stdout, name, loaded.document);
  else
    status = extract(name, &loaded, output);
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
