// The parallel decoder. Every full segment of a stream is FULL_SEGMENT_BYTES
// long and ends with CLEAR_CODE on a byte boundary, so segment i starts at
// byte i * FULL_SEGMENT_BYTES for as long as the segments before it are
// full, and each can be decoded from a fresh dictionary without the others.
// Workers decode groups of segments into slots of a fixed size, a bounded
// number ahead of the writer, and the caller's thread (the writer) hands
// them on in order, starting more workers (up to the threads allowed)
// while it finds itself waiting. A segment whose text does not fit the
// room left in its slot is decoded by the writer itself, straight to the
// sink, so memory stays a few MiB per worker whatever the text; so is the
// next segment whenever no worker has taken it yet. The first
// segment that is not full (the last one, a CLEAR_CODE elsewhere, damage)
// is handed with the rest of the stream to the sequential decoder, which
// therefore gives exactly its own bytes, messages and statuses.
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lzw/code_stream.h"

namespace {

// A worker takes a group of consecutive segments at a time, so that the
// threads meet once per group rather than once per segment, and each
// worker brings two slots, so that it can decode one group while the
// writer hands on the other.
constexpr uint64_t MAX_GROUP_SEGMENTS = 16;
constexpr unsigned SLOTS_PER_WORKER = 2;
// Workers started at once; the writer starts more while it has to wait.
constexpr unsigned FIRST_WORKERS = 1;
// Beyond this many, the writer's pace, not the workers', sets the speed.
constexpr unsigned MAX_WORKERS = 16;

// The segments of a group that fit a slot of `slot_text` bytes, by the
// text of the segments decoded last; 0 when one does not fit: the workers
// then take nothing, and the writer decodes the segments itself until one
// fits again.
uint64_t group_segments(size_t segment_text, size_t slot_text) {
  if (segment_text == 0) return MAX_GROUP_SEGMENTS;
  return std::min<uint64_t>(MAX_GROUP_SEGMENTS, slot_text / segment_text);
}

// A group taken by a worker: segments first to end - 1, of which the
// leading `full` ones are in the slot's text; the writer decodes the rest.
struct Slot {
  SegmentText* text = nullptr;
  uint64_t first = 0;
  uint64_t end = 0;
  uint64_t full = 0;
  bool done = false;  // decoded: the writer's until it frees the slot
};

// What a worker decodes with, made before it starts.
struct WorkerKit {
  SegmentDecoder* decoder = nullptr;
  // A group's codes, with READ_PADDING bytes after the last segment.
  std::vector<uint8_t> bytes;
};

// Everything below the mutex is read and written under it; a slot's
// `text` belongs to the worker that took it until it is done, then to the
// writer until the writer frees it.
struct Shared {
  StreamReader reader;
  size_t slot_text;  // the text a slot holds
  std::mutex mutex;
  std::condition_variable work_changed;  // workers wait here for a free slot and a group that fits, or stop
  std::condition_variable slot_done;     // the writer waits here for a group
  std::vector<Slot> slots;               // made whole before any worker starts
  std::vector<size_t> free_slots;        // the last freed on top, so that the buffers in use stay warm
  uint64_t next = 0;                     // the first segment of the next group taken
  size_t segment_text = 0;               // text of a segment decoded last; slot_text + 1: too big
  unsigned idle = 0;                     // workers waiting to take a group
  bool stop = false;
};

void slot_free(Slot* slot) {
  segment_text_destroy(slot->text);
  slot->text = nullptr;
}

void kit_free(WorkerKit* kit) {
  segment_decoder_destroy(kit->decoder);
  kit->decoder = nullptr;
}

void work(Shared* shared, WorkerKit* kit) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    ++shared->idle;
    shared->work_changed.wait(lock, [&] {
      return shared->stop ||
             (!shared->free_slots.empty() && group_segments(shared->segment_text, shared->slot_text) != 0);
    });
    --shared->idle;
    if (shared->stop) break;
    Slot& slot = shared->slots[shared->free_slots.back()];
    shared->free_slots.pop_back();
    // Groups grow with the stream taken so far, so that the writer waits
    // little for the first ones, and not at all on a short stream.
    const uint64_t segments = std::min<uint64_t>(group_segments(shared->segment_text, shared->slot_text),
                                                 std::max<uint64_t>(shared->next / 2, 1));
    slot.first = shared->next;
    slot.end = slot.first + segments;
    shared->next = slot.end;
    lock.unlock();

    segment_text_clear(slot.text);
    uint64_t full = 0;
    bool no_room = false;
    size_t got = 0;
    if (shared->reader.read_at(shared->reader.context, slot.first * FULL_SEGMENT_BYTES,
                                                kit->bytes.data(), segments * FULL_SEGMENT_BYTES, &got)) {
      for (const uint64_t present = got / FULL_SEGMENT_BYTES; full < present; ++full) {
        const SegmentResult result =
            decode_segment(kit->decoder, kit->bytes.data() + full * FULL_SEGMENT_BYTES, FULL_SEGMENT_BYTES, slot.text);
        if (!result.full) {
          no_room = result.status == LZW_NO_MEMORY;
          break;
        }
      }
    }
    size_t text_size = 0;
    segment_text_data(slot.text, &text_size);

    lock.lock();
    slot.full = full;
    slot.done = true;
    // The next groups' size: a segment more than this one would have
    // overflowed its slot.
    if (no_room)
      shared->segment_text = shared->slot_text / (full + 1) + 1;
    else if (full != 0)
      shared->segment_text = text_size / full;
    shared->slot_done.notify_one();
  }
}

// The worker threads, each with its kit and two slots: made one at a time
// by the writer, stopped and joined on every path out.
struct Crew {
  Shared* shared;
  unsigned allowed;
  std::vector<WorkerKit> kits;
  std::vector<std::thread> threads;

  ~Crew() {
    {
      const std::lock_guard<std::mutex> lock(shared->mutex);
      shared->stop = true;
    }
    shared->work_changed.notify_all();
    for (std::thread& thread : threads) thread.join();
    for (WorkerKit& kit : kits) kit_free(&kit);
    for (Slot& slot : shared->slots) slot_free(&slot);
  }
};

// One worker more, with its kit and slots, if the limit allows and they
// can be had; false otherwise. Called by the writer without the lock.
bool start_worker(Crew* crew) {
  Shared* shared = crew->shared;
  const size_t index = crew->threads.size();
  if (index >= crew->allowed) return false;
  WorkerKit& kit = crew->kits[index];
  Slot* const slots = &shared->slots[index * SLOTS_PER_WORKER];
  kit.decoder = segment_decoder_create();
  bool made = kit.decoder != nullptr;
  for (unsigned i = 0; made && i < SLOTS_PER_WORKER; ++i)
    made = (slots[i].text = segment_text_create(shared->slot_text)) != nullptr;
  try {
    if (made) kit.bytes.assign(MAX_GROUP_SEGMENTS * FULL_SEGMENT_BYTES + READ_PADDING, 0);
  } catch (const std::bad_alloc&) {
    made = false;
  }
  if (made) {
    try {
      crew->threads.emplace_back(work, shared, &kit);  // the capacity was reserved
    } catch (const std::exception&) {                  // no thread could be made
      made = false;
    }
  }
  if (!made) {
    kit_free(&kit);
    for (unsigned i = 0; i < SLOTS_PER_WORKER; ++i) slot_free(&slots[i]);
    crew->allowed = static_cast<unsigned>(index);
    return false;
  }
  {
    const std::lock_guard<std::mutex> lock(shared->mutex);
    for (unsigned i = 0; i < SLOTS_PER_WORKER; ++i) shared->free_slots.push_back(index * SLOTS_PER_WORKER + i);
  }
  shared->work_changed.notify_all();
  return true;
}

// The writer's own decoder, for the segments that did not fit a slot.
struct OwnDecoder {
  SegmentDecoder* decoder;
  SegmentText* text;  // grows to the longest segment's text
  std::vector<uint8_t> bytes;
};

// What the writer has handed on.
struct Written {
  uint64_t segments = 0;  // full segments
  uint64_t text_size = 0;
  bool sink_failed = false;
};

bool hand_on(const uint8_t* data, size_t size, uint64_t segments, ByteSink sink, LzwTrace trace,
             Written* written) {
  if (size != 0 && !sink.write(sink.context, data, size)) {
    written->sink_failed = true;
    return false;
  }
  if (trace.level != 0)
    for (uint64_t i = 0; i < segments; ++i) lzw_report(trace, {LZW_TRACE_RESET, CLEAR_CODE, 0, nullptr, 0, false});
  written->text_size += size;
  written->segments += segments;
  return true;
}

// Decodes segment `segment` on the writer's thread and hands it on; false
// when it is not full (or the sink failed).
bool write_own_segment(Shared* shared, OwnDecoder* own, uint64_t segment, ByteSink sink, LzwTrace trace,
                       Written* written) {
  size_t got = 0;
  if (!shared->reader.read_at(shared->reader.context, segment * FULL_SEGMENT_BYTES, own->bytes.data(),
                              FULL_SEGMENT_BYTES, &got) ||
      got != FULL_SEGMENT_BYTES)
    return false;
  segment_text_clear(own->text);
  if (!decode_segment(own->decoder, own->bytes.data(), FULL_SEGMENT_BYTES, own->text).full) return false;
  size_t size = 0;
  const uint8_t* data = segment_text_data(own->text, &size);
  bool fits_again = false;
  {
    const std::lock_guard<std::mutex> lock(shared->mutex);
    fits_again = group_segments(shared->segment_text, shared->slot_text) == 0 &&
                 group_segments(size, shared->slot_text) != 0;
    shared->segment_text = size;
  }
  if (fits_again) shared->work_changed.notify_all();  // the workers take groups again
  return hand_on(data, size, 1, sink, trace, written);
}

// Hands on the groups' text in order while the workers decode ahead, up
// to the first segment that is not full.
void write_full_segments(Crew* crew, OwnDecoder* own, ByteSink sink, LzwTrace trace, Written* written) {
  Shared* shared = crew->shared;
  for (;;) {
    const uint64_t first = written->segments;
    std::unique_lock<std::mutex> lock(shared->mutex);
    const auto find = [&]() -> Slot* {
      for (Slot& slot : shared->slots)
        if (slot.done && slot.first == first) return &slot;
      return nullptr;
    };
    Slot* slot = find();
    if (slot == nullptr && shared->next == first) {
      // No worker has taken the next segment yet (they may not even have
      // started): the writer decodes it itself rather than wait.
      shared->next = first + 1;
      lock.unlock();
      if (!write_own_segment(shared, own, first, sink, trace, written)) return;
      continue;
    }
    if (slot == nullptr) {
      // The writer waits for the workers: one more, unless one is idle.
      if (shared->idle == 0) {
        lock.unlock();
        start_worker(crew);
        lock.lock();
      }
      shared->slot_done.wait(lock, [&] { return (slot = find()) != nullptr; });
    }
    lock.unlock();
    size_t size = 0;
    const uint8_t* data = segment_text_data(slot->text, &size);
    const bool ok = hand_on(data, size, slot->full, sink, trace, written);
    const uint64_t own_from = first + slot->full;  // the slot is not read once freed
    const uint64_t end = slot->end;
    lock.lock();
    slot->done = false;
    shared->free_slots.push_back(static_cast<size_t>(slot - shared->slots.data()));
    lock.unlock();
    shared->work_changed.notify_one();  // one group more may be taken
    if (!ok) return;
    for (uint64_t segment = own_from; segment < end; ++segment)
      if (!write_own_segment(shared, own, segment, sink, trace, written)) return;
  }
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

LzwResult decode_parallel(StreamReader reader, ByteSink sink, LzwTrace trace, unsigned threads,
                          size_t slot_text) {
  // The code-by-code traces follow the stream in order, and a stream
  // shorter than two full segments has nothing to share: those stay
  // sequential.
  uint8_t probe[1];
  size_t got = 0;
  const bool long_stream =
      reader.read_at(reader.context, 2 * FULL_SEGMENT_BYTES, probe, sizeof probe, &got) && got == sizeof probe;
  if (threads <= 1 || trace.level >= 2 || !long_stream) return decode_rest(reader, 0, sink, trace);
  const unsigned allowed = std::min(threads, MAX_WORKERS);
  Written written;
  {
    // Whatever cannot be had here leaves the stream to the sequential
    // decoder: the workers' memory is an addition, never a requirement.
    Shared shared;
    shared.reader = reader;
    shared.slot_text = std::max<size_t>(slot_text, 1);  // a room of 0 would grow
    std::unique_ptr<OwnDecoder, void (*)(OwnDecoder*)> own(new (std::nothrow) OwnDecoder{}, [](OwnDecoder* o) {
      segment_decoder_destroy(o->decoder);
      segment_text_destroy(o->text);
      delete o;
    });
    try {
      shared.slots.resize(static_cast<size_t>(allowed) * SLOTS_PER_WORKER);
      shared.free_slots.reserve(shared.slots.size());
      if (own) own->bytes.assign(FULL_SEGMENT_BYTES + READ_PADDING, 0);
    } catch (const std::bad_alloc&) {
      own.reset();
    }
    if (own) {
      own->decoder = segment_decoder_create();
      own->text = segment_text_create(0);
    }
    if (!own || own->decoder == nullptr || own->text == nullptr) return decode_rest(reader, 0, sink, trace);
    Crew crew = {&shared, allowed, {}, {}};
    try {
      crew.kits.resize(allowed);
      crew.threads.reserve(allowed);
    } catch (const std::bad_alloc&) {
      crew.allowed = 0;
    }
    for (unsigned i = 0; i < FIRST_WORKERS; ++i) start_worker(&crew);
    if (crew.threads.empty()) return decode_rest(reader, 0, sink, trace);
    write_full_segments(&crew, own.get(), sink, trace, &written);
  }  // the workers stopped and joined, their memory and the writer's freed
  const uint64_t offset = written.segments * FULL_SEGMENT_BYTES;
  if (written.sink_failed) return {LZW_OUTPUT_ERROR, 0, written.text_size, offset * 8, 0};
  LzwResult result = decode_rest(reader, offset, sink, trace);
  result.output_size += written.text_size;
  return result;
}
