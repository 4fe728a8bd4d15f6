// decompress_file: the stream file loaded piece by piece, decoded into the
// destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "file/file.h"
#include "lzw/lzw.h"
#include "ops/ops.h"

void decompress_file(const char* source_name, const char* destination_name) {
  std::printf("\n Uncompesss [%s] to [%s] \n", source_name, destination_name);
  // Read access is all the decoder needs; a read-only stream file is fine.
  const int source = open(source_name, O_RDONLY);
  struct stat info;
  if (source < 0 || fstat(source, &info) != 0 || S_ISDIR(info.st_mode)) fatal_stop("SOURCE DATA cannot be found", 0);
  const size_t length = static_cast<size_t>(info.st_size);
  std::printf("DEBUG: source length is %6lu ", static_cast<unsigned long>(length));

  // The whole stream file is held, whatever its length.
  auto* buffer = static_cast<uint8_t*>(std::calloc(length + LZW_READ_PADDING, 1));
  if (buffer == nullptr) fatal_stop("SOURCE memory cannot allocated", 0);
  const size_t full_pieces = length / IO_CHUNK_SIZE;
  uint64_t total = 0;
  for (size_t i = 0; i < full_pieces; ++i) {
    if (read(source, buffer + i * IO_CHUNK_SIZE, IO_CHUNK_SIZE) != static_cast<ssize_t>(IO_CHUNK_SIZE))
      fatal_stop("Source File Reading error", 0);
    total += IO_CHUNK_SIZE;
  }
  const size_t rest = length % IO_CHUNK_SIZE;
  const ssize_t got = read(source, buffer + full_pieces * IO_CHUNK_SIZE, rest);
  if (got < 0) fatal_stop("Source File Reading Error", 0);
  if (static_cast<size_t>(got) == rest) total += rest;
  // A short last piece is taken as the end of the data.
  const size_t loaded = full_pieces * IO_CHUNK_SIZE + static_cast<size_t>(got);
  std::printf("\nDEBUG:Total Read length = %6lu ", static_cast<unsigned long>(total));

  // A destination that is the stream file itself is refused; a failed
  // decode leaves the destination as it was.
  OutputFile output;
  if (same_file(source, destination_name) || !output_open(&output, destination_name, OUTPUT_USER_NAMED))
    fatal_stop("OUTFILE cannot open", 0);
  FILE* const destination = output.stream;
  const LzwResult result = lzw_decode_padded(buffer, loaded, file_sink(destination), {trace_level, stdout});
  const bool flushed = std::fflush(destination) == 0;
  if (result.status != LZW_OK || !flushed) output_abandon(&output);
  switch (result.status) {
    case LZW_OK: break;
    case LZW_TRUNCATED: fatal_stop("SOURCE DATA truncated", static_cast<int>(result.detail));
    case LZW_CORRUPT: fatal_stop("SOURCE DATA corrupt", static_cast<int>(result.detail));
    case LZW_OVERFLOW: fatal_stop("DICTIONARY OVERFLOW", 0);
    case LZW_OUTPUT_ERROR: fatal_stop("OUTFILE cannot write", 0);
    case LZW_NO_MEMORY: fatal_stop("DICTIONARY MEMORY ERROR", 0);
  }
  if (!flushed) fatal_stop("OUTFILE cannot write", 0);
  if (trace_level != 0) std::printf("\nWROTE %6lu BYTES\n", static_cast<unsigned long>(result.output_size));
  close(source);
  if (!output_commit(&output)) fatal_stop("OUTFILE cannot write", 0);
  std::free(buffer);
}
