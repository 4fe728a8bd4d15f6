// The parallel decoder. Every full segment of a stream is FULL_SEGMENT_BYTES
// long and ends with CLEAR_CODE on a byte boundary, so segment i starts at
// byte i * FULL_SEGMENT_BYTES for as long as the segments before it are
// full, and each can be decoded from a fresh dictionary without the others.
// Workers decode segments into buffers of their own, a bounded number ahead
// of the writer, and the caller's thread hands them on in order, starting
// more workers (up to the threads allowed) while it finds itself waiting. The first
// segment that is not full (the last one, a CLEAR_CODE elsewhere, damage) is
// handed with the rest of the stream to the sequential decoder, which
// therefore gives exactly its own bytes, messages and statuses.
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "lzw/code_stream.h"

namespace {

// A worker takes a group of consecutive segments at a time, so that the
// threads meet once per group rather than once per segment; each worker
// has a few groups in flight, enough to stay busy while the writer catches
// up. A segment's text is at most about 7.4 MB, which bounds memory.
constexpr uint64_t GROUP_SEGMENTS = 16;
constexpr unsigned SLOTS_PER_WORKER = 3;
// Workers started at once; the writer starts more while it has to wait.
constexpr unsigned FIRST_WORKERS = 2;
// Room made for a group's text before the workers start, enough for text
// that the codes shrink to a third or more: the workers' buffers then do
// not move or grow in their own heaps (which costs page faults and the
// other threads' address-space locks), except for very repetitive text.
constexpr size_t SLOT_RESERVE = 3 * GROUP_SEGMENTS * FULL_SEGMENT_BYTES;

// A group decoded: its text, the leading segments that were full (the
// group ends at the first one that is not) and their CLEAR_CODEs.
struct Slot {
  std::vector<uint8_t> text;
  uint64_t full;
  uint64_t clears;
  bool done;
};

struct Shared {
  StreamReader reader;
  std::vector<Slot> slots;
  // Slots not in use, the last freed on top, so that the few buffers in
  // use stay warm; and the slot of each group in flight, by group modulo
  // the number of slots.
  std::vector<size_t> free_slots;
  std::vector<size_t> group_slot;
  std::mutex mutex;
  std::condition_variable work_changed;  // workers wait here
  std::condition_variable slot_done;     // the writer waits here
  uint64_t next = 0;     // the next group a worker takes
  uint64_t written = 0;  // groups handed on by the writer
  uint64_t ahead = 0;    // groups that may be taken past the ones written
  unsigned idle = 0;     // workers waiting for a group to take
  bool stop = false;
  // Workers are started as the writer finds itself waiting, up to
  // `max_workers`: where writing the text is the slower part, threads that
  // would only wait are never made (each one costs the others time).
  std::vector<std::thread> workers;
  unsigned max_workers = 0;
};

// Reads the bytes of group `group` into `data`; returns how many of its
// segments are there whole.
uint64_t read_group(const StreamReader& reader, uint64_t group, uint8_t* data) {
  size_t got = 0;
  if (!reader.read_at(reader.context, group * GROUP_SEGMENTS * FULL_SEGMENT_BYTES, data,
                      GROUP_SEGMENTS * FULL_SEGMENT_BYTES, &got))
    return 0;
  return got / FULL_SEGMENT_BYTES;
}

void work(Shared* shared) {
  SegmentDecoder* decoder = segment_decoder_create();
  // Each segment's codes are read with READ_PADDING bytes after them: the
  // next segment's, or these zeros after the last.
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(GROUP_SEGMENTS * FULL_SEGMENT_BYTES + READ_PADDING);
  } catch (const std::bad_alloc&) {
    segment_decoder_destroy(decoder);
    decoder = nullptr;
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  const uint64_t slots = shared->slots.size();
  for (;;) {
    ++shared->idle;
    shared->work_changed.wait(lock, [&] { return shared->stop || shared->next < shared->written + shared->ahead; });
    --shared->idle;
    if (shared->stop) break;
    const uint64_t group = shared->next++;
    const size_t taken = shared->free_slots.back();
    shared->free_slots.pop_back();
    shared->group_slot[group % slots] = taken;
    Slot& slot = shared->slots[taken];
    lock.unlock();
    slot.text.clear();
    slot.full = 0;
    slot.clears = 0;
    const uint64_t present = decoder != nullptr ? read_group(shared->reader, group, bytes.data()) : 0;
    for (uint64_t k = 0; k < present; ++k) {
      SegmentResult result = {false, 0, LZW_NO_MEMORY};
      const size_t before = slot.text.size();
      try {
        result = decode_segment(decoder, bytes.data() + k * FULL_SEGMENT_BYTES, FULL_SEGMENT_BYTES,
                                vector_sink(&slot.text));
      } catch (const std::bad_alloc&) {
      }
      if (!result.full) {
        slot.text.resize(before);  // that segment goes to the sequential decoder
        break;
      }
      ++slot.full;
      slot.clears += result.clears;
    }
    lock.lock();
    slot.done = true;
    shared->slot_done.notify_one();
  }
  lock.unlock();
  segment_decoder_destroy(decoder);
}

// Hands on the groups' text in order while the workers decode ahead, up
// to the first segment that is not full; returns the full segments handed on.
// One worker more, if the limit allows; false when none could be started.
bool start_worker(Shared* shared) {
  if (shared->workers.size() >= shared->max_workers) return false;
  try {
    shared->workers.emplace_back(work, shared);
  } catch (const std::exception&) {  // no thread, or no memory for one
    shared->max_workers = static_cast<unsigned>(shared->workers.size());
    return false;
  }
  const std::lock_guard<std::mutex> lock(shared->mutex);
  shared->ahead = std::min<uint64_t>(shared->slots.size(), SLOTS_PER_WORKER * shared->workers.size());
  return true;
}

uint64_t write_full_segments(Shared* shared, ByteSink sink, LzwConsole console, uint64_t* text_size,
                             bool* sink_failed) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  const uint64_t slots = shared->slots.size();
  uint64_t segments = 0;
  for (;;) {
    const uint64_t group = shared->written;
    const auto taken = [&] { return shared->next > group && shared->slots[shared->group_slot[group % slots]].done; };
    if (!taken()) {
      // The writer waits for the workers: one more, unless one is idle.
      if (shared->idle == 0) {
        lock.unlock();
        start_worker(shared);
        lock.lock();
      }
      shared->slot_done.wait(lock, taken);
    }
    const size_t index = shared->group_slot[group % slots];
    Slot& slot = shared->slots[index];
    lock.unlock();
    const bool ok = slot.text.empty() || sink.write(sink.context, slot.text.data(), slot.text.size());
    if (ok && console.trace_level != 0)
      for (uint64_t i = 0; i < slot.clears; ++i) std::fputc('o', console.out);
    lock.lock();
    if (!ok) {
      *sink_failed = true;
      break;
    }
    *text_size += slot.text.size();
    segments += slot.full;
    if (slot.full < GROUP_SEGMENTS) break;
    slot.done = false;
    shared->free_slots.push_back(index);
    ++shared->written;
    shared->work_changed.notify_one();  // one group more may be taken
  }
  shared->stop = true;
  shared->work_changed.notify_all();
  return segments;
}

}  // namespace

unsigned lzw_available_threads() {
#ifdef __linux__
  // The affinity mask, so that taskset and cgroups limit the workers.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

LzwResult lzw_decode_parallel(StreamReader reader, ByteSink sink, LzwConsole console, unsigned threads) {
  // The code-by-code traces follow the stream in order, and a stream
  // shorter than two full segments has nothing to share: those stay
  // sequential.
  uint8_t probe[1];
  size_t got = 0;
  const bool long_stream =
      reader.read_at(reader.context, 2 * FULL_SEGMENT_BYTES, probe, sizeof probe, &got) && got == sizeof probe;
  if (threads <= 1 || console.trace_level >= 2 || !long_stream) return decode_rest(reader, 0, sink, console);
  Shared shared;
  shared.reader = reader;
  uint64_t text_size = 0;
  bool sink_failed = false;
  uint64_t full = 0;
  try {
    shared.slots.resize(static_cast<size_t>(threads) * SLOTS_PER_WORKER);
    for (size_t i = shared.slots.size(); i-- > 0;) {
      shared.slots[i].text.reserve(SLOT_RESERVE);
      shared.free_slots.push_back(i);
    }
    shared.group_slot.resize(shared.slots.size());
    shared.workers.reserve(threads);
    shared.max_workers = threads;
    for (unsigned i = 0; i < FIRST_WORKERS; ++i) start_worker(&shared);
    if (shared.workers.empty()) return decode_rest(reader, 0, sink, console);
    full = write_full_segments(&shared, sink, console, &text_size, &sink_failed);
    for (std::thread& worker : shared.workers) worker.join();
  } catch (const std::bad_alloc&) {
    return {LZW_NO_MEMORY, 0, 0, 0, 0};
  }
  const uint64_t offset = full * FULL_SEGMENT_BYTES;
  if (sink_failed) return {LZW_OUTPUT_ERROR, 0, text_size, offset * 8, 0};

  LzwResult result = decode_rest(reader, offset, sink, console);
  result.output_size += text_size;
  return result;
}
