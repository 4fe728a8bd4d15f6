// qtd_document_write_from on several threads: the text read ahead on one,
// the settled payload placed in the document on another, the coder on the
// calling thread between them. Kernel copies (reads, writes) then happen on
// other cores: on the coder's core they cost more than the copies
// themselves, as they push the coder's table out of its caches.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "api/api.h"

namespace {

constexpr size_t READ_BLOCK = size_t{1} << 18;
constexpr size_t READ_BLOCKS = 4;
// At most QUEUED_MAX bytes of settled payload wait for the writer, so
// memory stays bounded when the output is slow.
constexpr size_t QUEUED_MAX = size_t{4} << 20;
// Blocks made for the hand-over before the threads start, each with room
// for what one hand-over brings (the settled payload and the codes of a
// read block): a run under a memory limit fails at its start, on the
// caller's thread alone then, or not at all.
constexpr size_t HAND_OVER_BLOCKS = QUEUED_MAX / SETTLED_BLOCK + 2;
constexpr size_t HAND_OVER_BLOCK = SETTLED_BLOCK + 2 * READ_BLOCK;
// Held while the threads start, so that they start only with room left
// for what the coder still grows into (its stream, a few MiB at most).
constexpr size_t CODER_HEADROOM = size_t{8} << 20;

struct alignas(4096) ReadBlock {
  uint8_t bytes[READ_BLOCK];
};

struct Reader {
  qtd_read_fn read;
  void* context;
  std::unique_ptr<ReadBlock> blocks[READ_BLOCKS];
  // Under `mutex`:
  ptrdiff_t sizes[READ_BLOCKS] = {};  // what each read returned
  uint64_t filled = 0;                // blocks read
  uint64_t taken = 0;                 // blocks the coder is done with
  bool ended = false;                 // a read returned 0 or failed
  bool stopping = false;              // the coder stops early
  std::mutex mutex;
  std::condition_variable changed;
};

void run_reader(Reader* reader) {
  std::unique_lock<std::mutex> lock(reader->mutex);
  while (!reader->ended && !reader->stopping) {
    reader->changed.wait(lock, [reader] { return reader->filled - reader->taken < READ_BLOCKS || reader->stopping; });
    if (reader->stopping) break;
    const size_t slot = reader->filled % READ_BLOCKS;
    lock.unlock();
    ptrdiff_t got = reader->read(reader->context, reader->blocks[slot]->bytes, READ_BLOCK);
    if (got > static_cast<ptrdiff_t>(READ_BLOCK)) got = -1;
    lock.lock();
    reader->sizes[slot] = got;
    reader->ended = got <= 0;
    ++reader->filled;
    reader->changed.notify_all();
  }
}

struct Writer {
  PayloadPlacement placement;
  PositionalSink sink;
  std::unique_ptr<uint8_t[]> staging;
  // Under `mutex`:
  std::vector<std::vector<uint8_t>> queue;  // in order
  std::vector<std::vector<uint8_t>> spare;  // emptied blocks, for reuse
  size_t queued = 0;
  bool closing = false;
  bool failed = false;  // a write failed: nothing more is written
  std::mutex mutex;
  std::condition_variable changed;
};

void run_writer(Writer* writer) {
  std::unique_lock<std::mutex> lock(writer->mutex);
  for (;;) {
    writer->changed.wait(lock, [writer] { return !writer->queue.empty() || writer->closing; });
    if (writer->queue.empty()) return;
    std::vector<uint8_t> block = std::move(writer->queue.front());
    writer->queue.erase(writer->queue.begin());
    const bool skip = writer->failed;
    lock.unlock();
    const bool placed = skip || place_payload_gathered(&writer->placement, block.data(), block.size(),
                                                       writer->staging.get(), writer->sink);
    lock.lock();
    if (!placed) writer->failed = true;
    writer->queued -= block.size();
    block.clear();
    writer->spare.push_back(std::move(block));
    writer->changed.notify_all();
  }
}

// Hands `size` payload bytes to the writer; false once a write has failed.
bool hand_over(Writer* writer, const uint8_t* data, size_t size) {
  std::unique_lock<std::mutex> lock(writer->mutex);
  writer->changed.wait(lock, [writer] { return writer->queued < QUEUED_MAX || writer->failed; });
  if (writer->failed) return false;
  std::vector<uint8_t> block;
  if (!writer->spare.empty()) {
    block = std::move(writer->spare.back());
    writer->spare.pop_back();
  }
  block.assign(data, data + size);
  writer->queue.push_back(std::move(block));
  writer->queued += size;
  writer->changed.notify_all();
  return true;
}

// Joins both threads on every way out.
struct Threads {
  Reader* reader;
  Writer* writer;
  std::thread reading;
  std::thread writing;
  ~Threads() {
    if (reading.joinable()) {
      {
        const std::lock_guard<std::mutex> lock(reader->mutex);
        reader->stopping = true;
      }
      reader->changed.notify_all();
      reading.join();
    }
    close_writer();
  }
  // Waits until everything handed over is written.
  void close_writer() {
    if (!writing.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(writer->mutex);
      writer->closing = true;
    }
    writer->changed.notify_all();
    writing.join();
  }
};

}  // namespace

qtd_status write_text_pipelined(const StorageModeRow& row, qtd_read_fn read, void* context,
                                const DocumentValues& values, PositionalSink sink, qtd_document_info* info,
                                bool* started) {
  *started = false;
  Reader reader;
  reader.read = read;
  reader.context = context;
  Writer writer;
  writer.placement = {row.mode, 0};
  writer.sink = sink;
  for (auto& block : reader.blocks) block.reset(new (std::nothrow) ReadBlock);
  writer.staging.reset(new (std::nothrow) uint8_t[GATHER_BYTES]);
  void* const encoder = row.encoder.create();
  const auto destroy = [&row](void* state) { row.encoder.destroy(state); };
  const std::unique_ptr<void, decltype(destroy)> owned(encoder, destroy);
  if (encoder == nullptr || writer.staging == nullptr) return QTD_ERROR_NO_MEMORY;
  for (const auto& block : reader.blocks)
    if (block == nullptr) return QTD_ERROR_NO_MEMORY;
  try {
    writer.queue.reserve(HAND_OVER_BLOCKS);
    writer.spare.reserve(HAND_OVER_BLOCKS);
    for (size_t i = 0; i < HAND_OVER_BLOCKS; ++i) {
      writer.spare.emplace_back();
      writer.spare.back().reserve(HAND_OVER_BLOCK);
    }
  } catch (const std::bad_alloc&) {
    return QTD_ERROR_NO_MEMORY;
  }
  // Without the threads or that room, the caller runs the call on its own
  // thread, nothing read yet.
  std::unique_ptr<void, void (*)(void*)> headroom(std::malloc(CODER_HEADROOM), std::free);
  if (headroom == nullptr) return QTD_ERROR_NO_MEMORY;
  Threads threads = {&reader, &writer, {}, {}};
  try {
    threads.writing = std::thread(run_writer, &writer);
    threads.reading = std::thread(run_reader, &reader);
  } catch (const std::system_error&) {
    return QTD_ERROR_NO_MEMORY;
  }
  headroom.reset();
  *started = true;
  return allocating([&] {
    uint64_t next_block = 0;
    const auto next = [&](const uint8_t** text) {
      std::unique_lock<std::mutex> lock(reader.mutex);
      if (next_block != 0) ++reader.taken;  // the block before is coded
      reader.changed.notify_all();
      reader.changed.wait(lock, [&] { return reader.filled > next_block; });
      const size_t slot = next_block++ % READ_BLOCKS;
      *text = reader.blocks[slot]->bytes;
      return reader.sizes[slot];
    };
    const auto give = [&](const uint8_t* payload, size_t size) { return hand_over(&writer, payload, size); };
    uint64_t text_size = 0;
    uint64_t payload_size = 0;
    const qtd_status coded = code_settling(row, encoder, next, give, &text_size, &payload_size);
    if (coded != QTD_OK) return coded;
    threads.close_writer();
    // The writer has ended: its placement is this thread's to finish.
    if (writer.failed || !finish_placed_payload(writer.placement, text_size, &values, sink)) return QTD_ERROR_OUTPUT;
    *info = converted_info(payload_size, text_size, row.mode);
    return QTD_OK;
  });
}
