// decompress_file: the stream file decoded into the destination as it is
// read, piece by piece, so that memory does not grow with its length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "file/file.h"
#include "lzw/lzw.h"
#include "ops/ops.h"

namespace {

// The stream file as the decoder's source: no further than the length it
// had when opened. A read that fails, or a file that turns out shorter
// inside one of its full IO_CHUNK_SIZE pieces, fails the source; a file
// that ends early in its last piece ends the stream there.
struct StreamFile {
  int descriptor;
  uint64_t length;
  uint64_t offset;
  bool failed_in_last_piece;
};

bool read_stream_file(void* context, uint8_t* data, size_t capacity, size_t* stored) {
  auto* file = static_cast<StreamFile*>(context);
  const uint64_t last_piece = file->length / IO_CHUNK_SIZE * IO_CHUNK_SIZE;
  const uint64_t left = file->length - file->offset;
  const size_t wanted = left < capacity ? static_cast<size_t>(left) : capacity;
  size_t got = 0;
  // Each round reads a byte at least, or stops.
  while (got < wanted) {
    const ssize_t n = read(file->descriptor, data + got, wanted - got);
    if (n < 0) {
      file->failed_in_last_piece = file->offset + got >= last_piece;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  file->offset += got;
  *stored = got;
  return got == wanted || file->offset >= last_piece;
}

}  // namespace

void decompress_file(const char* source_name, const char* destination_name) {
  std::printf("\n Uncompesss [%s] to [%s] \n", source_name, destination_name);
  // Read access is all the decoder needs; a read-only stream file is fine.
  // Only a regular file is read: O_NONBLOCK keeps the open of a FIFO from
  // waiting for a writer, and no byte is read from anything else.
  const int source = open(source_name, O_RDONLY | O_NONBLOCK);
  struct stat info;
  if (source < 0 || fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) fatal_stop("SOURCE DATA cannot be found", 0);
  const uint64_t length = static_cast<uint64_t>(info.st_size);
  std::printf("DEBUG: source length is %6" PRIu64 " ", length);
  // The whole file is taken, as far as END_CODE at least; a file that turns
  // out shorter is the stream cut short.
  std::printf("\nDEBUG:Total Read length = %6" PRIu64 " ", length);

  // A destination that is the stream file itself is refused; a failed
  // decode leaves the destination as it was.
  OutputFile output;
  if (same_file(source, destination_name) || !output_open(&output, destination_name, OUTPUT_USER_NAMED))
    fatal_stop("OUTFILE cannot open", 0);
  FILE* const destination = output.stream;
  StreamFile file = {source, length, 0, false};
  const LzwResult result =
      lzw_decode_source({read_stream_file, &file}, file_sink(destination), {trace_level, stdout});
  const bool flushed = std::fflush(destination) == 0;
  if (result.status != LZW_OK || !flushed) output_abandon(&output);
  switch (result.status) {
    case LZW_OK: break;
    case LZW_TRUNCATED: fatal_stop("SOURCE DATA truncated", result.detail);
    case LZW_CORRUPT: fatal_stop("SOURCE DATA corrupt", result.detail);
    case LZW_OVERFLOW: fatal_stop("DICTIONARY OVERFLOW", 0);
    case LZW_OUTPUT_ERROR: fatal_stop("OUTFILE cannot write", 0);
    case LZW_NO_MEMORY: fatal_stop("DICTIONARY MEMORY ERROR", 0);
    case LZW_INPUT_ERROR:
      fatal_stop(file.failed_in_last_piece ? "Source File Reading Error" : "Source File Reading error", 0);
  }
  if (!flushed) fatal_stop("OUTFILE cannot write", 0);
  if (trace_level != 0) std::printf("\nWROTE %6" PRIu64 " BYTES\n", result.output_size);
  close(source);
  if (!output_commit(&output)) fatal_stop("OUTFILE cannot write", 0);
}
