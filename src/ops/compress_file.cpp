// compress_file: the text file through the in-memory encoder into the
// stream file, written in pieces with a line for each.
#include <cinttypes>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "file/file.h"
#include "lzw/lzw.h"
#include "ops/ops.h"

namespace {

constexpr size_t READ_BLOCK_SIZE = 1 << 18;

// The stream file while the coder goes on: the whole pieces written so
// far, and the first piece that could not be written, after which no more
// is. The console lines of the pieces are printed once the coding is done,
// in the order they always had.
struct PieceWriter {
  FILE* file;
  uint64_t pieces;
  bool failed;
  unsigned failed_rv;  // what fwrite returned for that piece
};

// Writes the settled whole pieces of the stream and drops them from memory,
// so the stream is never held whole.
void write_settled_pieces(LzwEncoder* encoder, PieceWriter* writer) {
  const size_t settled = lzw_encoder_settled(encoder);
  size_t length = 0;
  const uint8_t* stream = lzw_encoder_stream(encoder, &length);
  size_t at = 0;
  while (!writer->failed && settled - at >= IO_CHUNK_SIZE) {
    const auto rv = static_cast<unsigned>(std::fwrite(stream + at, IO_CHUNK_SIZE, 1, writer->file));
    if (rv != 1) {
      writer->failed = true;
      writer->failed_rv = rv;
      break;
    }
    ++writer->pieces;
    at += IO_CHUNK_SIZE;
  }
  if (at != 0) lzw_encoder_drop_front(encoder, at);
}

// A stream that has grown past the largest payload a document holds stops
// the run before the stream file is complete, whatever the source's
// length: memory stays within a block's codes.
void stop_if_too_large(const LzwEncoder* encoder, const PieceWriter& writer, OutputFile* destination) {
  size_t length = 0;
  lzw_encoder_stream(encoder, &length);
  if (writer.pieces * IO_CHUNK_SIZE + length <= MAX_PAYLOAD_SIZE) return;
  output_abandon(destination);
  fatal_stop("SOURCE too large for a document", 0);
}

}  // namespace

int compress_file(const char* source_name, const char* destination_name) {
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

  PieceWriter writer = {destination, 0, false, 0};
  const std::unique_ptr<uint8_t[]> block(new uint8_t[READ_BLOCK_SIZE]);
  uint64_t consumed = 0;
  for (;;) {
    const size_t got = std::fread(block.get(), 1, READ_BLOCK_SIZE, source);
    if (!lzw_encoder_update(encoder, block.get(), got)) fatal_stop("DESTINATION memory cannot be allocated", 0);
    stop_if_too_large(encoder, writer, &output);
    write_settled_pieces(encoder, &writer);
    consumed += got;
    if (got < READ_BLOCK_SIZE) break;
  }
  if (std::ferror(source)) fatal_stop("SOURCE read error", 0);
  if (!lzw_encoder_finish(encoder)) fatal_stop("DESTINATION memory cannot be allocated", 0);
  stop_if_too_large(encoder, writer, &output);
  unpacked_size = consumed;

  for (uint64_t i = 0; i < writer.pieces; ++i) std::printf("#%" PRIu64 " rv = 1 \n", i);
  if (writer.failed) {
    std::printf("#%" PRIu64 " rv = %u \n", writer.pieces, writer.failed_rv);
    output_abandon(&output);
    fatal_stop("Cannot write dest file", writer.pieces);
  }
  size_t length = 0;
  const uint8_t* stream = lzw_encoder_stream(encoder, &length);
  const size_t full_pieces = length / IO_CHUNK_SIZE;
  for (size_t i = 0; i <= full_pieces; ++i) {
    const size_t size = i < full_pieces ? IO_CHUNK_SIZE : length % IO_CHUNK_SIZE;
    const unsigned written = static_cast<unsigned>(std::fwrite(stream + i * IO_CHUNK_SIZE, size, 1, destination));
    const uint64_t number = writer.pieces + i;
    std::printf("#%" PRIu64 " rv = %u \n", number, written);
    const bool failed = (size != 0 && written != 1) || (i == full_pieces && std::fflush(destination) != 0);
    if (failed) {
      output_abandon(&output);
      fatal_stop("Cannot write dest file", number);
    }
  }
  payload_size = writer.pieces * IO_CHUNK_SIZE + length;
  if (trace_level != 0) std::printf("\nWROTE %6" PRIu64 " BYTES\n", payload_size);
  lzw_encoder_destroy(encoder);

  // The document is made from this very stream, read back through a
  // descriptor of the file this run wrote, whatever other runs do to the
  // name meanwhile.
  const int kept = dup(fileno(destination));
  if (kept < 0 || !output_commit(&output)) fatal_stop("Cannot write dest file", writer.pieces + full_pieces);
  std::fclose(source);
  return kept;
}
