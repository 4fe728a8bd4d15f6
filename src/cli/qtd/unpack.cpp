// qtd unpack: each document's text written back as a file of its own, with
// the document's permission bits and its DATE as the modification time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cli/documents.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/json.h"
#include "cli/qtd/ordered.h"
#include "cli/qtd/qtd_commands.h"
#include "cli/qtd/records.h"
#include "file/file.h"

namespace {

constexpr const char* COMMAND = "unpack";

enum : int { OPTION_NO_WARNINGS = 256, OPTION_JSON };

const std::vector<OptionSpec> UNPACK_OPTIONS = joined({
    {
        {'c', 'c', "stdout", OptionValue::NONE, nullptr, "write the texts to standard output, in order"},
        {'f', 'f', "force", OptionValue::NONE, nullptr, "overwrite texts that exist"},
        {'n', 'n', "no-clobber", OptionValue::NONE, nullptr, "skip the documents whose texts exist, silently"},
        {'k', 'k', "keep", OptionValue::NONE, nullptr, "keep the documents (they are always kept)"},
    },
    name_options(RECURSIVE_DOCUMENTS_OPTION),
    {
    OUTPUT_DIR_OPTION,
    KEEP_EXTENSION_UNPACK_OPTION,
    REPLACE_EXTENSION_UNPACK_OPTION,
    {OPTION_NO_WARNINGS, '\0', "no-warnings", OptionValue::NONE, nullptr, "print no warnings"},
    {'q', 'q', "quiet", OptionValue::NONE, nullptr, "print nothing but errors"},
    {'v', 'v', "verbose", OptionValue::NONE, nullptr, "print one line per text written: its size"},
    {OPTION_JSON, '\0', "json", OptionValue::NONE, nullptr,
     "print a JSON record per document on standard output, a line each"},
    JOBS_OPTION,
    },
});

struct UnpackSettings {
  bool to_standard_output = false;
  bool force = false;
  bool no_clobber = false;
  bool warnings = true;
  bool verbose = false;
  bool json = false;  // a record per document on standard output
  OutputPlace place;
  int out_dir = -1;  // --output-dir, open
};


// What became of one document, made on a worker and printed in its turn.
struct UnpackJob {
  size_t index = 0;
  Input document;
  std::string output;                // the text's file; empty for standard output
  const Refusal* refusal = nullptr;  // found before the run: nothing is read
  int status = EXIT_OK;
  std::string messages;  // the lines for standard error, in order
  // -c: the document and its text, as cat has them.
  LoadResult result = LOADED;
  LoadedDocument loaded;
  std::string text;
  bool held = false;
  bool threaded = false;  // worked on by a worker: a long text's document is read again in its turn
  TextResult decoded = TEXT_WRITTEN;
  bool unpacked = false;   // the text is in place
  uint64_t text_size = 0;  // of the text in place
  std::string error;       // the first failure, without "qtd: " and the document's name
  void say(const std::string& name, const std::string& message, int raised) {
    messages += report_line(name, message);
    if (raised > EXIT_OK && error.empty()) error = name + ": " + message;
    status = std::max(status, raised);
  }
};

// The DATE as the text's time, and a warning where the file system holds
// another time (one it cannot represent, clamped).
bool set_time(const UnpackSettings& settings, const std::string& output, int fd, const char* date, UnpackJob* job) {
  time_t when = 0;
  if (!date_to_time(date, &when)) return true;
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  if (futimens(fd, times) != 0) return false;
  struct stat info;
  if (settings.warnings && fstat(fd, &info) == 0 && info.st_mtim.tv_sec != when) {
    char held[QTD_DATE_SIZE] = "?";
    if (qtd_date_from_time(static_cast<int64_t>(info.st_mtim.tv_sec), held) != QTD_OK) std::strcpy(held, "?");
    job->say(output,
             std::string("warning: the file system cannot hold the time of DATE ") + date + "; the text's time is " +
                 held,
             EXIT_OK);
  }
  return true;
}

// Writes the text of `loaded` as `output` in the directory `dir`, whole or
// not at all, decoding it once: a fault of its payload drops the file.
void write_text_file(const UnpackSettings& settings, const Input& document, LoadedDocument* loaded, int dir,
                     const std::string& output, UnpackJob* job) {
  OutputOptions options;
  options.no_clobber = !settings.force;
  options.mode = loaded->mode;
  options.group = loaded->group;
  OutputFile out;
  const auto refused = [&](int error) {
    if (error == EEXIST && settings.no_clobber) return;
    if (error == EEXIST) return job->say(output, "exists already; -f overwrites it", EXIT_MALFORMED);
    job->say(output, std::string("cannot write: ") + std::strerror(error), EXIT_IO);
  };
  if (!output_open_at(&out, dir, base_name(output).c_str(), options)) {
    if (errno == EEXIST) return refused(errno);
    return job->say(output, errno == ENXIO ? "is not a regular file" : open_failure("cannot create", errno), EXIT_IO);
  }
  errno = 0;
  const TextResult result = write_text(loaded, out.stream);
  if (document_fault(result)) {
    output_abandon(&out);
    return job->say(document.path, loaded->fault, status_of(load_result(result)));
  }
  bool written = result == TEXT_WRITTEN && std::fflush(out.stream) == 0;
  // The temporary file keeps its time when it is put in place.
  if (written) written = set_time(settings, output, fileno(out.stream), document_value(loaded->document, "DATE"), job);
  if (!written) {
    const int error = errno != 0 ? errno : EIO;
    output_abandon(&out);
    return refused(error);
  }
  if (!output_commit(&out)) return refused(errno);
  job->unpacked = true;
  job->text_size = qtd_document_get_info(loaded->document)->text_size;
  if (settings.verbose)
    job->messages += report_line(document.path + " -> " + output, "text " + std::to_string(job->text_size) + " bytes");
}

// The JSON record of one document of unpack: what became of it.
Json unpack_record(const Input& document, const std::string& output, const UnpackJob* job, const std::string& fault) {
  JsonObject record = record_start("unpack");
  add_name(&record, "input", document.path);
  add_name(&record, "output", output);
  const bool left_out = document.faulty() && document.fault_status == EXIT_OK;
  const bool failed = !fault.empty() || (job != nullptr && !job->unpacked && job->status > EXIT_OK);
  record.emplace_back("status", job != nullptr && job->unpacked ? "unpacked" : failed && !left_out ? "failed" : "skipped");
  record.emplace_back("text_size", job != nullptr && job->unpacked ? Json(job->text_size) : Json(nullptr));
  if (left_out) record.emplace_back("reason", document.fault);
  else if (failed) {
    const std::string line = !fault.empty() ? fault : job->error;
    const std::string name = document.path + ": ";
    record.emplace_back("error", error_object(line.rfind(name, 0) == 0 ? line.substr(name.size()) : line));
  }
  return record;
}

// Looks at what lies at the output name in `dir`, without following it:
// false, with the job's message where there is one, where nothing may be
// written there.
bool check_output(const UnpackSettings& settings, const InputList& documents, const IdentityIndex& inputs,
                  int dir, const std::string& output, UnpackJob* job) {
  struct stat info;
  if (fstatat(dir, base_name(output).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode)) {
    job->say(output, "is not a regular file", EXIT_IO);
    return false;
  }
  const ptrdiff_t input = S_ISREG(info.st_mode) ? inputs.find({info.st_dev, info.st_ino}) : -1;
  if (input >= 0) {
    // Another document of this run (or this one) lies there, whatever -f.
    job->say(documents.at(job->index).path,
             "its output " + output + " is the input " + documents.at(static_cast<size_t>(input)).path + " too",
             EXIT_MALFORMED);
    return false;
  }
  if (settings.force) return true;
  if (!settings.no_clobber) job->say(output, "exists already; -f overwrites it", EXIT_MALFORMED);
  return false;
}

// Whether the text of `document` goes to standard output: with -c, and
// standard input's, as gzip -d - does.
bool to_standard_output(const UnpackSettings& settings, const Input& document) {
  return settings.to_standard_output || document.path == "-";
}

// The work on one document that is neither faulty nor refused, on a worker.
void unpack_one(const UnpackSettings& settings, const InputList& documents, const IdentityIndex& inputs,
                const Input& document, UnpackJob* job, PlaceCache* places) {
  job->loaded.check_text = false;
  job->loaded.read_as_decoded = true;
  if (to_standard_output(settings, document)) {
    job->result = load_input(document, places, &job->loaded);
    if (job->result == LOADED) job->held = hold_text(&job->loaded, &job->text, &job->decoded);
    // Nothing as large as a document waits for its turn.
    if (job->held || job->threaded) unload_document(&job->loaded);
    return;
  }
  const std::string& output = job->output;
  const int dir = places->output_directory(document, settings.out_dir);
  if (dir < 0) return job->say(output, open_failure("cannot create", errno), EXIT_IO);
  if (!check_output(settings, documents, inputs, dir, output, job)) return;
  const LoadResult result = load_input(document, places, &job->loaded);
  if (result != LOADED) return job->say(document.path, job->loaded.fault, status_of(result));
  write_text_file(settings, document, &job->loaded, dir, output, job);
  unload_document(&job->loaded);
}

// Prints what became of a document of -c in its turn and writes its text;
// false where nothing more may follow on standard output.
bool print_text(const Input& document, UnpackJob* job, PlaceCache* places, int* status) {
  if (job->result == LOADED && !job->held && job->loaded.document == nullptr) {
    job->loaded.check_text = false;
    job->result = load_input(document, places, &job->loaded);
  }
  if (job->result != LOADED || (job->held && job->decoded != TEXT_WRITTEN)) {
    report(document.path, job->loaded.fault);
    *status = std::max(*status, job->result != LOADED ? status_of(job->result) : status_of(load_result(job->decoded)));
    unload_document(&job->loaded);
    return true;
  }
  const TextResult result = put_text(&job->loaded, job->held ? &job->text : nullptr, stdout);
  const int error = errno;
  unload_document(&job->loaded);
  if (result == TEXT_UNWRITTEN) {
    report("standard output", std::string("cannot write: ") + std::strerror(error != 0 ? error : EIO));
    note_standard_output_reported();
    *status = EXIT_IO;
    return false;
  }
  if (result == TEXT_WRITTEN) return true;
  // Standard output has the text up to the fault: nothing follows it.
  report(document.path, job->loaded.fault);
  *status = std::max(*status, status_of(load_result(result)));
  return false;
}

int unpack(const CommandLine& line) {
  UnpackSettings settings;
  for (const GivenOption& given : line.options) {
    if (given.row->id == 'c') settings.to_standard_output = true;
    if (given.row->id == 'f') settings.force = true;
    if (given.row->id == 'n') settings.no_clobber = true;
    if (given.row->id == OPTION_NO_WARNINGS || given.row->id == 'q') settings.warnings = false;
    if (given.row->id == 'v') settings.verbose = true;
    if (given.row->id == OPTION_JSON) settings.json = true;
  }
  if (settings.force && settings.no_clobber) return usage_error(COMMAND, "-f and -n contradict each other");
  if (settings.json && settings.to_standard_output)
    return usage_error(COMMAND, "--json and the texts cannot both go to standard output");
  settings.place = output_place(line);
  if (settings.to_standard_output && settings.place.directory != nullptr)
    return usage_error(COMMAND, "-c and --output-dir name two places");
  int status = EXIT_OK;
  const long workers = jobs_wanted(COMMAND, line, &status);
  if (workers == 0) return status;
  InputList documents;
  if (!take_inputs(UNPACK_COMMAND, line, TREE_DOCUMENTS, &documents, &status)) return status;
  // Standard input taken for want of a DOC goes to standard output.
  if (line.operands.empty() && documents.size() == 1 && documents.standard(0)) settings.to_standard_output = true;

  bool standard_named = false;
  for (size_t i = 0; i < documents.size(); ++i) standard_named = standard_named || documents.standard(i);
  if (settings.json && standard_named)
    return usage_error(COMMAND, "--json and the text of standard input cannot both go to standard output");
  // A text to standard output, which is a document by redirection.
  if ((settings.to_standard_output || standard_named) &&
      !refuse_output_on_inputs(COMMAND, documents, nullptr, &status))
    return status;
  // The text file of each document; empty for standard output.
  const auto output_of = [&settings](size_t, const Input& document) {
    if (settings.to_standard_output || document.faulty() || document.path == "-") return std::string();
    return text_name_for(document, settings.place);
  };
  Refusals refusals;
  IdentityIndex inputs;
  if (!settings.to_standard_output) {
    for (size_t i = 0; i < documents.size(); ++i) {
      if (documents.faulty(i) || documents.standard(i)) continue;
      inputs.add(documents.identity(i), i);
      if (!settings.place.replace_extension) continue;
      const Input document = documents.at(i);
      if (output_of(i, document).empty())
        refusals[i].line = document.path + ": not named NAME.qtd, so its text has no short name; -c writes it";
    }
    inputs.sort();
    refuse_collisions(documents, output_of, settings.place, text_name_for, &refusals);
    if (settings.place.directory != nullptr) {
      settings.out_dir = open_output_dir(settings.place.directory);
      if (settings.out_dir < 0) {
        report(settings.place.directory, open_failure("cannot create", errno));
        return EXIT_IO;
      }
    }
  }

  OrderedWork<UnpackJob> jobs(std::min<long>(workers, static_cast<long>(documents.size())),
                              [&](UnpackJob* job, PlaceCache* places) {
                                if (job->document.faulty() || job->refusal != nullptr) return;
                                try {
                                  unpack_one(settings, documents, inputs, job->document, job, places);
                                } catch (const std::bad_alloc&) {
                                  unload_document(&job->loaded);
                                  job->result = LOAD_NO_MEMORY;
                                  job->loaded.fault = "out of memory";
                                  job->say(job->document.path, "out of memory", EXIT_MALFORMED);
                                }
                              },
                              // A text for standard output waits for its turn in memory: those go one by one.
                              settings.to_standard_output || standard_named ? 1 : RUN_OF_DOCUMENTS);
  // Each document's lines in its turn, as on one thread.
  const auto print = [&](UnpackJob* job) {
    const Input& document = job->document;
    if (document.faulty()) {
      report_input_fault(document, settings.warnings, &status);
      if (settings.json) print_record(unpack_record(document, "", nullptr, document.fault_status > EXIT_OK ?
                                                                            document.fault : ""));
      return true;
    }
    if (job->refusal != nullptr) {
      const std::string& refusal = job->refusal->line;
      std::fprintf(stderr, "qtd: %s\n", displayable(refusal.c_str()).c_str());
      status = std::max(status, EXIT_MALFORMED);
      if (settings.json) print_record(unpack_record(document, job->output, nullptr, refusal));
      return true;
    }
    if (to_standard_output(settings, document)) return print_text(document, job, jobs.places(), &status);
    std::fputs(job->messages.c_str(), stderr);
    status = std::max(status, job->status);
    if (settings.json) print_record(unpack_record(document, job->output, job, ""));
    return true;
  };
  size_t next = 0;
  const auto make = [&](UnpackJob* job) {
    if (next == documents.size()) return false;
    const size_t i = next++;
    *job = UnpackJob();
    job->index = i;
    job->document = documents.at(i);
    job->output = output_of(i, job->document);
    const auto refused = refusals.find(i);
    if (refused != refusals.end()) job->refusal = &refused->second;
    job->threaded = jobs.threaded();
    return true;
  };
  jobs.run(make, print, [](UnpackJob* left) { unload_document(&left->loaded); });
  if (settings.out_dir >= 0) close(settings.out_dir);
  return status;
}

}  // namespace

const Command UNPACK_COMMAND = {
    "unpack",
    "[OPTION]... DOC...",
    "write each document's text back as a file",
    "Writes the text of each document to a file beside it, the document's name\n"
    "less .qtd (notes.txt.qtd gives notes.txt, README.qtd gives README; a name\n"
    "without .qtd gets .txt), with the document's permission bits and its DATE\n"
    "as the modification time; - reads standard input and writes its text to\n"
    "standard output. Nothing of a malformed document is written.\n",
    UNPACK_OPTIONS,
    "",
    unpack,
};
