// qtd cat, info, check and list: documents read whole, one at a time, and
// checked as strictly as the reader does before anything of them is used.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/documents.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/json.h"
#include "cli/qtd/qtd_commands.h"
#include "cli/qtd/records.h"
#include "file/file.h"

namespace {

// Starts above the range of a char, since options with a short form use their letter as id ('o',
// 'q') and the two kinds must not collide.
enum : int { OPTION_JSON = 256 };

const OptionSpec CAT_OPTIONS[] = {
    {'o', 'o', "output", OptionValue::FILE, "FILE",
     "write the texts to FILE (- is standard output); FILE is written\nonly when every document is sound"},
    RECURSIVE_DOCUMENTS_OPTION, FILES_FROM_OPTION, NULL_OPTION,
};
const OptionSpec INFO_OPTIONS[] = {
    {OPTION_JSON, '\0', "json", OptionValue::NONE, nullptr, "one JSON record per document, a line each"},
    RECURSIVE_DOCUMENTS_OPTION, FILES_FROM_OPTION, NULL_OPTION,
};
const OptionSpec CHECK_OPTIONS[] = {
    {'q', 'q', "quiet", OptionValue::NONE, nullptr, "print nothing; only the exit status tells"},
    {OPTION_JSON, '\0', "json", OptionValue::NONE, nullptr, "one JSON record per document, a line each"},
    RECURSIVE_DOCUMENTS_OPTION, FILES_FROM_OPTION, NULL_OPTION,
};
const OptionSpec LIST_OPTIONS[] = {
    {OPTION_JSON, '\0', "json", OptionValue::NONE, nullptr,
     "one JSON record per document, a line each, then one of the totals"},
    RECURSIVE_DOCUMENTS_OPTION, FILES_FROM_OPTION, NULL_OPTION,
};

// Whether the option `id` was given.
bool given(const CommandLine& line, int id) {
  for (const GivenOption& option : line.options)
    if (option.row->id == id) return true;
  return false;
}

// The columns of list: a row per document and the totals.
struct Totals {
  // Counts the documents that loaded; one that failed adds to none of the sums.
  size_t documents = 0;
  uint64_t chunks = 0;
  uint64_t payload = 0;
  uint64_t text = 0;
};

// Every column is a string, so that the heading, the rows and the totals share one format. The
// document comes last and unpadded, so a long name shifts no other column.
const char LIST_ROW[] = "%-7s %6s %11s %11s %6s  %-20s  %-12s  %s\n";

// The ratio is worked out here from the two sizes passed, which lets the totals row use the same
// function with the sums. The temporary strings live until printf returns, so their c_str()
// pointers stay valid for the call.
void print_row(const std::string& storage, uint64_t chunks, uint64_t payload, uint64_t text, const char* docname,
               const char* date, const std::string& document) {
  std::printf(LIST_ROW, storage.c_str(), std::to_string(chunks).c_str(), std::to_string(payload).c_str(),
              std::to_string(text).c_str(), ratio_text(payload, text).c_str(), displayable(docname).c_str(),
              displayable(date).c_str(), displayable(document.c_str()).c_str());
}

// Works in three passes: settle the output's mode from the inputs, load and write each document in
// order, then commit or abandon the destination. A document that does not load raises the status
// but does not stop the loop; a failed write does.
int cat(const CommandLine& line) {
  const char* output = nullptr;
  // The last -o wins, and "-" ends up as nullptr, the same as no -o at all. From here on a null
  // `output` means standard output.
  for (const GivenOption& option : line.options)
    if (option.row->id == 'o') output = option.value == "-" ? nullptr : option.value.c_str();
  int status = EXIT_OK;
  std::vector<Input> files;
  if (!take_inputs(CAT_COMMAND, line, TREE_DOCUMENTS, &files, &status)) return status;
  if (!refuse_output_on_inputs(CAT_COMMAND.name, files, output, &status)) return status;

  // The texts are no more readable than any of their documents: the bits
  // that every regular one has ("-": standard input's file).
  int mode = -1;
  // Runs only for a named output; otherwise the mode stays -1.
  for (size_t i = 0; output != nullptr && i < files.size(); ++i) {
    const bool standard = files[i].path == "-";
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. This descriptor
    // serves only to read the mode and is closed again, except for standard input, which is still
    // to be read.
    const int fd = standard ? STDIN_FILENO : open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const int bits = fd >= 0 ? input_mode(fd) : -1;
    if (fd >= 0 && !standard) close(fd);
    // The first known mode is taken as it is and later ones can only remove bits: 0640 and then
    // 0604 leave 0600. An input without a mode (-1) has no say.
    if (bits >= 0) mode = mode >= 0 ? mode & bits : bits;
  }
  Destination destination;
  if (!destination_open(&destination, output, mode)) {
    std::fprintf(stderr, "qtd: %s: cannot create: %s\n", output, std::strerror(errno));
    return EXIT_IO;
  }
  bool write_failed = false;
  int write_error = 0;
  for (size_t i = 0; i < files.size() && !write_failed; ++i) {
    const char* name = files[i].path.c_str();
    LoadedDocument loaded;
    if (!load_or_report(name, &loaded, &status)) continue;
    write_failed = !write_text(loaded.document, destination.stream);
    // Copied at once, because unloading the document may change errno before the message is made.
    write_error = errno;
    unload_document(&loaded);
  }
  // A file holds the texts of all the documents or is not written.
  errno = 0;
  // The order of the tests matters: the commit is tried only if no write failed and, for a named
  // file, every document loaded. On standard output the texts of the good documents are committed
  // even when another one failed. errno was reset above so that a failed commit does not report an
  // older error.
  if (write_failed || (output != nullptr && status != EXIT_OK) || !destination_commit(&destination)) {
    const int error = write_failed ? write_error : errno;
    destination_abandon(&destination);
    if (!write_failed && status != EXIT_OK) {
      std::fprintf(stderr, "qtd: %s: not written, since a document could not be read\n", output);
    } else {
      std::fprintf(stderr, "qtd: %s: cannot write%s\n", output != nullptr ? output : "standard output",
                   write_failure(destination, error).c_str());
      if (output == nullptr) note_standard_output_reported();
      status = EXIT_IO;
    }
  }
  return status;
}

// Standard output gets a record or summary, standard error the fault. Without --json, a document
// that could not even be judged malformed leaves only its fault on standard error.
int info(const CommandLine& line) {
  const bool json = given(line, OPTION_JSON);
  int status = EXIT_OK;
  std::vector<Input> files;
  if (!take_inputs(INFO_COMMAND, line, TREE_DOCUMENTS, &files, &status)) return status;
  if (!refuse_output_on_inputs(INFO_COMMAND.name, files, nullptr, &status)) return status;
  for (size_t k = 0; k < files.size(); ++k) {
    const char* name = files[k].path.c_str();
    LoadedDocument loaded;
    const LoadResult result = load_document(name, &loaded);
    if (json) {
      // Made for failed documents too, so there is one record per input.
      print_record(document_record(name, result, loaded));
    } else if (result == LOADED) {
      print_summary(stdout, name, loaded.document);
    } else if (result == LOAD_MALFORMED) {
      print_not_well_formed(stdout, name);
    }
    if (result != LOADED) {
      // Keeps the highest status so far, so a good document after a bad one does not hide the
      // failure.
      status = std::max(status, status_of(result));
      report(name, loaded.fault);
    }
    unload_document(&loaded);
    // Separates the entries without a trailing blank line: three inputs give two, whether or not
    // they loaded.
    if (!json && k + 1 < files.size()) std::fputc('\n', stdout);
  }
  return status;
}

int check(const CommandLine& line) {
  const bool quiet = given(line, 'q');
  const bool json = given(line, OPTION_JSON);
  // Refused before the inputs are gathered, so nothing has been read or printed yet.
  if (quiet && json) return usage_error(CHECK_COMMAND.name, "-q and --json contradict each other");
  int status = EXIT_OK;
  std::vector<Input> files;
  if (!take_inputs(CHECK_COMMAND, line, TREE_DOCUMENTS, &files, &status)) return status;
  if (!refuse_output_on_inputs(CHECK_COMMAND.name, files, nullptr, &status)) return status;
  for (const Input& file : files) {
    const char* name = file.path.c_str();
    LoadedDocument loaded;
    const LoadResult result = load_document(name, &loaded);
    if (result != LOADED) status = std::max(status, status_of(result));
    // With --json the fault goes to standard error besides the record. Without it, "ok" or the
    // fault of a malformed document is the result asked for and goes to standard output, while a
    // document that could not be judged is reported on standard error. With -q neither is printed,
    // and the status set above is all that remains.
    if (json) {
      print_record(document_record(name, result, loaded));
      if (result != LOADED) report(name, loaded.fault);
    } else if (!quiet && (result == LOADED || result == LOAD_MALFORMED))
      std::printf("%s: %s\n", displayable(name).c_str(),
                  result == LOADED ? "ok" : displayable(loaded.fault.c_str()).c_str());
    else if (!quiet)
      report(name, loaded.fault);
    unload_document(&loaded);
  }
  return status;
}

// Prints each row as soon as its document is loaded and keeps only the running sums, so the
// documents need not be in memory together.
int list(const CommandLine& line) {
  const bool json = given(line, OPTION_JSON);
  int status = EXIT_OK;
  std::vector<Input> files;
  if (!take_inputs(LIST_COMMAND, line, TREE_DOCUMENTS, &files, &status)) return status;
  if (!refuse_output_on_inputs(LIST_COMMAND.name, files, nullptr, &status)) return status;
  Totals totals;
  if (!json) std::printf(LIST_ROW, "Storage", "Chunks", "Payload", "Text", "Ratio", "DOCNAME", "DATE", "Document");
  for (const Input& file : files) {
    const char* name = file.path.c_str();
    LoadedDocument loaded;
    const LoadResult result = load_document(name, &loaded);
    // Stands before the test of the result, so that a failed document still gets its record though
    // it adds nothing to the totals.
    if (json) print_record(document_record(name, result, loaded));
    if (result != LOADED) {
      status = std::max(status, status_of(result));
      report(name, loaded.fault);
      continue;
    }
    // What is taken from the document, this info and the field values below, is used before
    // unload_document.
    const qtd_document_info* info = qtd_document_get_info(loaded.document);
    ++totals.documents;
    totals.chunks += info->chunk_count;
    totals.payload += info->payload_size;
    totals.text += info->text_size;
    if (!json)
      print_row(storage_name(info), info->chunk_count, info->payload_size, info->text_size,
                document_value(loaded.document, "DOCNAME"), document_value(loaded.document, "DATE"), name);
    unload_document(&loaded);
  }
  // Takes the place of the document's name in the totals row: "1 document", but "0 documents" and
  // "2 documents".
  const std::string count = std::to_string(totals.documents) + (totals.documents == 1 ? " document" : " documents");
  if (!json) {
    print_row("total", totals.chunks, totals.payload, totals.text, "", "", count);
    return status;
  }
  JsonObject total = record_start("total");
  total.emplace_back("documents", totals.documents);
  total.emplace_back("chunk_count", totals.chunks);
  total.emplace_back("payload_size", totals.payload);
  total.emplace_back("text_size", totals.text);
  // The ratio of the sums, not the mean of the ratios: payloads of 50 and 10 bytes with texts of
  // 100 and 900 are passed as 60 and 1000.
  total.emplace_back("compression_ratio", ratio_value(totals.payload, totals.text));
  print_record(total);
  return status;
}

}  // namespace

// A const object at namespace scope is local to its file by default; the extern declaration in
// qtd_commands.h makes these four visible elsewhere. It also lets the functions above name their
// command before it is defined here. The functions themselves are in the unnamed namespace and are
// reached through `run`.
const Command CAT_COMMAND = {
    "cat",
    "[OPTION]... DOC...",
    "write the texts of documents",
    "Writes the texts of the documents, in order, to standard output; - reads\n"
    "standard input. Nothing of a malformed document is written.\n",
    CAT_OPTIONS,
    "",
    cat,
};

const Command INFO_COMMAND = {
    "info",
    "[OPTION]... DOC...",
    "print a summary of each document",
    "Prints a summary of each document: table, fields, metadata, chunks, sizes.\n",
    INFO_OPTIONS,
    "",
    info,
};

const Command CHECK_COMMAND = {
    "check",
    "[OPTION]... DOC...",
    "check each document strictly, its text included",
    "Checks each document as strictly as the reader does, decodes its text and\n"
    "compares its length with SIZEUNPACK; prints \"ok\" or the fault per document.\n",
    CHECK_OPTIONS,
    "",
    check,
};

const Command LIST_COMMAND = {
    "list",
    "[OPTION]... DOC...",
    "one row per document and a row of totals",
    "Prints one row per document (storage, chunks, payload bytes, text bytes,\n"
    "ratio, DOCNAME, DATE) and a row of totals.\n",
    LIST_OPTIONS,
    "",
    list,
};
