// code_text: the coding loop, between a reader and a writer that run on
// threads of their own where the caller asks for them (QTD_WITH_THREADS
// builds) and on the coder's thread otherwise. On other cores the kernel's
// copies (reads, writes) leave the coder's table in its core's caches.
#include <cstdlib>
#include <memory>
#include <new>

#include "document/document.h"

#if QTD_WITH_THREADS
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#endif

namespace {

// The text is read into page-aligned blocks: the kernel's copy into a
// buffer that is not at least 32-byte aligned runs several times slower on
// some processors (16 MiB read in 6.5 ms instead of 1.5 ms). The coder's
// own reads take a piece of 64 KiB: a batch makes one for each small file,
// and one of 256 KiB cost a batch of 80 KiB files 15 % more time. The
// reading thread reads ahead in blocks of 256 KiB: with 64 KiB ones a
// long text took 3 % longer.
template <size_t Size>
struct alignas(4096) TextBlock {
  static constexpr size_t SIZE = Size;
  uint8_t bytes[Size];
};
using TextPiece = TextBlock<size_t{1} << 16>;

#if QTD_WITH_THREADS
using ReadBlock = TextBlock<size_t{1} << 18>;
constexpr size_t READ_BLOCKS = 4;
// The most payload bytes handed to the writer and not yet written: memory
// stays bounded when the output is slower than the coder.
constexpr size_t QUEUED_MAX = size_t{4} << 20;
// Blocks made for the hand-over before the threads start, each with room
// for what one hand-over brings (the settled payload and the codes of a
// read block), so that a run under a memory limit fails at its start or
// not at all.
constexpr size_t HAND_OVER_BLOCKS = QUEUED_MAX / SETTLED_BLOCK + 2;
constexpr size_t HAND_OVER_BLOCK = SETTLED_BLOCK + 2 * ReadBlock::SIZE;
// Held while the threads start, so that they start only with room left
// for what the coder still grows into (its payload, a few MiB at most).
constexpr size_t CODER_HEADROOM = size_t{8} << 20;
#endif

// The text side: read into `piece` by the coder itself, or ahead into the
// blocks in turn by the reading thread.
struct Reader {
  TextSource source;
  std::unique_ptr<TextPiece> piece;
#if QTD_WITH_THREADS
  std::unique_ptr<ReadBlock> blocks[READ_BLOCKS];
  uint64_t next_block = 0;  // blocks the coder has been handed
  // Under `mutex` while the thread runs:
  ptrdiff_t sizes[READ_BLOCKS] = {};  // what each read returned
  uint64_t filled = 0;                // blocks read
  uint64_t taken = 0;                 // blocks the coder is done with
  bool ended = false;                 // a read returned 0 or failed
  bool stopping = false;              // the coder stops early
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;
#endif
};

template <typename Block>
ptrdiff_t read_block(const TextSource& source, Block* block) {
  const ptrdiff_t got = source.read(source.context, block->bytes, Block::SIZE);
  return got > static_cast<ptrdiff_t>(Block::SIZE) ? -1 : got;
}

// The payload side: the sink called by the coder itself, or by the
// writing thread with the blocks handed over.
struct Writer {
  ByteSink sink;
#if QTD_WITH_THREADS
  std::atomic<bool> failed{false};  // the sink refused: nothing more reaches it
  // Under `mutex`:
  std::vector<std::vector<uint8_t>> queue;  // in order
  std::vector<std::vector<uint8_t>> spare;  // emptied blocks, for reuse
  size_t queued = 0;
  bool closing = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;
#else
  bool failed = false;
#endif
};

#if QTD_WITH_THREADS
void run_reader(Reader* reader) {
  std::unique_lock<std::mutex> lock(reader->mutex);
  while (!reader->ended && !reader->stopping) {
    reader->changed.wait(lock, [reader] { return reader->filled - reader->taken < READ_BLOCKS || reader->stopping; });
    if (reader->stopping) break;
    const size_t slot = reader->filled % READ_BLOCKS;
    lock.unlock();
    const ptrdiff_t got = read_block(reader->source, reader->blocks[slot].get());
    lock.lock();
    reader->sizes[slot] = got;
    reader->ended = got <= 0;
    ++reader->filled;
    reader->changed.notify_all();
  }
}

// Ends the reading thread on any path, a read that waits interrupted.
void close_reader(Reader* reader) {
  if (!reader->thread.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(reader->mutex);
    reader->stopping = true;
  }
  reader->changed.notify_all();
  if (reader->source.interrupt != nullptr) reader->source.interrupt(reader->source.context);
  reader->thread.join();
}

void run_writer(Writer* writer) {
  std::unique_lock<std::mutex> lock(writer->mutex);
  for (;;) {
    writer->changed.wait(lock, [writer] { return !writer->queue.empty() || writer->closing; });
    if (writer->queue.empty()) return;
    std::vector<uint8_t> block = std::move(writer->queue.front());
    writer->queue.erase(writer->queue.begin());
    lock.unlock();
    if (!writer->failed && !writer->sink.write(writer->sink.context, block.data(), block.size()))
      writer->failed = true;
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

// Waits until everything handed over has reached the sink.
void close_writer(Writer* writer) {
  if (!writer->thread.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(writer->mutex);
    writer->closing = true;
  }
  writer->changed.notify_all();
  writer->thread.join();
}

// Starts both threads with their memory, or neither.
void start_threads(Reader* reader, Writer* writer) {
  const std::unique_ptr<void, void (*)(void*)> headroom(std::malloc(CODER_HEADROOM), std::free);
  if (headroom == nullptr) return;
  try {
    for (auto& block : reader->blocks) block.reset(new ReadBlock);
    writer->queue.reserve(HAND_OVER_BLOCKS);
    writer->spare.reserve(HAND_OVER_BLOCKS);
    for (size_t i = 0; i < HAND_OVER_BLOCKS; ++i) {
      writer->spare.emplace_back();
      writer->spare.back().reserve(HAND_OVER_BLOCK);
    }
    writer->thread = std::thread(run_writer, writer);
    reader->thread = std::thread(run_reader, reader);
  } catch (const std::exception&) {
    close_writer(writer);
    std::vector<std::vector<uint8_t>>().swap(writer->spare);
    for (auto& block : reader->blocks) block.reset();
  }
}
#endif

// The next piece of text (its size; 0 at the end, negative on a failure),
// the one before given back.
ptrdiff_t next_text(Reader* reader, const uint8_t** text) {
#if QTD_WITH_THREADS
  if (reader->thread.joinable()) {
    if (reader->next_block != 0) {  // the block before is coded: its slot is the reader's again
      {
        const std::lock_guard<std::mutex> lock(reader->mutex);
        ++reader->taken;
      }
      reader->changed.notify_all();
    }
    std::unique_lock<std::mutex> lock(reader->mutex);
    reader->changed.wait(lock, [reader] { return reader->filled > reader->next_block; });
    const size_t slot = reader->next_block++ % READ_BLOCKS;
    *text = reader->blocks[slot]->bytes;
    return reader->sizes[slot];
  }
#endif
  *text = reader->piece->bytes;
  return read_block(reader->source, reader->piece.get());
}

// Hands `size` payload bytes to the sink, or to the writing thread.
CodingStatus hand_over(Writer* writer, const uint8_t* data, size_t size) {
#if QTD_WITH_THREADS
  if (writer->thread.joinable()) {
    std::unique_lock<std::mutex> lock(writer->mutex);
    writer->changed.wait(lock, [writer] { return writer->queued < QUEUED_MAX || writer->failed; });
    if (writer->failed) return CODING_OUTPUT_FAILED;
    std::vector<uint8_t> block;
    if (!writer->spare.empty()) {
      block = std::move(writer->spare.back());
      writer->spare.pop_back();
    }
    try {
      block.assign(data, data + size);
      writer->queue.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
      return CODING_NO_MEMORY;
    }
    writer->queued += size;
    writer->changed.notify_all();
    return CODED;
  }
#endif
  if (!writer->sink.write(writer->sink.context, data, size)) writer->failed = true;
  return writer->failed ? CODING_OUTPUT_FAILED : CODED;
}

// The coding loop: each piece of text through the encoder, the payload
// checked against the limit and handed on as it settles.
CodingStatus code_pieces(const PayloadEncoder& encoder, void* state, Reader* reader, Writer* writer,
                         CodingOptions options, CodingResult* result) {
  const auto hand_on = [&](size_t size) {
    size_t held = 0;
    const uint8_t* payload = encoder.payload(state, &held);
    const CodingStatus handed = hand_over(writer, payload, size);
    if (handed != CODED) return handed;
    encoder.drop_front(state, size);
    result->payload_size += size;
    return CODED;
  };
  for (;;) {
    const uint8_t* text = nullptr;
    const ptrdiff_t got = next_text(reader, &text);
    if (got < 0) return CODING_INPUT_FAILED;
    if (got == 0) break;
    result->text_size += static_cast<uint64_t>(got);
    if (!encoder.update(state, text, static_cast<size_t>(got))) return CODING_NO_MEMORY;
    size_t held = 0;
    encoder.payload(state, &held);
    if (result->payload_size + held > MAX_PAYLOAD_SIZE) return CODING_TOO_LARGE;
    if (!options.hold) {
      const size_t settled = encoder.settled(state);
      if (settled >= SETTLED_BLOCK) {
        const CodingStatus handed = hand_on(settled);
        if (handed != CODED) return handed;
      }
    }
    // A sink that has refused ends the coding.
    if (writer->failed) return CODING_OUTPUT_FAILED;
  }
  if (!encoder.finish(state)) return CODING_NO_MEMORY;
  size_t rest = 0;
  encoder.payload(state, &rest);
  if (result->payload_size + rest > MAX_PAYLOAD_SIZE) return CODING_TOO_LARGE;
  return hand_on(rest);
}

}  // namespace

CodingResult code_text(const PayloadEncoder& encoder, void* state, TextSource source, ByteSink sink,
                       CodingOptions options) {
  CodingResult result = {CODED, 0, 0};
  Reader reader;
  reader.source = source;
  Writer writer;
  writer.sink = sink;
  reader.piece.reset(new (std::nothrow) TextPiece);
  if (reader.piece == nullptr) {
    result.status = CODING_NO_MEMORY;
    return result;
  }
#if QTD_WITH_THREADS
  if (options.threads) start_threads(&reader, &writer);
#endif
  result.status = code_pieces(encoder, state, &reader, &writer, options, &result);
#if QTD_WITH_THREADS
  close_reader(&reader);
  close_writer(&writer);
  if (result.status == CODED && writer.failed) result.status = CODING_OUTPUT_FAILED;
#endif
  return result;
}
