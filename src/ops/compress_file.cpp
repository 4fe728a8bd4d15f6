// compress_file and compress_to_document: the text file through the encoder
// into the stream file, written in pieces with a line for each, and on into
// the document.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "ops/output_ahead.h"
#include "ops/ops.h"

namespace {

// The stop line of a run that memory failed.
constexpr char NO_MEMORY[] = "DESTINATION memory cannot be allocated";

constexpr size_t READ_BLOCK_SIZE = 1 << 18;
// The stream goes to the writer once this much has settled: each hand-over
// may wake the writer, which costs more than the copy.
constexpr size_t HAND_OVER_SIZE = size_t{1} << 20;
// The most stream bytes handed to the writer and not yet written: memory
// stays bounded when the files are slower than the coder.
constexpr size_t MAX_QUEUED_BYTES = size_t{4} << 20;
// Blocks made for the hand-over before the run starts, each with room for
// what one hand-over usually brings (the settled stream and the codes of a
// read block), so that a run under a memory limit fails at its start or
// not at all.
constexpr size_t SPARE_BLOCKS = MAX_QUEUED_BYTES / HAND_OVER_SIZE + 2;
constexpr size_t SPARE_BLOCK_SIZE = HAND_OVER_SIZE + 2 * READ_BLOCK_SIZE;

// The stream's settled bytes on their way to the files: the stream file's
// whole pieces and, when there is one, the document written ahead. Where
// the process may use more than one CPU they are written on a thread of
// their own while the coder goes on; otherwise at once. The console lines
// of the pieces are printed once the coding is done, in the order they
// always had.
struct StreamWriter {
  FILE* file = nullptr;
  OutputAhead* document = nullptr;
  // Written by the writer alone until it has been joined; `failed` is
  // atomic so that the coder sees a failure at once and stops early.
  uint64_t pieces = 0;    // whole pieces written
  std::atomic<bool> failed{false};  // the first piece that could not be written ends the writing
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

// Writes `count` whole pieces in one call (one large write costs the
// kernel half of what a write a piece does); a piece not written whole
// ends the writing, as its own write would have.
void write_pieces(StreamWriter* writer, const uint8_t* pieces, size_t count) {
  if (writer->failed || count == 0) return;
  const size_t written = std::fwrite(pieces, IO_CHUNK_SIZE, count, writer->file);
  writer->pieces += written;
  if (written != count) writer->failed = true;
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
    write_pieces(writer, carry.data(), 1);
    carry.clear();
  }
  const size_t whole = size / IO_CHUNK_SIZE;
  write_pieces(writer, data, whole);
  data += whole * IO_CHUNK_SIZE;
  size -= whole * IO_CHUNK_SIZE;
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

// False when the bytes could not be handed over (no memory).
bool hand_over(StreamWriter* writer, const uint8_t* data, size_t size) {
  writer->handed += size;
  if (!writer->thread.joinable()) {
    write_bytes(writer, data, size);
    return true;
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
    return false;
  }
  writer->queued += size;
  writer->changed.notify_all();
  return true;
}

// Hands over the settled bytes of the stream, once there are enough, and
// drops them from memory, so the stream is never held whole.
bool hand_over_settled(LzwEncoder* encoder, StreamWriter* writer) {
  const size_t settled = lzw_encoder_settled(encoder);
  if (settled < HAND_OVER_SIZE) return true;
  size_t length = 0;
  const uint8_t* stream = lzw_encoder_stream(encoder, &length);
  if (!hand_over(writer, stream, settled)) return false;
  lzw_encoder_drop_front(encoder, settled);
  return true;
}

// The source read ahead in blocks on a thread of its own (where there is
// more than one CPU), so that the coder never waits for a copy. Reads the
// descriptor directly, and a source that may block (a pipe, a terminal)
// only once poll says it is ready or the coder has stopped the run, so an
// early stop never waits for a source that does not end.
constexpr size_t READ_AHEAD_BLOCKS = 4;
// Page-aligned: the kernel's copy into a buffer that is not at least
// 32-byte aligned runs several times slower on some processors (16 MiB
// read in 6.5 ms instead of 1.5 ms here).
struct alignas(4096) ReadBlock {
  uint8_t bytes[READ_BLOCK_SIZE];
};

struct BlockReader {
  int fd = -1;
  std::unique_ptr<ReadBlock> blocks[READ_AHEAD_BLOCKS];
  size_t sizes[READ_AHEAD_BLOCKS] = {};
  int wake[2] = {-1, -1};  // written to stop a reader that waits for a source that may block
  // Under `mutex` while the thread runs:
  uint64_t filled = 0;    // blocks read so far
  uint64_t taken = 0;     // blocks the coder is done with
  bool ended = false;     // the last block is read: it is short
  bool stopping = false;  // the coder stops the run early
  // Written by whoever reads: the thread, which publishes it with `filled`
  // under the mutex, or the coder itself without a thread.
  bool failed = false;    // a read failed; the last block ends there
  // The coder's own:
  bool handed = false;    // the coder holds a block
  bool at_end = false;    // the coder has had the last block
  uint64_t consumed = 0;  // bytes handed to the coder
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;
};

// Waits until the source has bytes or its end, or the run stops: false
// when it stops.
bool wait_for_source(const BlockReader* reader) {
  if (reader->wake[0] < 0) return true;
  pollfd fds[2] = {{reader->fd, POLLIN, 0}, {reader->wake[0], POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // the read itself tells
    return (fds[1].revents & POLLIN) == 0;
  }
}

// Reads a whole block, or less at the end of the source, on an error or
// when the run stops.
size_t read_block(BlockReader* reader, uint8_t* block) {
  size_t got = 0;
  while (got < READ_BLOCK_SIZE) {
    if (!wait_for_source(reader)) break;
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
  while (!reader->ended && !reader->stopping) {
    reader->changed.wait(lock, [reader] { return reader->filled - reader->taken < READ_AHEAD_BLOCKS || reader->stopping; });
    if (reader->stopping) break;
    const size_t slot = reader->filled % READ_AHEAD_BLOCKS;
    lock.unlock();
    const size_t got = read_block(reader, reader->blocks[slot]->bytes);
    lock.lock();
    reader->sizes[slot] = got;
    reader->ended = got < READ_BLOCK_SIZE;
    ++reader->filled;
    reader->changed.notify_all();
  }
}

// Without a thread (one CPU, or none to be had) the coder reads each block
// itself. A source that may block gets a wake-up pipe first, or no thread.
void start_reader(BlockReader* reader) {
  struct stat info;
  const bool may_block = fstat(reader->fd, &info) != 0 || !S_ISREG(info.st_mode);
  if (may_block && pipe2(reader->wake, O_CLOEXEC) != 0) return;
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
  bool failed = false;
  if (!reader->at_end) {
    size_t slot = 0;
    if (threaded) {
      std::unique_lock<std::mutex> lock(reader->mutex);
      reader->changed.wait(lock, [reader] { return reader->filled > reader->taken; });
      slot = reader->taken % READ_AHEAD_BLOCKS;
      *size = reader->sizes[slot];
      failed = reader->failed;
    } else {
      *size = read_block(reader, reader->blocks[0]->bytes);
      failed = reader->failed;
    }
    *data = reader->blocks[slot]->bytes;
    reader->handed = true;
    reader->at_end = *size < READ_BLOCK_SIZE;
    reader->consumed += *size;
  } else {
    failed = reader->failed;  // the thread has ended: nothing writes it now
  }
  // The bytes before a read error are coded, then the error stops it.
  return *size != 0 || !failed;
}

// Ends the reader on any path: a reader still reading is stopped and joined.
void close_reader(BlockReader* reader) {
  if (reader->thread.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(reader->mutex);
      reader->stopping = true;
    }
    reader->changed.notify_all();
    if (reader->wake[1] >= 0 && write(reader->wake[1], "x", 1) < 0) {
      // The pipe is empty and open: the write cannot fail.
    }
    reader->thread.join();
  }
  for (int& fd : reader->wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// Everything a compression holds, released by its owner on every path: the
// threads joined, the stream file dropped unless it was committed.
struct Compression {
  FILE* source = nullptr;
  LzwEncoder* encoder = nullptr;
  OutputFile output;
  StreamWriter writer;
  BlockReader reader;

  ~Compression() {
    close_reader(&reader);
    close_writer(&writer);
    output_abandon(&output);
    lzw_encoder_destroy(encoder);
    if (source != nullptr) std::fclose(source);
  }
};

// A stream that has grown past the largest payload a document holds stops
// the run before the stream file is complete, whatever the source's
// length: memory stays within a block's codes.
bool too_large(const Compression& run) {
  size_t length = 0;
  lzw_encoder_stream(run.encoder, &length);
  return run.writer.handed + length > MAX_PAYLOAD_SIZE;
}

// Makes the buffers every run needs before anything starts.
bool make_buffers(Compression* run) {
  try {
    run->writer.carry.reserve(IO_CHUNK_SIZE);
    for (auto& block : run->reader.blocks) block.reset(new ReadBlock);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The threads are a speed-up the run can do without: they start only with
// their buffers made and, while their stacks are mapped, room held back
// for what the coder still grows into (its stream, a few MiB at most), so
// that a run under a memory limit either fails at its start or succeeds,
// and a larger limit never fails where a smaller one succeeded.
constexpr size_t CODER_HEADROOM = size_t{8} << 20;

void start_threads(Compression* run) {
  void* const headroom = mmap(nullptr, CODER_HEADROOM, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (headroom == MAP_FAILED) return;
  StreamWriter& writer = run->writer;
  try {
    writer.queue.reserve(SPARE_BLOCKS);
    writer.spare.reserve(SPARE_BLOCKS);
    for (size_t i = 0; i < SPARE_BLOCKS; ++i) {
      writer.spare.emplace_back();
      writer.spare.back().reserve(SPARE_BLOCK_SIZE);
    }
    writer.thread = std::thread(run_writer, &writer);
  } catch (const std::exception&) {
    // Written at once, on this thread.
    std::vector<std::vector<uint8_t>>().swap(writer.spare);
  }
  start_reader(&run->reader);
  munmap(headroom, CODER_HEADROOM);
}

// Codes the whole source, handing the stream over as it settles. Returns 0,
// or the stop line's status.
int code_source(Compression* run) {
  for (;;) {
    const uint8_t* block = nullptr;
    size_t got = 0;
    if (!next_text(&run->reader, &block, &got)) return report_stop("SOURCE read error", 0);
    if (got == 0) break;
    if (!lzw_encoder_update(run->encoder, block, got)) return report_stop(NO_MEMORY, 0);
    if (too_large(*run)) return report_stop("SOURCE too large for a document", 0);
    if (!hand_over_settled(run->encoder, &run->writer)) return report_stop(NO_MEMORY, 0);
    // A writer that has failed ends the coding: its report follows.
    if (run->writer.failed) return 0;
  }
  if (!lzw_encoder_finish(run->encoder)) return report_stop(NO_MEMORY, 0);
  if (too_large(*run)) return report_stop("SOURCE too large for a document", 0);
  size_t length = 0;
  const uint8_t* stream = lzw_encoder_stream(run->encoder, &length);
  if (!hand_over(&run->writer, stream, length)) return report_stop(NO_MEMORY, 0);
  return 0;
}

}  // namespace

int compress_file(RunContext* context, const char* source_name, const char* destination_name, OutputAhead* document,
                  int* payload) {
  Compression run;
  run.encoder = lzw_encoder_create({context->trace_level, stdout});
  if (run.encoder == nullptr) return report_stop("MEMORY ERROR", FIRST_FREE_CODE);
  std::printf("\nCompesss [%s] to [%s] \n", source_name, destination_name);
  run.source = open_input_file(source_name);
  if (run.source == nullptr) return report_stop("SOURCE open error", 0);
  const long measured = file_length(run.source);
  context->unpacked_size = static_cast<uint64_t>(measured < 0 ? 0 : measured);
  if (context->trace_level != 0) std::printf("READ %6" PRIu64 " BYTES\n", context->unpacked_size);
  // The stream file is never the source; whatever else lies at its fixed
  // name (a link, a FIFO) is replaced, never followed. It and the document
  // are no more readable than the source; the stream file stays writable
  // by its owner, so that a read-only source does not block the next run.
  context->output_mode = input_mode(fileno(run.source));
  if (document != nullptr) document->output.mode = context->output_mode;
  OutputOptions options;
  options.naming = OUTPUT_FIXED_NAME;
  options.mode = context->output_mode < 0 ? -1 : context->output_mode | S_IWUSR;
  if (same_file(fileno(run.source), destination_name) || !output_open(&run.output, destination_name, options))
    return report_stop("Cannot open dest file", 0);
  FILE* const destination = run.output.stream;
  // stdio may have read ahead while measuring: the descriptor is put back
  // at the start too (a pipe has not been read at all).
  if (measured >= 0) lseek(fileno(run.source), 0, SEEK_SET);
  // Everything the run uses is made before it starts.
  run.writer.file = destination;
  run.writer.document = document;
  run.reader.fd = fileno(run.source);
  if (!make_buffers(&run)) return report_stop(NO_MEMORY, 0);
  if (lzw_available_threads() > 1) start_threads(&run);
  const int stopped = code_source(&run);
  close_reader(&run.reader);
  close_writer(&run.writer);
  if (stopped != 0) return stopped;
  context->unpacked_size = run.reader.consumed;
  StreamWriter& writer = run.writer;

  for (uint64_t i = 0; i < writer.pieces; ++i) std::printf("#%" PRIu64 " rv = 1 \n", i);
  if (writer.failed) {
    std::printf("#%" PRIu64 " rv = 0 \n", writer.pieces);
    return report_stop("Cannot write dest file", writer.pieces);
  }
  // The last piece, shorter than the others (and its line even when empty).
  const size_t size = writer.carry.size();
  const auto written = static_cast<unsigned>(std::fwrite(writer.carry.data(), size, 1, destination));
  std::printf("#%" PRIu64 " rv = %u \n", writer.pieces, written);
  if ((size != 0 && written != 1) || std::fflush(destination) != 0)
    return report_stop("Cannot write dest file", writer.pieces);
  context->payload_size = writer.handed;
  if (context->trace_level != 0) std::printf("\nWROTE %6" PRIu64 " BYTES\n", context->payload_size);
  // The document is made from this very stream, read back through a
  // descriptor of the file this run wrote, whatever other runs do to the
  // name meanwhile.
  const int kept = dup(fileno(destination));
  if (kept < 0 || !output_commit(&run.output)) {
    report_lost(run.output.lost, destination_name, errno);
    if (kept >= 0) close(kept);
    return report_stop("Cannot write dest file", writer.pieces);
  }
  *payload = kept;
  return 0;
}

int compress_to_document(RunContext* run, const char* source, const char* stream, const char* document) {
  OutputAhead ahead;
  OutputAhead* const opened = open_output_ahead(&ahead, document) ? &ahead : nullptr;
  int payload = -1;
  const int stopped = compress_file(run, source, stream, opened, &payload);
  if (stopped != 0) {
    if (opened != nullptr) output_abandon(&opened->output);
    return stopped;
  }
  return write_document_ahead(*run, {stream, payload}, document, MODE_LZW, opened);
}
