// compress_file: the text file through the in-memory encoder into the
// stream file, written in pieces with a line for each.
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "file/file.h"
#include "lzw/lzw.h"
#include "ops/ops.h"

namespace {

constexpr size_t READ_BLOCK_SIZE = 1 << 16;

// A stream that has grown past the largest payload a document holds stops
// the run before the stream file is written, whatever the source's length:
// memory stays within that limit and a block.
void stop_if_too_large(const LzwEncoder* encoder, OutputFile* destination) {
  size_t length = 0;
  lzw_encoder_stream(encoder, &length);
  if (length <= MAX_PAYLOAD_SIZE) return;
  output_abandon(destination);
  fatal_stop("SOURCE too large for a document", 0);
}

}  // namespace

void compress_file(const char* source_name, const char* destination_name, std::vector<uint8_t>* stream_kept) {
  LzwEncoder* encoder = lzw_encoder_create({trace_level, stdout});
  if (encoder == nullptr) fatal_stop("MEMORY ERROR", FIRST_FREE_CODE);
  std::printf("\nCompesss [%s] to [%s] \n", source_name, destination_name);

  FILE* source = open_input_file(source_name);
  if (source == nullptr) fatal_stop("SOURCE open error", 0);
  const long measured = file_length(source);
  unpacked_size = static_cast<uint64_t>(measured < 0 ? 0 : measured);
  if (trace_level != 0) std::printf("READ %6" PRIu64 " BYTES\n", unpacked_size);

  // The stream file is never the source; whatever else lies at its fixed
  // name (a link, a FIFO) is replaced, never followed.
  OutputFile output;
  if (same_file(fileno(source), destination_name) || !output_open(&output, destination_name, OUTPUT_FIXED_NAME))
    fatal_stop("Cannot open dest file", 0);
  FILE* const destination = output.stream;

  const std::unique_ptr<uint8_t[]> block(new uint8_t[READ_BLOCK_SIZE]);
  uint64_t consumed = 0;
  for (;;) {
    const size_t got = std::fread(block.get(), 1, READ_BLOCK_SIZE, source);
    if (!lzw_encoder_update(encoder, block.get(), got)) fatal_stop("DESTINATION memory cannot be allocated", 0);
    stop_if_too_large(encoder, &output);
    consumed += got;
    if (got < READ_BLOCK_SIZE) break;
  }
  if (std::ferror(source)) fatal_stop("SOURCE read error", 0);
  if (!lzw_encoder_finish(encoder)) fatal_stop("DESTINATION memory cannot be allocated", 0);
  stop_if_too_large(encoder, &output);
  unpacked_size = consumed;

  size_t length = 0;
  const uint8_t* stream = lzw_encoder_stream(encoder, &length);
  const size_t full_pieces = length / IO_CHUNK_SIZE;
  for (size_t i = 0; i <= full_pieces; ++i) {
    const size_t size = i < full_pieces ? IO_CHUNK_SIZE : length % IO_CHUNK_SIZE;
    const unsigned written = static_cast<unsigned>(std::fwrite(stream + i * IO_CHUNK_SIZE, size, 1, destination));
    std::printf("#%" PRIu64 " rv = %u \n", static_cast<uint64_t>(i), written);
    const bool failed = (size != 0 && written != 1) || (i == full_pieces && std::fflush(destination) != 0);
    if (failed) {
      output_abandon(&output);
      fatal_stop("Cannot write dest file", i);
    }
  }
  payload_size = length;
  if (trace_level != 0) std::printf("\nWROTE %6" PRIu64 " BYTES\n", payload_size);

  // The document is made from this very stream, whatever other runs do to
  // the stream file meanwhile.
  stream_kept->assign(stream, stream + length);
  lzw_encoder_destroy(encoder);
  if (!output_commit(&output)) fatal_stop("Cannot write dest file", full_pieces);
  std::fclose(source);
}
