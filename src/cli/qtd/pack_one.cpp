// qtd pack: one input converted whole, its document written through the
// library's request, beside it, under the output directory or to -o.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cli/documents.h"
#include "cli/qtd/pack.h"
#include "cli/qtd/qtd_commands.h"
#include "cli/qtd/records.h"
#include "cli/sha256.h"
#include "file/file.h"

namespace {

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

struct ReadContext {
  int fd;
  bool ended;  // the end was met: not asked for again
  int error;
  std::atomic<uint64_t>* bytes_read;  // of the whole batch, for its progress
  uint64_t* input_size;               // of this input
  Sha256* text_hash;                  // with records: of the text as it is read; else null
};

ptrdiff_t read_input(void* context, void* buffer, size_t capacity) {
  auto* input = static_cast<ReadContext*>(context);
  if (input->ended) return 0;
  // Straight into the coder's buffer, with no stdio stream (whose list of
  // streams is one lock for every thread of a batch).
  ssize_t read_now;
  while ((read_now = read(input->fd, buffer, capacity)) < 0 && errno == EINTR) {
  }
  if (read_now < 0) {
    input->error = errno;
    return -1;
  }
  const auto got = static_cast<size_t>(read_now);
  input->ended = got == 0;
  *input->bytes_read += got;
  *input->input_size += got;
  // On the library's reading thread where it reads ahead: one read at a
  // time, in order.
  if (input->text_hash != nullptr) input->text_hash->update(buffer, got);
  return static_cast<ptrdiff_t>(got);
}

// An output that exists, under -n skipped silently, what lies there
// looked at for its record in the directory `dir`.
bool exists_already(const PackSettings& settings, PackJob* job, int dir) {
  if (!settings.no_clobber) {
    add_message(job, EXIT_MALFORMED, job->output + ": exists already; -f overwrites it");
    return false;
  }
  job->skipped = true;
  if (settings.records != nullptr) job->existing = existing_output(dir, dir == AT_FDCWD ? job->output.c_str() : base_name(job->output).c_str());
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
  // -f replaces by rename whatever the old file's bits, as mv does.
  options.replace_any = settings.force;
  // A name the user typed after -o is taken as it is; one derived from the
  // input is made in its directory, never followed.
  const bool opened = out_dir < 0 ? destination_open(destination, name, options)
                                  : destination_open_at(destination, out_dir, base_name(job->output).c_str(), options);
  if (!opened) {
    if (errno == EEXIST) return exists_already(settings, job, out_dir < 0 ? AT_FDCWD : out_dir);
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
bool close_destination(const PackSettings& settings, PackJob* job, int out_dir, Destination* destination,
                       bool written, int error) {
  errno = 0;
  if (written && destination_commit(destination)) return true;
  if (written) error = errno;
  destination_abandon(destination);
  const bool named = !job->output.empty();
  if (error == EEXIST && named) return exists_already(settings, job, out_dir < 0 ? AT_FDCWD : out_dir);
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

// With records: the digests of the text and of the document as written, before
// the commit. A file is written at offsets in no fixed order: it is read
// back once complete. Null where it cannot be read back.
void add_digests(PackJob* job, const Sha256& text_hash, const Sink& sink, size_t size) {
  job->text_sha256 = text_hash.hex();
  if (sink.fd < 0) job->document_sha256 = sha256_hex(sink.bytes.data(), sink.bytes.size());
  else if (!sha256_of_file(sink.fd, size, &job->document_sha256)) job->document_sha256.clear();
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
  return exists_already(settings, job, out_dir);
}

// Opens the job's input: standard input, a name given, or a file of a tree
// reached from its root without following links.
// *info: what fstat says of it (*known false where it could not say).
int open_job_input(PackJob* job, PlaceCache* places, struct stat* info, bool* known) {
  if (is_standard(job->input)) {
    *known = fstat(STDIN_FILENO, info) == 0;
    return STDIN_FILENO;
  }
  const int fd = places->open_input(*job->source, O_RDONLY, info);
  *known = fd >= 0;
  if (fd >= 0 && S_ISDIR(info->st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

// An input's descriptor, closed on every way out; standard input stays open.
struct InputDescriptor {
  int fd;
  explicit InputDescriptor(int descriptor) : fd(descriptor) {}
  InputDescriptor(const InputDescriptor&) = delete;
  InputDescriptor& operator=(const InputDescriptor&) = delete;
  ~InputDescriptor() {
    if (fd > STDIN_FILENO) close(fd);
  }
};

}  // namespace

void add_message(PackJob* job, int status, const std::string& line) {
  if (status > EXIT_OK && job->error.empty()) job->error = line;
  job->status = std::max(job->status, status);
  job->messages += "qtd: " + displayable(line.c_str()) + "\n";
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
  if (settings.output == nullptr && !job->output.empty()) {
    out_dir = places->output_directory(*job->source, settings.out_dir);
    if (out_dir < 0) {
      job->short_of_resources = resource_error(errno);
      return add_message(job, EXIT_IO, job->output + ": " + open_failure("cannot create", errno));
    }
    if (!output_free(settings, job, out_dir)) return;
  } else if (!settings.force && !job->output.empty() && exists_as_file(job->output)) {
    exists_already(settings, job, AT_FDCWD);
    return;
  }

  errno = 0;
  const bool standard = is_standard(job->input);
  struct stat file_info;
  bool known = false;
  const InputDescriptor input_file{open_job_input(job, places, &file_info, &known)};
  if (input_file.fd < 0) {
    const int error = errno != 0 ? errno : EISDIR;
    job->short_of_resources = resource_error(error);
    return add_message(job, EXIT_IO, input + ": " + open_failure("cannot read", error));
  }
  job->mode = known ? input_mode(file_info) : -1;
  job->group = known ? input_group(file_info) : -1;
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
  Sha256 text_hash;
  ReadContext context = {input_file.fd, false, 0, bytes_read, &job->input_size, settings.records != nullptr ? &text_hash : nullptr};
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
  if (written && settings.records != nullptr) add_digests(job, text_hash, sink, QTD_DOCUMENT_SIZE(info.payload_size));
  if (!close_destination(settings, job, out_dir, &destination, written, sink.error)) return;
  packed(settings, job, input, info, QTD_DOCUMENT_SIZE(info.payload_size));
}

