// qtd cat, info, check and list: documents read whole, one at a time, and
// checked as strictly as the reader does before anything of them is used.
#include <fcntl.h>
#include <sys/stat.h>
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

enum : int { OPTION_JSON = 256 };

const OptionSpec CAT_OPTIONS[] = {
    {'o', 'o', "output", OptionValue::FILE, "FILE",
     "write the texts to FILE (- is standard output); FILE is written\nonly when every document is sound"},
    RECURSIVE_DOCUMENTS_OPTION, FOLLOW_LINKS_OPTION, FILES_FROM_OPTION, NULL_OPTION, SHARD_OPTION, BASE_OPTION,
};
const OptionSpec INFO_OPTIONS[] = {
    {OPTION_JSON, '\0', "json", OptionValue::NONE, nullptr, "one JSON record per document, a line each"},
    RECURSIVE_DOCUMENTS_OPTION, FOLLOW_LINKS_OPTION, FILES_FROM_OPTION, NULL_OPTION, SHARD_OPTION, BASE_OPTION,
    RECORDS_OPTION,
};
const OptionSpec CHECK_OPTIONS[] = {
    {'q', 'q', "quiet", OptionValue::NONE, nullptr, "print nothing; only the exit status tells"},
    {OPTION_JSON, '\0', "json", OptionValue::NONE, nullptr, "one JSON record per document, a line each"},
    RECURSIVE_DOCUMENTS_OPTION, FOLLOW_LINKS_OPTION, FILES_FROM_OPTION, NULL_OPTION, SHARD_OPTION, BASE_OPTION,
    RECORDS_OPTION,
};
const OptionSpec LIST_OPTIONS[] = {
    {OPTION_JSON, '\0', "json", OptionValue::NONE, nullptr,
     "one JSON record per document, a line each, then one of the totals"},
    RECURSIVE_DOCUMENTS_OPTION, FOLLOW_LINKS_OPTION, FILES_FROM_OPTION, NULL_OPTION, SHARD_OPTION, BASE_OPTION,
    RECORDS_OPTION,
};

// Whether the option `id` was given.
bool given(const CommandLine& line, int id) {
  for (const GivenOption& option : line.options)
    if (option.row->id == id) return true;
  return false;
}

// The inputs of a reading command, taken as the list is read and the trees
// are walked, so that an endless list runs in bounded memory. Where the
// output (null: standard output) is an existing regular file, all of them
// are taken first instead, so that one that is the output is refused
// before anything is written.
class Feed {
 public:
  bool start(const Command& command, const CommandLine& line, const char* output, int* status) {
    struct stat info;
    const bool regular = output == nullptr ? fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode)
                                           : stat(output, &info) == 0 && S_ISREG(info.st_mode);
    if (!regular) return walker_.start(command, line, TREE_DOCUMENTS, status);
    gathered_ = true;
    if (!take_inputs(command, line, TREE_DOCUMENTS, &inputs_, status)) return false;
    return refuse_output_on_inputs(command.name, inputs_, output, status);
  }
  bool next(Input* input) {
    if (!gathered_) return walker_.next(input);
    if (next_ == inputs_.size()) return false;
    *input = std::move(inputs_[next_++]);
    return true;
  }

 private:
  InputWalker walker_;
  bool gathered_ = false;
  std::vector<Input> inputs_;
  size_t next_ = 0;
};

// An input that gave no document (a fault of the walk or the list): said,
// with its record where JSON is asked; true where `input` is one.
bool faulty_input(const Input& input, RunRecords* records, bool quiet, int* status) {
  if (!input.faulty()) return false;
  if (records != nullptr && records->on()) {
    LoadedDocument none;
    none.fault = input.fault;
    records->add(document_record(input.path, LOAD_UNREADABLE, none, false));
  }
  if (quiet) *status = std::max(*status, input.fault_status);
  else report_input_fault(input, true, status);
  return true;
}

// The columns of list: a row per document and the totals.
struct Totals {
  size_t documents = 0;
  uint64_t chunks = 0;
  uint64_t payload = 0;
  uint64_t text = 0;
};

const char LIST_ROW[] = "%-7s %6s %11s %11s %6s  %-20s  %-12s  %s\n";

void print_row(const std::string& storage, uint64_t chunks, uint64_t payload, uint64_t text, const char* docname,
               const char* date, const std::string& document) {
  std::printf(LIST_ROW, storage.c_str(), std::to_string(chunks).c_str(), std::to_string(payload).c_str(),
              std::to_string(text).c_str(), ratio_text(payload, text).c_str(), displayable(docname).c_str(),
              displayable(date).c_str(), displayable(document.c_str()).c_str());
}

int cat(const CommandLine& line) {
  const char* output = nullptr;
  for (const GivenOption& option : line.options)
    if (option.row->id == 'o') output = option.value == "-" ? nullptr : option.value.c_str();
  int status = EXIT_OK;
  Feed feed;
  if (!feed.start(CAT_COMMAND, line, output, &status)) return status;

  Destination destination;
  if (!destination_open(&destination, output, -1)) {
    std::fprintf(stderr, "qtd: %s: cannot create: %s\n", output, std::strerror(errno));
    return EXIT_IO;
  }
  // The texts are no more readable than any of their documents: the bits
  // that every regular one has, set before the commit.
  int mode = -1;
  bool write_failed = false;
  int write_error = 0;
  PlaceCache places;
  for (Input file; !write_failed && feed.next(&file);) {
    if (faulty_input(file, nullptr, false, &status)) continue;
    LoadedDocument loaded;
    if (!load_or_report(file, &places, &loaded, &status)) continue;
    if (loaded.mode >= 0) mode = mode >= 0 ? mode & loaded.mode : loaded.mode;
    write_failed = !write_text(loaded.document, destination.stream);
    write_error = errno;
    unload_document(&loaded);
  }
  if (!destination.standard && destination.file.method == OUTPUT_RENAME) {
    destination.file.mode = mode >= 0 ? mode : destination.file.mode;
    destination.file.group = -1;
  }
  // A file holds the texts of all the documents or is not written.
  errno = 0;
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

int info(const CommandLine& line) {
  const bool json = given(line, OPTION_JSON);
  int status = EXIT_OK;
  Feed feed;
  RunRecords records;
  if (!feed.start(INFO_COMMAND, line, nullptr, &status) || !records.start(INFO_COMMAND, line, json, &status))
    return status;
  PlaceCache places;
  bool first = true;
  for (Input file; feed.next(&file);) {
    if (!json && !first) std::fputc('\n', stdout);
    first = false;
    if (faulty_input(file, &records, false, &status)) continue;
    const char* name = file.path.c_str();
    LoadedDocument loaded;
    const LoadResult result = load_input(file, &places, &loaded);
    if (records.on()) records.add(document_record(name, result, loaded, looked_up_by_name(file)));
    if (!json && result == LOADED) {
      print_summary(stdout, name, loaded.document);
    } else if (!json && result == LOAD_MALFORMED) {
      print_not_well_formed(stdout, name);
    }
    if (result != LOADED) {
      status = std::max(status, status_of(result));
      report(name, loaded.fault);
    }
    unload_document(&loaded);
  }
  records.finish(&status);
  return status;
}

int check(const CommandLine& line) {
  const bool quiet = given(line, 'q');
  const bool json = given(line, OPTION_JSON);
  if (quiet && json) return usage_error(CHECK_COMMAND.name, "-q and --json contradict each other");
  int status = EXIT_OK;
  Feed feed;
  RunRecords records;
  if (!feed.start(CHECK_COMMAND, line, nullptr, &status) || !records.start(CHECK_COMMAND, line, json, &status))
    return status;
  PlaceCache places;
  for (Input file; feed.next(&file);) {
    if (faulty_input(file, &records, quiet, &status)) continue;
    const char* name = file.path.c_str();
    LoadedDocument loaded;
    const LoadResult result = load_input(file, &places, &loaded);
    if (result != LOADED) status = std::max(status, status_of(result));
    if (records.on()) records.add(document_record(name, result, loaded, looked_up_by_name(file)));
    if (json) {
      if (result != LOADED) report(name, loaded.fault);
    } else if (!quiet && (result == LOADED || result == LOAD_MALFORMED))
      std::printf("%s: %s\n", displayable(name).c_str(),
                  result == LOADED ? "ok" : displayable(loaded.fault.c_str()).c_str());
    else if (!quiet)
      report(name, loaded.fault);
    unload_document(&loaded);
  }
  records.finish(&status);
  return status;
}

int list(const CommandLine& line) {
  const bool json = given(line, OPTION_JSON);
  int status = EXIT_OK;
  Feed feed;
  RunRecords records;
  if (!feed.start(LIST_COMMAND, line, nullptr, &status) || !records.start(LIST_COMMAND, line, json, &status))
    return status;
  Totals totals;
  if (!json) std::printf(LIST_ROW, "Storage", "Chunks", "Payload", "Text", "Ratio", "DOCNAME", "DATE", "Document");
  PlaceCache places;
  for (Input file; feed.next(&file);) {
    if (faulty_input(file, &records, false, &status)) continue;
    const char* name = file.path.c_str();
    LoadedDocument loaded;
    const LoadResult result = load_input(file, &places, &loaded);
    if (records.on()) records.add(document_record(name, result, loaded, looked_up_by_name(file)));
    if (result != LOADED) {
      status = std::max(status, status_of(result));
      report(name, loaded.fault);
      continue;
    }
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
  const std::string count = std::to_string(totals.documents) + (totals.documents == 1 ? " document" : " documents");
  if (!json) print_row("total", totals.chunks, totals.payload, totals.text, "", "", count);
  if (!records.on()) return status;
  JsonObject total = record_start("total");
  total.emplace_back("documents", totals.documents);
  total.emplace_back("chunk_count", totals.chunks);
  total.emplace_back("payload_size", totals.payload);
  total.emplace_back("text_size", totals.text);
  total.emplace_back("compression_ratio", ratio_value(totals.payload, totals.text));
  records.add(total);
  records.finish(&status);
  return status;
}

}  // namespace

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
