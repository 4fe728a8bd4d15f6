// decompress_file: the stream file decoded into the destination as it is
// read, piece by piece, so that memory does not grow with its length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "file/file.h"
#include "lzw/lzw.h"
#include "ops/file_sink.h"
#include "ops/ops.h"

namespace {

// The stream file as the decoder reads it, at any offset and from several
// threads: no further than the length it had when opened. A read that
// fails, or a file that turns out shorter inside one of its full
// IO_CHUNK_SIZE pieces, fails the read; a file that ends early in its last
// piece ends the stream there.
struct StreamFile {
  int descriptor;
  uint64_t length;
  ~StreamFile() {
    if (descriptor >= 0) close(descriptor);
  }
};

uint64_t last_piece_start(const StreamFile& file) { return file.length / IO_CHUNK_SIZE * IO_CHUNK_SIZE; }

bool read_stream_file(void* context, uint64_t offset, uint8_t* data, size_t size, size_t* stored) {
  const auto* file = static_cast<const StreamFile*>(context);
  const uint64_t left = offset < file->length ? file->length - offset : 0;
  const size_t wanted = left < size ? static_cast<size_t>(left) : size;
  size_t got = 0;
  // Each round reads a byte at least, or stops.
  while (got < wanted) {
    const ssize_t n = pread(file->descriptor, data + got, wanted - got, static_cast<off_t>(offset + got));
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  *stored = got;
  return got == wanted || offset + got >= last_piece_start(*file);
}

}  // namespace

int decompress_file(const RunContext& run, const char* source_name, const char* destination_name) {
  std::printf("\n Uncompesss [%s] to [%s] \n", source_name, destination_name);
  // Read access is all the decoder needs; a read-only stream file is fine.
  // Only a regular file is read: O_NONBLOCK keeps the open of a FIFO from
  // waiting for a writer, and no byte is read from anything else.
  StreamFile file = {open(source_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC), 0};
  struct stat info;
  if (file.descriptor < 0 || fstat(file.descriptor, &info) != 0 || !S_ISREG(info.st_mode))
    return report_stop("SOURCE DATA cannot be found", 0);
  const uint64_t length = static_cast<uint64_t>(info.st_size);
  std::printf("DEBUG: source length is %6" PRIu64 " ", length);
  // The whole file is taken, as far as END_CODE at least; a file that turns
  // out shorter is the stream cut short.
  std::printf("\nDEBUG:Total Read length = %6" PRIu64 " ", length);

  // A destination that is the stream file itself is refused; a failed
  // decode leaves the destination as it was. The text is no more readable
  // than the stream it comes from.
  OutputFile output;
  OutputOptions options;
  options.mode = input_mode(file.descriptor);
  if (same_file(file.descriptor, destination_name) || !output_open(&output, destination_name, options))
    return report_stop("OUTFILE cannot open", 0);
  FILE* const destination = output.stream;
  file.length = length;
  const LzwResult result = lzw_decode_parallel({read_stream_file, &file}, file_sink(destination),
                                               printed_trace(run.trace_level, stdout), lzw_available_threads());
  const bool flushed = std::fflush(destination) == 0;
  if (result.status != LZW_OK || !flushed) output_abandon(&output);
  switch (result.status) {
    case LZW_OK: break;
    case LZW_TRUNCATED: return report_stop("SOURCE DATA truncated", result.detail);
    case LZW_CORRUPT: return report_stop("SOURCE DATA corrupt", result.detail);
    case LZW_OVERFLOW: return report_stop("DICTIONARY OVERFLOW", 0);
    case LZW_OUTPUT_ERROR: return report_stop("OUTFILE cannot write", 0);
    case LZW_NO_MEMORY: return report_stop("DICTIONARY MEMORY ERROR", 0);
    case LZW_INPUT_ERROR:
      // The detail is where the read failed: in the last piece or before it.
      return report_stop(
          result.detail >= last_piece_start(file) ? "Source File Reading Error" : "Source File Reading error", 0);
  }
  if (!flushed) return report_stop("OUTFILE cannot write", 0);
  if (run.trace_level != 0) std::printf("\nWROTE %6" PRIu64 " BYTES\n", result.output_size);
  if (!output_commit(&output)) {
    report_lost(output.lost, destination_name, errno);
    return report_stop("OUTFILE cannot write", 0);
  }
  return 0;
}
