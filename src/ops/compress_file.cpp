// compress_file and compress_to_document: the text file through the encoder
// into the stream file, written in pieces with a line for each, and on into
// the document.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <new>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "file/file.h"
#include "lzw/lzw.h"
#include "ops/document_ahead.h"
#include "ops/ops.h"

namespace {

constexpr size_t READ_BLOCK_SIZE = 1 << 18;
// The stream goes to the writer once this much has settled: each hand-over
// may wake the writer, which costs more than the copy.
constexpr size_t HAND_OVER_SIZE = size_t{1} << 20;
// The most stream bytes handed to the writer and not yet written: memory
// stays bounded when the files are slower than the coder.
constexpr size_t MAX_QUEUED_BYTES = size_t{4} << 20;

// The stream's settled bytes on their way to the files: the stream file's
// whole pieces and, when there is one, the document written ahead. Where
// the process may use more than one CPU they are written on a thread of
// their own while the coder goes on; otherwise at once. The console lines
// of the pieces are printed once the coding is done, in the order they
// always had.
struct StreamWriter {
  FILE* file = nullptr;
  DocumentAhead* document = nullptr;
  // Written by the writer alone until it has been joined.
  uint64_t pieces = 0;    // whole pieces written
  bool failed = false;    // the first piece that could not be written ends the writing
  unsigned failed_rv = 0;  // what fwrite returned for that piece
  std::vector<uint8_t> carry;  // bytes after the last whole piece; room made before the writer starts
  // The hand-over between the coder and the writer thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> queue;  // in order
  std::vector<std::vector<uint8_t>> spare;  // emptied blocks, for reuse
  size_t queued = 0;
  bool closing = false;
  std::thread thread;
  // The coder's own count of the bytes it handed over.
  uint64_t handed = 0;
};

void write_piece(StreamWriter* writer, const uint8_t* piece) {
  if (writer->failed) return;
  const auto rv = static_cast<unsigned>(std::fwrite(piece, IO_CHUNK_SIZE, 1, writer->file));
  if (rv == 1) {
    ++writer->pieces;
  } else {
    writer->failed = true;
    writer->failed_rv = rv;
  }
}

void write_bytes(StreamWriter* writer, const uint8_t* data, size_t size) {
  if (writer->document != nullptr) place_ahead(writer->document, data, size);
  std::vector<uint8_t>& carry = writer->carry;
  if (!carry.empty()) {
    const size_t take = std::min(size, IO_CHUNK_SIZE - carry.size());
    carry.insert(carry.end(), data, data + take);
    data += take;
    size -= take;
    if (carry.size() < IO_CHUNK_SIZE) return;
    write_piece(writer, carry.data());
    carry.clear();
  }
  for (; size >= IO_CHUNK_SIZE; data += IO_CHUNK_SIZE, size -= IO_CHUNK_SIZE) write_piece(writer, data);
  carry.assign(data, data + size);
}

void run_writer(StreamWriter* writer) {
  std::unique_lock<std::mutex> lock(writer->mutex);
  for (;;) {
    writer->changed.wait(lock, [writer] { return !writer->queue.empty() || writer->closing; });
    if (writer->queue.empty()) return;
    std::vector<uint8_t> block = std::move(writer->queue.front());
    writer->queue.erase(writer->queue.begin());
    lock.unlock();
    write_bytes(writer, block.data(), block.size());
    lock.lock();
    writer->queued -= block.size();
    block.clear();
    try {
      writer->spare.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
      // Not kept for reuse; the writing goes on.
    }
    writer->changed.notify_all();
  }
}

// Waits until everything handed over is written; the writer's counts are
// then the coder's to read.
void close_writer(StreamWriter* writer) {
  if (!writer->thread.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(writer->mutex);
    writer->closing = true;
  }
  writer->changed.notify_all();
  writer->thread.join();
}

[[noreturn]] void stop(StreamWriter* writer, const char* message, uint64_t number) {
  close_writer(writer);
  fatal_stop(message, number);
}

void hand_over(StreamWriter* writer, const uint8_t* data, size_t size) {
  writer->handed += size;
  if (!writer->thread.joinable()) {
    write_bytes(writer, data, size);
    return;
  }
  std::unique_lock<std::mutex> lock(writer->mutex);
  writer->changed.wait(lock, [writer] { return writer->queued < MAX_QUEUED_BYTES; });
  std::vector<uint8_t> block;
  if (!writer->spare.empty()) {
    block = std::move(writer->spare.back());
    writer->spare.pop_back();
  }
  try {
    block.assign(data, data + size);
    writer->queue.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    lock.unlock();
    stop(writer, "DESTINATION memory cannot be allocated", 0);
  }
  writer->queued += size;
  writer->changed.notify_all();
}

// Hands over the settled bytes of the stream, once there are enough, and
// drops them from memory, so the stream is never held whole.
void hand_over_settled(LzwEncoder* encoder, StreamWriter* writer) {
  const size_t settled = lzw_encoder_settled(encoder);
  if (settled < HAND_OVER_SIZE) return;
  size_t length = 0;
  const uint8_t* stream = lzw_encoder_stream(encoder, &length);
  hand_over(writer, stream, settled);
  lzw_encoder_drop_front(encoder, settled);
}

// The source read ahead in blocks on a thread of its own (where there is
// more than one CPU), so that the coder never waits for a copy. Reads the
// descriptor directly: no stdio lock is held while a read blocks, so an
// early stop never waits for a source that does not end.
constexpr size_t READ_AHEAD_BLOCKS = 4;

struct BlockReader {
  int fd = -1;
  std::unique_ptr<uint8_t[]> blocks[READ_AHEAD_BLOCKS];
  size_t sizes[READ_AHEAD_BLOCKS] = {};
  uint64_t filled = 0;    // blocks read so far
  uint64_t taken = 0;     // blocks the coder is done with
  bool ended = false;     // the last block is read: it is short
  bool failed = false;    // a read failed; the last block ends there
  bool handed = false;    // the coder holds a block
  bool at_end = false;    // the coder has had the last block
  uint64_t consumed = 0;  // bytes handed to the coder
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;
};

// Reads a whole block, or less at the end of the source or on an error.
size_t read_block(BlockReader* reader, uint8_t* block) {
  size_t got = 0;
  while (got < READ_BLOCK_SIZE) {
    const ssize_t n = read(reader->fd, block + got, READ_BLOCK_SIZE - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) reader->failed = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

void run_reader(BlockReader* reader) {
  std::unique_lock<std::mutex> lock(reader->mutex);
  while (!reader->ended) {
    reader->changed.wait(lock, [reader] { return reader->filled - reader->taken < READ_AHEAD_BLOCKS; });
    const size_t slot = reader->filled % READ_AHEAD_BLOCKS;
    lock.unlock();
    const size_t got = read_block(reader, reader->blocks[slot].get());
    lock.lock();
    reader->sizes[slot] = got;
    reader->ended = got < READ_BLOCK_SIZE;
    ++reader->filled;
    reader->changed.notify_all();
  }
}

// Without a thread (one CPU, or none to be had) the coder reads each block
// itself.
void start_reader(BlockReader* reader, bool threaded) {
  if (!threaded) return;
  try {
    reader->thread = std::thread(run_reader, reader);
  } catch (const std::system_error&) {
  }
}

// The next block for the coder (size 0 at the end), the previous one given
// back. False after a read error, once the bytes before it have been had.
bool next_text(BlockReader* reader, const uint8_t** data, size_t* size) {
  *size = 0;
  const bool threaded = reader->thread.joinable();
  if (reader->handed && threaded) {
    {
      const std::lock_guard<std::mutex> lock(reader->mutex);
      ++reader->taken;
    }
    reader->changed.notify_all();
  }
  reader->handed = false;
  if (!reader->at_end) {
    size_t slot = 0;
    if (threaded) {
      std::unique_lock<std::mutex> lock(reader->mutex);
      reader->changed.wait(lock, [reader] { return reader->filled > reader->taken; });
      slot = reader->taken % READ_AHEAD_BLOCKS;
      *size = reader->sizes[slot];
    } else {
      *size = read_block(reader, reader->blocks[0].get());
    }
    *data = reader->blocks[slot].get();
    reader->handed = true;
    reader->at_end = *size < READ_BLOCK_SIZE;
    reader->consumed += *size;
  }
  // The bytes before a read error are coded, then the error stops it.
  return *size != 0 || !reader->failed;
}

// After the last block: the reader has ended by itself.
void close_reader(BlockReader* reader) {
  if (reader->thread.joinable()) reader->thread.join();
}

// A stream that has grown past the largest payload a document holds stops
// the run before the stream file is complete, whatever the source's
// length: memory stays within a block's codes.
void stop_if_too_large(const LzwEncoder* encoder, StreamWriter* writer, OutputFile* destination) {
  size_t length = 0;
  lzw_encoder_stream(encoder, &length);
  if (writer->handed + length <= MAX_PAYLOAD_SIZE) return;
  close_writer(writer);
  output_abandon(destination);
  fatal_stop("SOURCE too large for a document", 0);
}

}  // namespace

int compress_file(const char* source_name, const char* destination_name, DocumentAhead* document) {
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
  // stdio may have read ahead while measuring: the descriptor is put back
  // at the start too (a pipe has not been read at all).
  if (measured >= 0) lseek(fileno(source), 0, SEEK_SET);
  // Everything the threads use is made before they start, so that no
  // failure leaves one running while the stack unwinds.
  StreamWriter writer;
  writer.file = destination;
  writer.document = document;
  BlockReader reader;
  reader.fd = fileno(source);
  try {
    writer.carry.reserve(IO_CHUNK_SIZE);
    for (auto& block : reader.blocks) block.reset(new uint8_t[READ_BLOCK_SIZE]);
  } catch (const std::bad_alloc&) {
    fatal_stop("DESTINATION memory cannot be allocated", 0);
  }
  const bool threaded = lzw_available_threads() > 1;
  if (threaded) {
    try {
      writer.thread = std::thread(run_writer, &writer);
    } catch (const std::system_error&) {
      // Written at once, on this thread.
    }
  }
  start_reader(&reader, threaded);
  for (;;) {
    const uint8_t* block = nullptr;
    size_t got = 0;
    if (!next_text(&reader, &block, &got)) stop(&writer, "SOURCE read error", 0);
    if (got == 0) break;
    if (!lzw_encoder_update(encoder, block, got)) stop(&writer, "DESTINATION memory cannot be allocated", 0);
    stop_if_too_large(encoder, &writer, &output);
    hand_over_settled(encoder, &writer);
  }
  close_reader(&reader);
  const uint64_t consumed = reader.consumed;
  if (!lzw_encoder_finish(encoder)) stop(&writer, "DESTINATION memory cannot be allocated", 0);
  stop_if_too_large(encoder, &writer, &output);
  unpacked_size = consumed;
  size_t length = 0;
  const uint8_t* stream = lzw_encoder_stream(encoder, &length);
  hand_over(&writer, stream, length);
  close_writer(&writer);
  lzw_encoder_destroy(encoder);

  for (uint64_t i = 0; i < writer.pieces; ++i) std::printf("#%" PRIu64 " rv = 1 \n", i);
  if (writer.failed) {
    std::printf("#%" PRIu64 " rv = %u \n", writer.pieces, writer.failed_rv);
    output_abandon(&output);
    fatal_stop("Cannot write dest file", writer.pieces);
  }
  // The last piece, shorter than the others (and its line even when empty).
  const size_t size = writer.carry.size();
  const auto written = static_cast<unsigned>(std::fwrite(writer.carry.data(), size, 1, destination));
  std::printf("#%" PRIu64 " rv = %u \n", writer.pieces, written);
  if ((size != 0 && written != 1) || std::fflush(destination) != 0) {
    output_abandon(&output);
    fatal_stop("Cannot write dest file", writer.pieces);
  }
  payload_size = writer.handed;
  if (trace_level != 0) std::printf("\nWROTE %6" PRIu64 " BYTES\n", payload_size);
  // The document is made from this very stream, read back through a
  // descriptor of the file this run wrote, whatever other runs do to the
  // name meanwhile.
  const int kept = dup(fileno(destination));
  if (kept < 0 || !output_commit(&output)) fatal_stop("Cannot write dest file", writer.pieces);
  std::fclose(source);
  return kept;
}

int compress_to_document(const char* source, const char* stream, const char* document) {
  DocumentAhead ahead;
  DocumentAhead* const opened = open_document_ahead(&ahead, document) ? &ahead : nullptr;
  const int payload = compress_file(source, stream, opened);
  return write_document_ahead(stream, document, MODE_LZW, payload, opened);
}
