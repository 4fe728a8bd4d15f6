// write_document: wraps a payload file into a converted document.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "file/file.h"
#include "ops/file_sink.h"
#include "ops/output_ahead.h"
#include "ops/ops.h"

namespace {

int fail_and_discard(const char* message, FILE* source, OutputFile* destination) {
  std::printf("%s", message);
  std::fclose(source);
  output_abandon(destination);
  return -1;
}

bool read_from_file(void* file, uint8_t* data, size_t size) {
  return std::fread(data, 1, size, static_cast<FILE*>(file)) == size;
}

bool write_at_descriptor(void* context, uint64_t offset, const uint8_t* data, size_t size) {
  return write_all_at(*static_cast<const int*>(context), offset, data, size);
}

void discard_ahead(OutputAhead* ahead) {
  if (ahead != nullptr) output_abandon(&ahead->output);
}

// Reads `fd` from its start to its end, counting at most one byte past the
// largest payload, then puts it back at its start.
bool measure_by_reading(int fd, uint64_t* length) {
  uint8_t block[1 << 16];
  *length = 0;
  for (off_t at = 0; *length <= MAX_PAYLOAD_SIZE;) {
    const ssize_t got = pread(fd, block, sizeof block, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    *length += static_cast<uint64_t>(got);
    at += got;
  }
  return lseek(fd, 0, SEEK_SET) == 0;
}

// Copies `from` to its end into `to`, at most one byte past the largest
// payload, then puts `to` back at its start.
bool copy_bounded(int from, int to, uint64_t* length) {
  uint8_t block[1 << 16];
  *length = 0;
  while (*length <= MAX_PAYLOAD_SIZE) {
    const ssize_t got = read(from, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = write(to, block + put, static_cast<size_t>(got - put));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        if (wrote == 0) errno = EIO;
        return false;
      }
      put += wrote;
    }
    *length += static_cast<uint64_t>(got);
  }
  return lseek(to, 0, SEEK_SET) == 0;
}

}  // namespace

bool open_output_ahead(OutputAhead* document, const char* name) {
  document->layout = {MODE_LZW, 0};
  document->failed = false;
  document->staging.reset(new (std::nothrow) uint8_t[GATHER_BYTES]);
  return output_open_temporary(&document->output, name);
}

void place_ahead(OutputAhead* document, const uint8_t* data, size_t size) {
  if (document->failed) return;
  int fd = fileno(document->output.stream);
  document->failed =
      !place_payload_gathered(&document->layout, data, size, document->staging.get(), {write_at_descriptor, &fd});
}

int write_document(const RunContext& run, const char* source_name, const char* destination_name, StorageMode mode) {
  return write_document_ahead(run, {source_name}, destination_name, mode, nullptr);
}

int write_document_ahead(const RunContext& run, const PayloadFile& payload, const char* destination_name,
                         StorageMode mode, OutputAhead* ahead) {
  const char* const source_name = payload.name;
  const uint64_t payload_size = run.payload_size;
  const uint64_t unpacked_size = run.unpacked_size;
  std::printf("\nConvert LZW Data [%s] to Quintar Document [%s]", source_name, destination_name);
  FILE* source = payload.payload < 0 ? open_input_file(source_name) : fdopen(payload.payload, "rb");
  if (source == nullptr) {
    if (payload.payload >= 0) close(payload.payload);
    std::printf("\n Source Open Fail..");
    discard_ahead(ahead);
    return -1;
  }
  const long measured = file_length(source);
  std::printf("\nREAD %6" PRIu64 " BYTES", static_cast<uint64_t>(measured < 0 ? 0 : measured));

  const uint64_t full_chunks = chunk_count(payload_size) - 1;
  if (payload_size > MAX_PAYLOAD_SIZE) {
    // NumberOfFields and the chunk ids would wrap: the document would be unreadable.
    std::printf("\n Source Too Large..");
    std::fclose(source);
    discard_ahead(ahead);
    return -1;
  }
  // The document never replaces its own source.
  OutputFile output;
  OutputOptions options;
  options.mode = run.output_mode;
  if (same_file(fileno(source), destination_name) ||
      (ahead == nullptr && !output_open(&output, destination_name, options))) {
    std::printf("\n Destination Open Fail..");
    std::fclose(source);
    discard_ahead(ahead);
    return -1;
  }
  OutputFile* const destination = ahead != nullptr ? &ahead->output : &output;

  std::printf("\n64K FieldData = [%" PRIu32 "..%" PRIu64 "]", METADATA_FIELD_COUNT, full_chunks + METADATA_FIELD_COUNT);
  if (full_chunks > 1)
    std::printf("ERROR : Data Too Large to contain in one record!!\nWill be corrupt data.");

  if (ahead != nullptr) {
    // The payload is in place already; what is left depends on its size.
    int fd = fileno(ahead->output.stream);
    if (ahead->failed || ahead->layout.placed != payload_size ||
        !finish_placed_payload(ahead->layout, unpacked_size, nullptr, {write_at_descriptor, &fd}))
      return fail_and_discard("\n Destination Write Fail..", source, destination);
  } else {
    const DocumentWrite result = write_converted_document(payload_size, unpacked_size, mode, nullptr,
                                                          {read_from_file, source}, file_sink(output.stream));
    if (result == DOCUMENT_SOURCE_FAILED) return fail_and_discard("\n Source Read Fail..", source, destination);
    if (result == DOCUMENT_SINK_FAILED || std::fflush(output.stream) != 0)
      return fail_and_discard("\n Destination Write Fail..", source, destination);
  }

  std::printf("\nWRITE %6" PRIu64 " BYTES", document_size(payload_size));
  std::fclose(source);
  if (!output_commit(destination)) {
    report_lost(destination->lost, destination_name, errno);
    std::printf("\n Destination Write Fail..");
    return -1;
  }
  return 0;
}

int wrap_text(RunContext* run, const char* input, const char* output) {
  FILE* source = open_input_file(input);
  if (source == nullptr) {
    std::printf("ERROR : Source Open Error!");
    return 1;
  }
  run->output_mode = input_mode(fileno(source));
  // A regular file with a length is read from where it lies; anything else
  // (a pipe, a file that tells no length such as /proc/cpuinfo) is read
  // whole into a scratch file, so that the length written is the length
  // stored. A file that is the output itself is left to the document step
  // to refuse.
  struct stat info;
  const bool lies_still = fstat(fileno(source), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
  int payload = -1;
  uint64_t length = 0;
  if (lies_still || same_file(fileno(source), output)) {
    payload = dup(fileno(source));
    if (payload >= 0 && !measure_by_reading(payload, &length)) {
      close(payload);
      payload = -1;
    }
  } else {
    payload = open_scratch_file();
    if (payload < 0) {
      std::fprintf(stderr, "qtdpack: cannot make a scratch file under TMPDIR: %s\n", std::strerror(errno));
      std::fclose(source);
      return 1;
    }
    if (!copy_bounded(fileno(source), payload, &length)) {
      close(payload);
      payload = -1;
    }
  }
  const int error = errno;
  std::fclose(source);
  if (payload < 0) {
    std::printf("ERROR : Source Read Error!");
    std::fprintf(stderr, "qtdpack: %s: cannot read: %s\n", input, std::strerror(error));
    return 1;
  }
  run->payload_size = length;
  run->unpacked_size = length;
  return write_document_ahead(*run, {input, payload}, output, MODE_TEXT, nullptr);
}
