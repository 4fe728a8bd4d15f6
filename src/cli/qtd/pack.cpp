// qtd pack: texts into documents, without a stream file, several at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/documents.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/progress.h"
#include "cli/qtd/qtd_commands.h"
#include "cli/qtd/records.h"
#include "cli/qtd/values.h"
#include "file/file.h"
#include "qtd.h"

namespace {

constexpr const char* COMMAND = "pack";
// From this many full chunks on, qtdpack warns that the data are too large
// for one record.
constexpr uint64_t WARN_FULL_CHUNKS = 2;
constexpr long MAX_JOBS = 1024;
// How often the progress line is rewritten.
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(200);

struct PackSettings {
  int storage = QTD_PACK_DEFAULT_STORAGE;  // a storage mode, or QTD_STORAGE_AUTO
  bool force = false;
  bool no_clobber = false;  // -n: an existing output is skipped, silently
  bool warnings = true;     // off with -q and --no-warnings
  bool quiet = false;
  bool verbose = false;
  bool json = false;  // a JSON record per input on standard output
  const char* output = nullptr;  // -o OUT; "-" and -c: standard output
  ChosenValues values;
  const char* source_date_epoch = nullptr;  // its text, for the library's defaults
  long jobs = 0;
  OutputPlace place;
  int out_dir = -1;  // --output-dir, open

  // One input on several CPUs: read ahead and written behind on threads
  // of the library's while the coder runs (a regular file alone, whose
  // reads always return).
  bool one_input = false;
};

// One input and what became of it.
struct PackJob {
  const char* input;
  const Input* source = nullptr;
  std::string output;  // empty: standard output
  std::string refusal;  // set before the run: the file is not converted
  int refusal_status = EXIT_MALFORMED;
  int mode = -1;  // the input's permission bits, for its document
  int group = -1;  // the input's group
  int status = EXIT_OK;
  std::string messages;  // lines for standard error, in order
  std::string error;     // the first failure, without "qtd: "
  bool skipped = false;  // -n and an output that exists
  std::string left_out;  // why a link met in a tree was left out
  bool short_of_resources = false;  // failed for want of descriptors or memory: worth a try with fewer at once
  uint64_t input_size = 0;  // the bytes read
  std::optional<qtd_document_info> info;  // of the document written
  size_t document_size = 0;
};

// From this many full chunks on, a document earns the chunk warning.
bool warned_of_chunks(const PackJob& job) { return job.info && job.info->chunk_count - 1 >= WARN_FULL_CHUNKS; }

bool is_standard(const char* name) { return std::strcmp(name, "-") == 0; }

// strerror for the workers: the GNU strerror_r, which needs no shared buffer.
std::string error_text(int error) {
  char buffer[128];
  return strerror_r(error, buffer, sizeof buffer);
}

// Devices, FIFOs and sockets take a document without -f; a file or link does not.
bool exists_as_file(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && !S_ISCHR(info.st_mode) && !S_ISFIFO(info.st_mode) &&
         !S_ISSOCK(info.st_mode);
}

// Failures that fewer jobs at once may avoid.
bool resource_error(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

std::string display(const char* name) { return is_standard(name) ? "standard input" : name; }
std::string display_output(const std::string& name) { return name.empty() ? "standard output" : name; }

// Whether OUT ("-": standard output) is a terminal, which a document never
// goes to without -f. A device is opened without waiting and without
// becoming the controlling terminal, only to ask.
bool names_terminal(const char* out) {
  if (is_standard(out)) return isatty(STDOUT_FILENO) == 1;
  struct stat info;
  if (stat(out, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  const int fd = open(out, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool terminal = isatty(fd) == 1;
  close(fd);
  return terminal;
}

void add_message(PackJob* job, int status, const std::string& line) {
  if (status > EXIT_OK && job->error.empty()) job->error = line;
  job->status = std::max(job->status, status);
  job->messages += "qtd: " + displayable(line.c_str()) + "\n";
}

struct ReadContext {
  FILE* file;
  int error;
  std::atomic<uint64_t>* bytes_read;  // of the whole batch, for its progress
  uint64_t* input_size;               // of this input
};

ptrdiff_t read_input(void* context, void* buffer, size_t capacity) {
  auto* input = static_cast<ReadContext*>(context);
  const size_t got = std::fread(buffer, 1, capacity, input->file);
  if (got == 0 && std::ferror(input->file)) {
    input->error = errno != 0 ? errno : EIO;
    return -1;
  }
  *input->bytes_read += got;
  *input->input_size += got;
  return static_cast<ptrdiff_t>(got);
}

// An output that exists, under -n skipped silently.
bool exists_already(const PackSettings& settings, PackJob* job) {
  if (!settings.no_clobber) add_message(job, EXIT_MALFORMED, job->output + ": exists already; -f overwrites it");
  return false;
}

// The job's output: false, with its message, where it cannot be created.
// Workers write their documents at the same time: the output layer is
// safe on several threads. Without -f, a file that another run puts at
// the name meanwhile is never replaced: the commit itself refuses it.
bool open_destination(const PackSettings& settings, PackJob* job, int out_dir, Destination* destination) {
  const char* name = job->output.empty() ? nullptr : job->output.c_str();
  OutputOptions options;
  options.mode = job->mode;
  options.group = job->group;
  options.no_clobber = !settings.force;
  // A name the user typed after -o is taken as it is; one derived from the
  // input is made in its directory, never followed.
  const bool opened = out_dir < 0 ? destination_open(destination, name, options)
                                  : destination_open_at(destination, out_dir, base_name(job->output).c_str(), options);
  if (!opened) {
    if (errno == EEXIST) return exists_already(settings, job);
    if (errno == ENXIO && out_dir >= 0) {
      add_message(job, EXIT_IO, job->output + ": is not a regular file");
      return false;
    }
    job->short_of_resources = resource_error(errno);
    add_message(job, EXIT_IO, job->output + ": " + open_failure("cannot create", errno));
    return false;
  }
  return true;
}

// Commits the output once everything is `written`; where a write failed,
// `error` is its reason.
bool close_destination(const PackSettings& settings, PackJob* job, Destination* destination, bool written,
                       int error) {
  errno = 0;
  if (written && destination_commit(destination)) return true;
  if (written) error = errno;
  destination_abandon(destination);
  const bool named = !job->output.empty();
  if (error == EEXIST && named) return exists_already(settings, job);
  if (!named) note_standard_output_reported();
  job->short_of_resources = resource_error(error);
  add_message(job, EXIT_IO, display_output(job->output) + ": cannot write" + write_failure(*destination, error));
  return false;
}

// Where the library puts the document: a file, written at any offset as
// the payload settles, or (a stream that takes its bytes in order:
// standard output, a device) memory, written out in order at the end.
struct Sink {
  int fd = -1;  // the file's, or -1 for memory
  std::vector<uint8_t> bytes;
  int error = 0;  // of the write that failed
};

int write_at_sink(void* context, uint64_t offset, const void* data, size_t size) {
  auto* sink = static_cast<Sink*>(context);
  if (sink->fd >= 0) {
    if (write_all_at(sink->fd, offset, data, size)) return 1;
    sink->error = errno;
    return 0;
  }
  try {
    if (sink->bytes.size() < offset + size) sink->bytes.resize(offset + size);
  } catch (const std::bad_alloc&) {
    sink->error = ENOMEM;
    return 0;
  }
  std::memcpy(sink->bytes.data() + offset, data, size);
  return 1;
}

// The message of a document that could not be made.
void report_failure(PackJob* job, const std::string& input, qtd_status status, const ReadContext& context) {
  if (status == QTD_ERROR_INPUT)
    return add_message(job, EXIT_IO, input + ": cannot read: " + error_text(context.error));
  if (status == QTD_ERROR_TOO_LARGE) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%llu", static_cast<unsigned long long>(QTD_PAYLOAD_MAX));
    return add_message(job, EXIT_MALFORMED,
                       input + ": too large for a document: its payload would pass " + limit + " bytes");
  }
  if (status == QTD_ERROR_NO_MEMORY) {
    job->short_of_resources = true;
    return add_message(job, EXIT_MALFORMED, input + ": out of memory");
  }
  add_message(job, EXIT_MALFORMED, input + ": " + qtd_status_text(status));
}

std::string describe_sizes(const qtd_document_info& info, size_t document_size) {
  char text[160];
  std::snprintf(text, sizeof text, "text %llu bytes, payload %llu bytes (%s, ratio %s), document %zu bytes",
                static_cast<unsigned long long>(info.text_size), static_cast<unsigned long long>(info.payload_size),
                qtd_storage_name(info.storage), ratio_text(info.payload_size, info.text_size).c_str(),
                document_size);
  return text;
}

// A document made and in place: its summary for the batch.
void packed(const PackSettings& settings, PackJob* job, const std::string& input, const qtd_document_info& info,
            size_t document_size) {
  job->info = info;
  job->document_size = document_size;
  if (settings.verbose && !settings.quiet)
    add_message(job, EXIT_OK,
                input + " -> " + display_output(job->output) + ": " + describe_sizes(info, document_size));
}

// What the jobs' names lead to, found before the run.
struct JobFiles {
  std::vector<std::string> input_keys;   // file_identity of each input; empty for standard input
  std::vector<std::string> output_keys;  // of each output; empty for standard output
  std::vector<char> output_is_input;     // input_is_output of each job
};

// From this many jobs on, each further thread finding the files pays for
// its start.
constexpr size_t JOBS_A_FINDER = 64;

// Finds the files of every job on up to `threads` threads: a large batch
// would otherwise wait for its thousands of stat calls one after another.
JobFiles find_job_files(const std::vector<PackJob>& jobs, long threads) {
  JobFiles files;
  files.input_keys.resize(jobs.size());
  files.output_keys.resize(jobs.size());
  files.output_is_input.resize(jobs.size());
  std::atomic<size_t> next{0};
  const auto find = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      const char* output = jobs[i].output.empty() ? nullptr : jobs[i].output.c_str();
      if (!is_standard(jobs[i].input)) files.input_keys[i] = file_identity(jobs[i].input);
      if (output != nullptr) files.output_keys[i] = file_identity(output);
      files.output_is_input[i] = input_is_output(jobs[i].input, output);
    }
  };
  const long wanted = std::min<long>(threads, static_cast<long>((jobs.size() + JOBS_A_FINDER - 1) / JOBS_A_FINDER));
  std::vector<std::thread> finders;
  try {
    for (long k = 1; k < wanted; ++k) finders.emplace_back(find);
  } catch (const std::system_error&) {
    // Fewer threads: the main thread finds the rest.
  }
  find();
  for (std::thread& finder : finders) finder.join();
  return files;
}

// An output that is an input, whatever either is called ("-", standard
// output by redirection, a link, another spelling): its own input, or that
// of another job, which would be read after it was replaced.
void refuse_outputs_on_inputs(const std::vector<PackJob>& jobs, const JobFiles& files,
                              std::vector<std::string>* refusals) {
  std::unordered_map<std::string, size_t> inputs;  // each regular input file and its first job
  for (size_t i = 0; i < jobs.size(); ++i)
    if (!files.input_keys[i].empty()) inputs.emplace(files.input_keys[i], i);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (files.output_is_input[i]) {
      (*refusals)[i] = display(jobs[i].input) + ": its output " + display_output(jobs[i].output) + " is the input itself";
      continue;
    }
    const auto other = !jobs[i].output.empty() ? inputs.find(files.output_keys[i]) : inputs.end();
    if (other != inputs.end() && other->second != i)
      (*refusals)[i] = display(jobs[i].input) + ": its output " + jobs[i].output + " is the input " +
                       jobs[other->second].input + " too";
  }
}

// Two spellings of one output: the later job is refused, as for one name.
void refuse_same_outputs(const std::vector<PackJob>& jobs, const JobFiles& files,
                         std::vector<std::string>* refusals) {
  std::unordered_map<std::string, size_t> writer;  // each output file and the first job that writes it
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::string& key = files.output_keys[i];
    if (key.empty()) continue;
    const auto [entry, first] = writer.emplace(key, i);
    if (first || !(*refusals)[i].empty()) continue;
    (*refusals)[i] = display(jobs[i].input) + ": its output " + jobs[i].output + " is the output " +
                     jobs[entry->second].output + " of " + jobs[entry->second].input + " too";
  }
}

// The threads a batch of `jobs` inputs runs on: -j N, else the CPUs.
long worker_count(const PackSettings& settings, size_t jobs) {
  const long asked = settings.jobs > 0 ? settings.jobs : static_cast<long>(qtd_available_threads());
  return std::min<long>(asked, static_cast<long>(jobs));
}

// What lies at a derived output name, looked at in its directory without
// following it: false, with the job's message or its skip, where nothing
// may be written there.
bool output_free(const PackSettings& settings, PackJob* job, int out_dir) {
  struct stat info;
  if (fstatat(out_dir, base_name(job->output).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode)) {
    add_message(job, EXIT_IO, job->output + ": is not a regular file");
    return false;
  }
  if (settings.force) return true;
  if (settings.no_clobber) {
    job->skipped = true;
    return false;
  }
  add_message(job, EXIT_MALFORMED, job->output + ": exists already; -f overwrites it");
  return false;
}

// Opens the job's input: standard input, a name given, or a file of a tree
// reached from its root without following links.
FILE* open_job_input(PackJob* job, PlaceCache* places) {
  if (is_standard(job->input)) return stdin;
  const int fd = places->open_input(*job->source);
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    errno = EISDIR;
    return nullptr;
  }
  FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr && fd >= 0) close(fd);
  return file;
}

// Converts one input, whole, and writes its document.
void pack_one(const PackSettings& settings, PackJob* job, std::atomic<uint64_t>* bytes_read, PlaceCache* places) {
  const std::string input = display(job->input);
  if (!job->left_out.empty()) {
    if (settings.warnings) add_message(job, EXIT_OK, input + ": warning: " + job->left_out);
    return;
  }
  if (!job->refusal.empty()) return add_message(job, job->refusal_status, job->refusal);
  // The directory a derived output goes in, reached as the input was.
  int out_dir = -1;
  if (settings.output == nullptr) {
    out_dir = places->output_directory(*job->source, settings.out_dir);
    if (out_dir < 0) {
      job->short_of_resources = resource_error(errno);
      return add_message(job, EXIT_IO, job->output + ": " + open_failure("cannot create", errno));
    }
    if (!output_free(settings, job, out_dir)) return;
  } else if (!settings.force && !job->output.empty() && exists_as_file(job->output)) {
    if (settings.no_clobber) {
      job->skipped = true;
      return;
    }
    return add_message(job, EXIT_MALFORMED, job->output + ": exists already; -f overwrites it");
  }

  errno = 0;
  const bool standard = is_standard(job->input);
  // Closed on every way out; standard input stays open.
  const auto close_input = [](FILE* f) {
    if (f != stdin) std::fclose(f);
  };
  const std::unique_ptr<FILE, decltype(close_input)> input_file(open_job_input(job, places), close_input);
  FILE* file = input_file.get();
  if (file == nullptr) {
    const int error = errno != 0 ? errno : EISDIR;
    job->short_of_resources = resource_error(error);
    return add_message(job, EXIT_IO, input + ": " + open_failure("cannot read", error));
  }
  // Read straight into the coder's buffer.
  if (!standard) std::setvbuf(file, nullptr, _IONBF, 0);
  struct stat file_info;
  const bool known = fstat(fileno(file), &file_info) == 0;
  job->mode = known ? input_mode(file_info) : -1;
  job->group = known && S_ISREG(file_info.st_mode) ? static_cast<int>(file_info.st_gid) : -1;
  // What the document is made of: the values chosen, the storage, and
  // what the library's defaults take from the file.
  const bool regular = !standard && known && S_ISREG(file_info.st_mode);
  qtd_pack_request request = QTD_PACK_REQUEST_INIT;
  const std::vector<qtd_value> values = value_list(settings.values);
  request.storage = settings.storage;
  request.values = values.data();
  request.value_count = values.size();
  request.file_name = standard ? nullptr : job->input;
  request.has_file_time = regular ? 1 : 0;
  request.file_time = regular ? static_cast<int64_t>(file_info.st_mtime) : 0;
  request.source_date_epoch = settings.source_date_epoch;
  // One input on several CPUs: read ahead and written behind on threads
  // of the library's (a regular file alone, whose reads always return).
  request.threads = settings.one_input && regular ? qtd_available_threads() : 1;
  qtd_pack_fault fault;
  if (qtd_pack_check(&request, &fault, 1) != 0) {
    if (fault.part == QTD_PACK_FILE_TIME)
      return add_message(job, EXIT_MALFORMED,
                         input + ": its modification time lies outside the years 0000 to 9999; --date gives a DATE");
    return add_message(job, EXIT_MALFORMED, input + ": " + qtd_status_text(fault.status));
  }

  Destination destination;
  if (!open_destination(settings, job, out_dir, &destination)) return;
  Sink sink;
  if (!destination.standard && destination.file.method != OUTPUT_DIRECT) sink.fd = fileno(destination.stream);
  ReadContext context = {file, 0, bytes_read, &job->input_size};
  qtd_document_info info;
  const qtd_status status = qtd_pack_write(read_input, &context, &request, write_at_sink, &sink, &info);
  // Memory that runs out for a document held whole is the document's fault,
  // not its output's.
  const bool no_memory = status == QTD_ERROR_OUTPUT && sink.fd < 0 && sink.error == ENOMEM;
  if ((status != QTD_OK && status != QTD_ERROR_OUTPUT) || no_memory) {
    destination_abandon(&destination);
    return report_failure(job, input, no_memory ? QTD_ERROR_NO_MEMORY : status, context);
  }
  bool written = status == QTD_OK;
  if (written && sink.fd < 0) {
    std::setvbuf(destination.stream, nullptr, _IONBF, 0);
    errno = 0;
    written = std::fwrite(sink.bytes.data(), 1, sink.bytes.size(), destination.stream) == sink.bytes.size();
    sink.error = errno;
  }
  if (!close_destination(settings, job, &destination, written, sink.error)) return;
  packed(settings, job, input, info, QTD_DOCUMENT_SIZE(info.payload_size));
}

// The jobs, taken in turn by the workers; the main thread prints each
// job's messages in input order as soon as it and those before it are done.
struct Batch {
  const PackSettings* settings;
  std::vector<PackJob>* jobs;
  std::vector<bool> done;
  size_t finished_count = 0;
  std::atomic<uint64_t> bytes_read{0};
  size_t next = 0;
  // Jobs running now, and how many may: lowered where a job runs short of
  // descriptors or memory while others run, so that a run which can
  // succeed one at a time does.
  long active = 0;
  long limit = 0;
  std::atomic<bool> lowered{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::condition_variable gate;
};

// Runs one job, again with fewer jobs at once where it ran short of
// descriptors or memory beside others.
// Tries of a job that ran short alone: the descriptors that other workers
// still keep from before are given back as they come to wait.
constexpr int ALONE_TRIES = 8;

void run_job(Batch* batch, PackJob* job, PlaceCache* places) {
  for (int alone = 0;;) {
    long crowd = 0;  // the most jobs running beside this one, itself included
    if (batch->lowered) places->release();
    {
      std::unique_lock<std::mutex> lock(batch->mutex);
      // Nor while it waits for its turn.
      if (batch->active >= batch->limit) places->release();
      batch->gate.wait(lock, [batch] { return batch->active < batch->limit; });
      crowd = ++batch->active;
    }
    try {
      pack_one(*batch->settings, job, &batch->bytes_read, places);
    } catch (const std::bad_alloc&) {
      job->messages.clear();
      job->short_of_resources = true;
      add_message(job, EXIT_MALFORMED, display(job->input) + ": out of memory");
    }
    bool again = false;
    {
      std::lock_guard<std::mutex> lock(batch->mutex);
      crowd = std::max(crowd, batch->active);
      if (job->short_of_resources) {
        batch->limit = std::max(1L, std::min(batch->limit, crowd - 1));
        batch->lowered = true;
        again = crowd > 1 || ++alone < ALONE_TRIES;
      }
      --batch->active;
    }
    batch->gate.notify_one();
    // Short of descriptors, a worker keeps none between its jobs.
    if (batch->lowered) places->release();
    if (!again) return;
    if (crowd == 1) std::this_thread::sleep_for(std::chrono::milliseconds(alone));
    // As it was before the try.
    batch->bytes_read -= std::min<uint64_t>(batch->bytes_read, job->input_size);
    job->status = EXIT_OK;
    job->messages.clear();
    job->error.clear();
    job->skipped = false;
    job->input_size = 0;
    job->info.reset();
    job->short_of_resources = false;
  }
}

void work(Batch* batch) {
  const size_t count = batch->jobs->size();
  PlaceCache places;
  for (size_t taken = 0; taken < count; ++taken) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(batch->mutex);
      if (batch->next == count) return;
      index = batch->next++;
    }
    run_job(batch, &(*batch->jobs)[index], &places);
    std::lock_guard<std::mutex> lock(batch->mutex);
    batch->done[index] = true;
    ++batch->finished_count;
    batch->finished.notify_all();
  }
}

// The size of the inputs, where every one is a regular file.
std::optional<uint64_t> input_bytes(const std::vector<PackJob>& jobs) {
  uint64_t total = 0;
  for (const PackJob& job : jobs) {
    struct stat info;
    if (is_standard(job.input) || stat(job.input, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    total += static_cast<uint64_t>(info.st_size);
  }
  return total;
}

const char CHUNK_WARNING_END[] = "a viewer that reads one chunk shows only the first";

// The chunk warning: a line per document for one input, one line for a
// batch (naming the documents with -v).
void warn_of_chunks(const PackSettings& settings, const std::vector<PackJob>& jobs) {
  if (!settings.warnings) return;
  std::string names;
  size_t count = 0;
  for (const PackJob& job : jobs) {
    if (!warned_of_chunks(job)) continue;
    ++count;
    names += (names.empty() ? "" : ", ") + displayable(display(job.input).c_str());
  }
  if (count == 0) return;
  if (jobs.size() == 1) {
    std::fprintf(stderr, "qtd: %s: warning: the payload of %llu bytes takes %llu chunks of at most %u bytes; %s\n",
                 names.c_str(), static_cast<unsigned long long>(jobs[0].info->payload_size),
                 static_cast<unsigned long long>(jobs[0].info->chunk_count), QTD_CHUNK_SIZE, CHUNK_WARNING_END);
    return;
  }
  std::fprintf(stderr, "qtd: warning: %zu %s several chunks of at most %u bytes; %s of each%s%s\n", count,
               count == 1 ? "document takes" : "documents take", QTD_CHUNK_SIZE, CHUNK_WARNING_END,
               settings.verbose ? ": " : "; -v names them",
               settings.verbose ? names.c_str() : "");
}

// The JSON record of one input: what became of it and, once packed, the
// sizes of its document.
Json pack_record(const PackJob& job) {
  JsonObject record = record_start("pack");
  add_name(&record, "input", job.input);
  record.emplace_back("input_size", job.info || job.input_size > 0 ? Json(job.input_size) : Json(nullptr));
  add_name(&record, "output", job.output);
  const bool skipped = job.skipped || !job.left_out.empty();
  record.emplace_back("status", job.info ? "packed" : skipped ? "skipped" : "failed");
  if (!job.left_out.empty()) record.emplace_back("reason", job.left_out);
  if (!job.info) {
    // The message less the input's name, which the record holds.
    const std::string name = display(job.input) + ": ";
    const bool named = job.error.rfind(name, 0) == 0;
    if (!skipped) record.emplace_back("error", error_object(named ? job.error.substr(name.size()) : job.error));
    return record;
  }
  const qtd_document_info& info = *job.info;
  record.emplace_back("file_size", job.document_size);
  record.emplace_back("storage", storage_name(&info));
  record.emplace_back("chunk_count", info.chunk_count);
  record.emplace_back("payload_size", info.payload_size);
  record.emplace_back("text_size", info.text_size);
  record.emplace_back("compression_ratio", ratio_value(info.payload_size, info.text_size));
  return record;
}

int run_batch(const PackSettings& settings, std::vector<PackJob>* jobs) {
  Batch batch;
  batch.settings = &settings;
  batch.jobs = jobs;
  batch.done.assign(jobs->size(), false);
  // Started before the workers: its signal handlers, which clear the line,
  // must come before the output layer's, which a worker's first output
  // installs and which would keep them out.
  Progress progress;
  const bool shown = !settings.quiet && jobs->size() > 1 && isatty(STDERR_FILENO) == 1;
  const std::optional<uint64_t> bytes = shown ? input_bytes(*jobs) : std::nullopt;
  progress_start(&progress, shown, jobs->size(), bytes.value_or(0), bytes.has_value());

  const long wanted = worker_count(settings, jobs->size());
  batch.limit = std::max(1L, wanted);
  std::vector<std::thread> workers;
  try {
    for (long k = 0; k < wanted; ++k) workers.emplace_back(work, &batch);
  } catch (const std::system_error&) {
    // Fewer threads than asked for; with none the main thread works alone.
  }
  if (workers.empty()) work(&batch);

  int status = EXIT_OK;
  for (size_t i = 0; i < jobs->size(); ++i) {
    {
      std::unique_lock<std::mutex> lock(batch.mutex);
      while (!batch.done[i]) {
        batch.finished.wait_for(lock, PROGRESS_EVERY);
        const size_t finished = batch.finished_count;
        lock.unlock();
        progress_show(progress, finished, batch.bytes_read);
        lock.lock();
      }
    }
    const PackJob& job = (*jobs)[i];
    if (!job.messages.empty()) {
      progress_clear();
      std::fputs(job.messages.c_str(), stderr);
    }
    if (settings.json) print_record(pack_record(job));
    status = std::max(status, job.status);
  }
  progress_clear();
  for (std::thread& worker : workers) worker.join();
  warn_of_chunks(settings, *jobs);
  return status;
}

enum : int {
  OPTION_TEXT = 256,
  OPTION_STORAGE,
  OPTION_NO_WARNINGS,
  OPTION_JSON,
};

// The storage option's help: the library's choices, its default marked.
const char* storage_help() {
  static const std::string help = [] {
    std::string text;
    const size_t count = qtd_storage_choice_count();
    for (size_t k = 0; k < count; ++k) {
      text += k == 0 ? "" : k + 1 == count ? " or " : ", ";
      text += qtd_storage_choice_name(k);
      if (qtd_storage_choice_value(k) == QTD_PACK_DEFAULT_STORAGE) text += " (the default)";
    }
    return text + "; auto: TEXT where LZW would not be smaller or not fit";
  }();
  return help.c_str();
}

// The options: the fixed rows, then a value option per settable field.
std::vector<OptionSpec> pack_options() {
  std::vector<OptionSpec> rows = {
      {'o', 'o', "output", OptionValue::FILE, "OUT", "write the document to OUT (one FILE only); - is standard output"},
      {'c', 'c', "stdout", OptionValue::NONE, nullptr, "write the document to standard output (one FILE only)"},
      {'f', 'f', "force", OptionValue::NONE, nullptr,
       "overwrite documents that exist; write a document to a terminal"},
      {'n', 'n', "no-clobber", OptionValue::NONE, nullptr, "skip the inputs whose documents exist, silently"},
      {'k', 'k', "keep", OptionValue::NONE, nullptr, "keep the inputs (they are always kept)"},
      {OPTION_TEXT, '\0', "text", OptionValue::NONE, nullptr,
       "store the text as it is (storage TEXT), not LZW-compressed"},
      {OPTION_STORAGE, '\0', "storage", OptionValue::TEXT, "MODE", storage_help()},
      RECURSIVE_FILES_OPTION,
      FOLLOW_LINKS_OPTION,
      FILES_FROM_OPTION,
      NULL_OPTION,
      OUTPUT_DIR_OPTION,
      KEEP_EXTENSION_PACK_OPTION,
  };
  for (const OptionSpec& row : value_options(ValueOptions::PACK)) rows.push_back(row);
  OptionSpec jobs = {'j', 'j', "jobs", OptionValue::NUMBER, "N",
                     "convert up to N files at once; default: the CPUs available"};
  jobs.least = 1;
  jobs.most = MAX_JOBS;
  jobs.counts = "jobs";
  rows.push_back(jobs);
  rows.insert(rows.end(), {
      {'q', 'q', "quiet", OptionValue::NONE, nullptr, "print nothing but errors"},
      {'v', 'v', "verbose", OptionValue::NONE, nullptr, "print one line per file: sizes, storage, ratio"},
      {OPTION_NO_WARNINGS, '\0', "no-warnings", OptionValue::NONE, nullptr, "print no warnings"},
      {OPTION_JSON, '\0', "json", OptionValue::NONE, nullptr,
       "print a JSON record per input on standard output, a line each"},
  });
  return rows;
}
const std::vector<OptionSpec> PACK_OPTIONS = pack_options();

// Reads the options into `settings`; false with *status set on a usage
// error.
bool parse_options(const CommandLine& line, PackSettings* settings, int* status) {
  bool to_standard_output = false;
  for (const GivenOption& given : line.options) {
    const char* value = given.value.c_str();
    switch (given.row->id) {
      case 'o': settings->output = value; break;
      case 'c': to_standard_output = true; break;
      case 'f': settings->force = true; break;
      case 'n': settings->no_clobber = true; break;
      case 'q':
        settings->quiet = true;
        settings->warnings = false;
        break;
      case 'v': settings->verbose = true; break;
      case 'j': settings->jobs = number_value(given.value); break;
      case OPTION_NO_WARNINGS: settings->warnings = false; break;
      case OPTION_JSON: settings->json = true; break;
      case OPTION_TEXT: settings->storage = QTD_STORAGE_TEXT; break;
      case OPTION_STORAGE: {
        // A choice of the library's: a storage mode by its name, or auto.
        const int storage = qtd_storage_choice_find(value);
        if (storage == -2) {
          *status = usage_error(COMMAND, "--storage: '" + given.value + "' is not " + storage_choices(" or "));
          return false;
        }
        settings->storage = storage;
        break;
      }
      case OPTION_VALUE:
        if (!take_chosen_value(COMMAND, given, &settings->values, status)) return false;
        break;
      default: break;
    }
  }
  if (settings->force && settings->no_clobber) {
    *status = usage_error(COMMAND, "-f and -n contradict each other");
    return false;
  }
  if (to_standard_output) {
    if (settings->output != nullptr && !is_standard(settings->output)) {
      *status = usage_error(COMMAND, "-c and -o OUT name two outputs");
      return false;
    }
    settings->output = "-";
  }
  // SOURCE_DATE_EPOCH, as the library takes it for DATE where none is
  // chosen: refused before any file is read.
  settings->source_date_epoch = std::getenv("SOURCE_DATE_EPOCH");
  const std::vector<qtd_value> values = value_list(settings->values);
  qtd_pack_request request = QTD_PACK_REQUEST_INIT;
  request.values = values.data();
  request.value_count = values.size();
  request.source_date_epoch = settings->source_date_epoch;
  qtd_pack_fault fault;
  if (qtd_pack_check(&request, &fault, 1) != 0 && fault.part == QTD_PACK_EPOCH) {
    *status = usage_error(COMMAND, std::string("SOURCE_DATE_EPOCH: '") + settings->source_date_epoch +
                                       "' is not a time in seconds since 1970 that DATE can hold");
    return false;
  }
  return true;
}

int pack(const CommandLine& line) {
  PackSettings settings;
  int status = EXIT_OK;
  if (!parse_options(line, &settings, &status)) return status;
  settings.place = output_place(line);
  if (settings.output != nullptr && settings.place.directory != nullptr)
    return usage_error(COMMAND, std::string(is_standard(settings.output) ? "-c" : "-o") +
                                    " and --output-dir name two places");
  std::vector<Input> inputs;
  if (!take_inputs(PACK_COMMAND, line, TREE_REGULAR_FILES, &inputs, &status)) return status;
  // Standard input taken for want of a FILE goes to standard output.
  if (inputs.size() == 1 && inputs[0].path == "-" && line.operands.empty() && settings.output == nullptr)
    settings.output = "-";
  if (settings.output != nullptr && inputs.size() > 1)
    return usage_error(COMMAND, std::string(is_standard(settings.output) ? "-c" : "-o") + " takes one FILE only");
  if (settings.json && settings.output != nullptr && is_standard(settings.output))
    return usage_error(COMMAND, "--json and the document cannot both go to standard output");
  if (settings.output != nullptr && !settings.force && names_terminal(settings.output))
    return usage_error(COMMAND, display_output(is_standard(settings.output) ? "" : settings.output) +
                                    " is a terminal: no document is written there; -f forces it");
  std::vector<PackJob> jobs;
  std::vector<std::string> outputs;
  bool standard_input_taken = false;
  for (const Input& input : inputs) {
    PackJob job;
    job.input = input.path.c_str();
    job.source = &input;
    if (input.faulty()) {
      // A name that gave no file: said in its turn, with its record.
      if (input.fault_status == EXIT_OK) job.left_out = input.fault;
      job.refusal = input.path + ": " + input.fault;
      job.refusal_status = input.fault_status;
      outputs.emplace_back();
      jobs.push_back(std::move(job));
      continue;
    }
    if (is_standard(job.input)) {
      if (standard_input_taken) return usage_error(COMMAND, "standard input (-) is given twice");
      if (settings.output == nullptr) return usage_error(COMMAND, "standard input (-) needs -o OUT or -c");
      standard_input_taken = true;
    }
    if (settings.output != nullptr)
      job.output = is_standard(settings.output) ? "" : settings.output;
    else
      job.output = document_name_for(input, settings.place);
    outputs.push_back(job.output);
    jobs.push_back(std::move(job));
  }
  // Refusals that do not depend on the order in which the jobs run.
  std::vector<std::string> refusals(jobs.size());
  const JobFiles files = find_job_files(jobs, worker_count(settings, jobs.size()));
  refuse_outputs_on_inputs(jobs, files, &refusals);
  refuse_collisions(inputs, outputs, settings.place, document_name_for, &refusals);
  refuse_same_outputs(jobs, files, &refusals);
  for (size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].refusal.empty()) jobs[i].refusal = refusals[i];
  if (settings.place.directory != nullptr) {
    settings.out_dir = open_output_dir(settings.place.directory);
    if (settings.out_dir < 0) {
      report(settings.place.directory, open_failure("cannot create", errno));
      return EXIT_IO;
    }
  }
  settings.one_input = jobs.size() == 1;
  return std::max(status, run_batch(settings, &jobs));
}

}  // namespace

const Command PACK_COMMAND = {
    "pack",
    "[OPTION]... FILE...",
    "convert each text into a document",
    "Converts each text FILE into the document NAME.qtd beside it (its last\n"
    "extension replaced), with no stream file; - reads standard input.\n",
    PACK_OPTIONS,
    VALUE_RULE_NOTE,
    pack,
};
