// qtd cat, info, check and list: documents read whole, one at a time, and
// checked as strictly as the reader does before anything of them is used.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cli/documents.h"
#include "cli/qtd/against.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/json.h"
#include "cli/qtd/ordered.h"
#include "cli/qtd/qtd_commands.h"
#include "cli/qtd/records.h"
#include "file/file.h"

namespace {

// Starts above the range of a char, since options with a short form use their letter as id ('o',
// 'q') and the two kinds must not collide.
enum : int { OPTION_JSON = 256 };

const OptionSpec JSON_OPTION = {OPTION_JSON, '\0', "json", OptionValue::NONE, nullptr,
                                "one JSON record per document, a line each"};
const std::vector<OptionSpec> CAT_OPTIONS =
    joined({{{'o', 'o', "output", OptionValue::FILE, "FILE",
              "write the texts to FILE (- is standard output); FILE is written\nonly when every document is sound"}},
            name_options(RECURSIVE_DOCUMENTS_OPTION),
            {JOBS_OPTION}});
const std::vector<OptionSpec> INFO_OPTIONS =
    joined({{JSON_OPTION}, name_options(RECURSIVE_DOCUMENTS_OPTION), {RECORDS_OPTION, JOBS_OPTION}});
const std::vector<OptionSpec> CHECK_OPTIONS =
    joined({{{'q', 'q', "quiet", OptionValue::NONE, nullptr, "print nothing; only the exit status tells"},
             JSON_OPTION,
             AGAINST_OPTION},
            name_options(RECURSIVE_DOCUMENTS_OPTION),
            {RECORDS_OPTION, JOBS_OPTION}});
const std::vector<OptionSpec> LIST_OPTIONS =
    joined({{{OPTION_JSON, '\0', "json", OptionValue::NONE, nullptr,
              "one JSON record per document, a line each, then one of the totals"}},
            name_options(RECURSIVE_DOCUMENTS_OPTION),
            {RECORDS_OPTION, JOBS_OPTION}});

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
    *input = inputs_.at(next_++);
    return true;
  }

 private:
  InputWalker walker_;
  bool gathered_ = false;
  InputList inputs_;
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

// One input of a reading command: what a worker found in it, kept until
// it is printed in its turn.
struct ReadJob {
  Input input;
  LoadResult result = LOADED;
  LoadedDocument loaded;  // its fault; cat: the document whose text is written in its turn
  bool json = false;
  Json record;        // --json: the document's record
  std::string shown;  // info: the summary
  std::string text;   // cat: a text decoded whole
  bool held = false;  // cat: `text` holds the text; otherwise it is decoded in its turn
  bool threaded = false;  // worked on by a worker: a long text's document is read again in its turn
  TextResult decoded = TEXT_WRITTEN;
  // list: the row.
  std::string storage, docname, date;
  qtd_document_info info{};
};

// What `print` writes to a stream, as a string.
template <class Print>
std::string printed(Print print) {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  if (stream == nullptr) throw std::bad_alloc();
  print(stream);
  std::fclose(stream);
  std::string text(data, size);
  std::free(data);
  return text;
}

// Loads the job's document on a worker, the text decoded to check it
// where `check_text`; the record made where JSON is asked.
void load_job(ReadJob* job, PlaceCache* places, bool check_text) {
  job->loaded.check_text = check_text;
  job->result = load_input(job->input, places, &job->loaded);
  if (job->json) job->record = document_record(job->input.path, job->result, job->loaded, looked_up_by_name(job->input));
}

// The inputs of a command, each worked on by `work` on up to -j threads
// and printed by `print` in their order on this thread, which returns
// false to stop there; `begin` runs once the inputs are known to be
// usable, before the first, and returns false to stop before it. False
// after a usage error (*status set) or a stop by `begin`.
template <class Begin, class Work, class Print>
bool read_all(const Command& command, const CommandLine& line, const char* output, bool json, int* status,
              Begin begin, Work work, Print print, size_t longest_run = 1) {
  long workers = jobs_wanted(command.name, line, status);
  if (workers == 0) return false;
  // One document is read on this thread, its text decoded on as many as
  // its length asks for.
  const InputSources sources = input_sources(line);
  if (line.operands.size() <= 1 && !sources.recursive && sources.files_from == nullptr) workers = 1;
  Feed feed;
  if (!feed.start(command, line, output, status) || !begin()) return false;
  OrderedWork<ReadJob> jobs(workers, [&work](ReadJob* job, PlaceCache* places) {
    if (job->input.faulty()) return;
    try {
      work(job, places);
    } catch (const std::bad_alloc&) {
      unload_document(&job->loaded);
      job->result = LOAD_NO_MEMORY;
      job->loaded.fault = "out of memory";
    }
  }, longest_run);
  const auto make = [&](ReadJob* job) {
    Input file;
    if (!feed.next(&file)) return false;
    *job = ReadJob();
    job->input = std::move(file);
    job->json = json;
    job->threaded = jobs.threaded();
    return true;
  };
  jobs.run(make, [&](ReadJob* job) { return print(job, jobs.places()); },
           [](ReadJob* left) { unload_document(&left->loaded); });
  return true;
}

int cat(const CommandLine& line) {
  const char* output = nullptr;
  for (const GivenOption& option : line.options)
    if (option.row->id == 'o') output = option.value == "-" ? nullptr : option.value.c_str();
  int status = EXIT_OK;
  Destination destination;
  const auto begin = [&] {
    if (destination_open(&destination, output, -1)) return true;
    std::fprintf(stderr, "qtd: %s: cannot create: %s\n", output, std::strerror(errno));
    status = EXIT_IO;
    return false;
  };
  // The texts are no more readable than any of their documents: the bits
  // that every regular one has, set before the commit.
  int mode = -1;
  bool write_failed = false;
  int write_error = 0;
  const auto work = [](ReadJob* job, PlaceCache* places) {
    job->loaded.read_as_decoded = true;
    load_job(job, places, false);
    if (job->result == LOADED) job->held = hold_text(&job->loaded, &job->text, &job->decoded);
    // Nothing as large as a document waits for its turn.
    if (job->held || job->threaded) unload_document(&job->loaded);
  };
  const auto print = [&](ReadJob* job, PlaceCache* places) {
    if (faulty_input(job->input, nullptr, false, &status)) return true;
    if (job->result == LOADED && !job->held && job->loaded.document == nullptr) {
      job->loaded.check_text = false;
      job->result = load_input(job->input, places, &job->loaded);
    }
    if (job->result != LOADED || (job->held && job->decoded != TEXT_WRITTEN)) {
      report(job->input.path, job->loaded.fault);
      status = std::max(status, job->result != LOADED ? status_of(job->result) : status_of(load_result(job->decoded)));
      unload_document(&job->loaded);
      return true;
    }
    if (job->loaded.mode >= 0) mode = mode >= 0 ? mode & job->loaded.mode : job->loaded.mode;
    const TextResult result = put_text(&job->loaded, job->held ? &job->text : nullptr, destination.stream);
    write_error = errno;
    unload_document(&job->loaded);
    if (result == TEXT_UNWRITTEN) {
      write_failed = true;
      return false;
    }
    if (result != TEXT_WRITTEN) {
      // Standard output has the text up to the fault: nothing follows it.
      report(job->input.path, job->loaded.fault);
      status = std::max(status, status_of(load_result(result)));
      return output != nullptr;
    }
    return true;
  };
  if (!read_all(CAT_COMMAND, line, output, false, &status, begin, work, print)) return status;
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
  RunRecords records;
  if (!records.start(INFO_COMMAND, line, json, &status)) return status;
  bool first = true;
  const auto work = [json](ReadJob* job, PlaceCache* places) {
    load_job(job, places, true);
    const char* name = job->input.path.c_str();
    if (!json && job->result == LOADED)
      job->shown = printed([&](FILE* out) { print_summary(out, name, job->loaded.document); });
    else if (!json && job->result == LOAD_MALFORMED)
      job->shown = printed([&](FILE* out) { print_not_well_formed(out, name); });
    unload_document(&job->loaded);
  };
  const auto print = [&](ReadJob* job, PlaceCache*) {
    if (!json && !first) std::fputc('\n', stdout);
    first = false;
    if (faulty_input(job->input, &records, false, &status)) return true;
    if (records.on()) records.add(job->record);
    std::fputs(job->shown.c_str(), stdout);
    if (job->result != LOADED) {
      status = std::max(status, status_of(job->result));
      report(job->input.path, job->loaded.fault);
    }
    return true;
  };
  read_all(INFO_COMMAND, line, nullptr, records.on(), &status, [] { return true; }, work, print);
  records.finish(&status);
  return status;
}

int check(const CommandLine& line) {
  if (given(line, OPTION_AGAINST)) return check_against(CHECK_COMMAND, line);
  const bool quiet = given(line, 'q');
  const bool json = given(line, OPTION_JSON);
  if (quiet && json) return usage_error(CHECK_COMMAND.name, "-q and --json contradict each other");
  int status = EXIT_OK;
  RunRecords records;
  if (!records.start(CHECK_COMMAND, line, json, &status)) return status;
  const auto work = [](ReadJob* job, PlaceCache* places) {
    load_job(job, places, true);
    unload_document(&job->loaded);
  };
  const auto print = [&](ReadJob* job, PlaceCache*) {
    if (faulty_input(job->input, &records, quiet, &status)) return true;
    const char* name = job->input.path.c_str();
    const LoadResult result = job->result;
    if (result != LOADED) status = std::max(status, status_of(result));
    if (records.on()) records.add(job->record);
    if (json) {
      if (result != LOADED) report(name, job->loaded.fault);
    } else if (!quiet && (result == LOADED || result == LOAD_MALFORMED))
      std::printf("%s: %s\n", displayable(name).c_str(),
                  result == LOADED ? "ok" : displayable(job->loaded.fault.c_str()).c_str());
    else if (!quiet)
      report(name, job->loaded.fault);
    return true;
  };
  read_all(CHECK_COMMAND, line, nullptr, records.on(), &status, [] { return true; }, work, print);
  records.finish(&status);
  return status;
}

int list(const CommandLine& line) {
  const bool json = given(line, OPTION_JSON);
  int status = EXIT_OK;
  RunRecords records;
  if (!records.start(LIST_COMMAND, line, json, &status)) return status;
  Totals totals;
  const auto work = [](ReadJob* job, PlaceCache* places) {
    // The row from the document's head and chunk heads alone: its payload
    // is neither read nor decoded (check does that).
    job->loaded.head_only = true;
    load_job(job, places, false);
    if (job->result == LOADED) {
      job->info = *qtd_document_get_info(job->loaded.document);
      job->storage = storage_name(&job->info);
      job->docname = document_value(job->loaded.document, "DOCNAME");
      job->date = document_value(job->loaded.document, "DATE");
    }
    unload_document(&job->loaded);
  };
  const auto print = [&](ReadJob* job, PlaceCache*) {
    if (faulty_input(job->input, &records, false, &status)) return true;
    const char* name = job->input.path.c_str();
    if (records.on()) records.add(job->record);
    if (job->result != LOADED) {
      status = std::max(status, status_of(job->result));
      report(name, job->loaded.fault);
      return true;
    }
    const qtd_document_info& info = job->info;
    ++totals.documents;
    totals.chunks += info.chunk_count;
    totals.payload += info.payload_size;
    totals.text += info.text_size;
    if (!json)
      print_row(job->storage, info.chunk_count, info.payload_size, info.text_size, job->docname.c_str(),
                job->date.c_str(), name);
    return true;
  };
  const auto heading = [&] {
    if (!json) std::printf(LIST_ROW, "Storage", "Chunks", "Payload", "Text", "Ratio", "DOCNAME", "DATE", "Document");
    return true;
  };
  // A row is all a job keeps once worked on: the workers take long runs.
  if (!read_all(LIST_COMMAND, line, nullptr, records.on(), &status, heading, work, print, RUN_OF_DOCUMENTS))
    return status;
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
    "standard input. Each text is decoded once: one of up to 1 MiB is written\n"
    "only once it proves sound; a longer one as it is decoded, and a fault in it\n"
    "ends the run there.\n",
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
    "ratio, DOCNAME, DATE) and a row of totals. Reads only the document's head\n"
    "and chunk heads and decodes nothing: it checks the layout as strictly as\n"
    "check does (and a TEXT payload's length against SIZEUNPACK), but not that\n"
    "an LZW payload decodes to SIZEUNPACK bytes; qtd check decodes.\n",
    LIST_OPTIONS,
    "",
    list,
};
