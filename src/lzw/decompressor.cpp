// The decompressor: rebuilds the compressor's dictionary one code behind it
// and writes every string into an output window that is handed on in large
// blocks. The stream comes in pieces from a source.
#include <cstdlib>
#include <cstring>

#include "lzw/code_stream.h"

namespace {

// The longest string (slot 4095) is 3839 bytes; strings are copied 16 bytes
// at a time, so the window keeps that much room past its end.
constexpr size_t MAX_STRING_LENGTH = MAX_CODES - CLEAR_CODE;
constexpr size_t COPY_SLACK = 16;
constexpr size_t STRING_ROOM = MAX_STRING_LENGTH + COPY_SLACK;
// The window starts with the 256 byte values, the strings of the roots.
constexpr size_t ROOTS = 256;
// At a CLEAR_CODE no entry refers back into the window any more; a window
// fuller than this is handed on there. One segment adds at most about 7 MB,
// so the window stays bounded whatever the stream.
constexpr size_t FLUSH_THRESHOLD = size_t{1} << 20;

struct Window {
  uint8_t* data;
  size_t capacity;
  size_t used;  // ROOTS when empty
  uint64_t flushed;
  ByteSink sink;
  bool fixed;  // never grown: a string that does not fit ends the decoding
};

// The window helpers take and give the window by value, so that the
// decoding loop's copy never has its address taken and stays in registers.
Window flush_window(Window window, bool* ok) {
  const size_t size = window.used - ROOTS;
  *ok = size == 0 || window.sink.write(window.sink.context, window.data + ROOTS, size);
  if (*ok) {
    window.flushed += size;
    window.used = ROOTS;
  }
  return window;
}

Window grow_window(Window window, bool* ok) {
  const size_t capacity = window.capacity * 2;
  auto* grown = window.fixed ? nullptr : static_cast<uint8_t*>(std::realloc(window.data, capacity));
  *ok = grown != nullptr;
  if (*ok) {
    window.data = grown;
    window.capacity = capacity;
  }
  return window;
}

LzwResult end_decoding(Window* window, Window w, LzwStatus status, uint64_t detail, uint64_t bits,
                       uint64_t stream_bits) {
  bool flushed = false;
  *window = flush_window(w, &flushed);
  if (!flushed && status == LZW_OK) status = LZW_OUTPUT_ERROR;
  return {status, detail, window->flushed, bits, status == LZW_OK ? stream_bits : 0};
}

// Stream bytes taken from a source at a time.
constexpr size_t INPUT_CAPACITY = size_t{1} << 16;

// The stream bytes within the decoder's reach: `size` bytes at `data`, a
// buffer of INPUT_CAPACITY bytes with READ_PADDING readable bytes after it,
// and the source of the rest.
struct Input {
  uint8_t* data;
  size_t size;
  uint64_t dropped;     // stream bytes before data[0]
  StreamSource source;  // read is nullptr once the source has ended
  bool failed;          // the source could not be read
};

// Called when the next code runs past the bytes held: keeps the bytes from
// the one holding bit `position` on (at most two), moves them to the front
// and reads more behind them; returns the bytes now held. The caller's bit
// position becomes position % 8. A source that gives nothing has ended.
// Out of line, and on a record in memory, so that the decoding loop keeps
// only its own state in registers.
[[gnu::noinline]] size_t refill(Input* input, uint64_t position) {
  const size_t keep_from = static_cast<size_t>(position >> 3);
  const size_t kept = input->size - keep_from;
  std::memmove(input->data, input->data + keep_from, kept);
  input->dropped += keep_from;
  size_t stored = 0;
  if (!input->source.read(input->source.context, input->data + kept, INPUT_CAPACITY - kept, &stored)) {
    input->failed = true;
    stored = 0;
  }
  if (stored == 0) input->source.read = nullptr;
  input->size = kept + stored;
  return input->size;
}

// Appends the string at `from`, of at most 16 bytes and wholly before its
// copy, to the window: one piece, loaded whole before it is stored.
inline void append_short_string(uint8_t* data, size_t to, size_t from) {
  uint8_t piece[COPY_SLACK];
  std::memcpy(piece, data + from, COPY_SLACK);
  std::memcpy(data + to, piece, COPY_SLACK);
}

// Appends a string that lies wholly before its copy, 16 bytes at a time. A
// piece may load bytes that an earlier piece has just stored, but only
// bytes past the string's end.
inline void append_earlier_string(uint8_t* data, size_t to, size_t from, size_t length) {
  append_short_string(data, to, from);
  if (length > COPY_SLACK) [[unlikely]] {
    for (size_t i = COPY_SLACK; i < length; i += COPY_SLACK) append_short_string(data, to + i, from + i);
  }
}

// Appends any string. Only the code that the decoder had not yet defined
// when it arrived overlaps its copy: that string is the previous one plus
// its own first byte, so its last byte is the first byte of the copy
// itself. The last byte is therefore copied once more at the end, when the
// first one has been written.
inline void append_string(uint8_t* data, size_t to, size_t from, size_t length) {
  append_earlier_string(data, to, from, length);
  data[to + length - 1] = data[from + length - 1];
}

// The entries of CLEAR_CODE and END_CODE, which no entry ever overwrites,
// hold this length, longer than any string: a fast run tells them apart
// from the strings it copies with the length test that it makes anyway.
constexpr uint32_t NO_STRING = 0xFFFFFFFFu;
static_assert(NO_STRING > MAX_STRING_LENGTH);

// The fast runs of trace levels 0 and 1 take RUN_CODES codes at a time
// from one 8-byte load: at least 57 bits of it are the stream's.
constexpr int RUN_CODES = 4;
constexpr uint64_t RUN_BITS = RUN_CODES * MAX_CODE_WIDTH;
static_assert(RUN_BITS <= 64 - 7 && READ_PADDING >= 8, "a run's codes fit one 8-byte load");

// The decoding loop keeps its state in locals and leaves through one exit,
// so that nothing takes their addresses and they stay in registers. Each
// step reads a code, checks it, makes the entry of the previous string plus
// the first byte of this one, and appends this one's string. Only a code
// that runs past the bytes held calls for a refill.
// At trace levels 0 and 1, runs of RUN_CODES codes skip the checks that
// cannot fail for them: the codes lie within the bytes held, the window has
// room for all their strings, the width does not change and the table does
// not fill. A run stops at the first code that is not the number of an
// existing string and hands it to the checked step, which thus sees every
// code in the same state as if it had read it itself.
// With Segment, the decoding ends at the first CLEAR_CODE, which is where
// a full segment ends, and the text stays in the window.
template <int Trace, bool Segment = false>
LzwResult decode(Input* const input, DecoderEntry* const entries, LzwTrace trace, Window* window,
                 SegmentResult* segment = nullptr) {
  const uint8_t* const in = input->data;
  uint64_t limit = static_cast<uint64_t>(input->size) * 8;
  uint64_t position = 0;
  DecoderCodes codes;
  reset_dictionary(&codes);
  Window w = *window;
  LzwStatus status = LZW_OK;
  uint64_t detail = 0;
  uint64_t wider_end = 0;  // 1 when END_CODE was read a bit wider than written
  bool ok = true;
  DecoderEntry last = {0, 0};  // the string appended last
  DecoderEntry entry;
  int code;
  bool have_code;  // a fast run stopped at this code: it is still to be checked

  const auto read = [&]() {
    int value = read_code(in, limit, &position, codes.code_width, codes.code_mask);
    // Each refill adds a byte or ends the source, and a code needs at most
    // two bytes more than are held: a few rounds at most.
    while (value < 0 && input->source.read != nullptr) [[unlikely]] {
      limit = static_cast<uint64_t>(refill(input, position)) * 8;
      position &= 7;
      value = read_code(in, limit, &position, codes.code_width, codes.code_mask);
    }
    if constexpr (Trace == 3) {
      if (value >= 0) lzw_report(trace, {LZW_TRACE_BITS, value, codes.code_width, nullptr, 0, false});
    }
    return value;
  };

  code = read();
  if (code < 0) goto truncated;
  if constexpr (Trace == 2) lzw_report(trace, {LZW_TRACE_READ, code, 0, nullptr, 0, true});
  if (code == END_CODE) goto done;  // END_CODE first: the stream of an empty source
  if (code > 255) goto corrupt;
  goto append;
  for (;;) {
    have_code = false;
    if constexpr (Trace < 2) {
      while (!have_code) {
        // A run makes RUN_CODES entries at most and ends below the next
        // width change, so it never widens the codes nor fills the table.
        const int run_end = codes.code_width < MAX_CODE_WIDTH ? codes.widen_at : 0;
        if (position + RUN_BITS > limit || w.used + RUN_CODES * STRING_ROOM > w.capacity ||
            codes.next_code + RUN_CODES >= run_end)
          break;
        const uint64_t run_start = position;
        uint64_t bits = load_le64(in + (run_start >> 3)) >> (run_start & 7);
        const int width = codes.code_width;
        const uint32_t mask = codes.code_mask;
        int next_code = codes.next_code;
        int k = 0;
#pragma GCC unroll 4
        for (; k < RUN_CODES; ++k) {
          code = static_cast<int>(bits & mask);
          bits >>= width;
          // A code of 12 bits at most, so entries holds it. The checked
          // step takes the entry this step defines, any code above it, and
          // CLEAR_CODE and END_CODE, known by their length.
          entry = entries[code];
          if (code >= next_code) [[unlikely]] break;
          if (entry.length <= COPY_SLACK) [[likely]] {
            append_short_string(w.data, w.used, entry.offset);
          } else {
            if (entry.length == NO_STRING) break;
            append_earlier_string(w.data, w.used, entry.offset, entry.length);
          }
          entries[next_code++] = {last.offset, last.length + 1};
          last = {static_cast<uint32_t>(w.used), entry.length};
          w.used += entry.length;
        }
        // k codes made their entries; a code that stopped the run is read too.
        have_code = k < RUN_CODES;
        position = run_start + static_cast<uint64_t>((k + (have_code ? 1 : 0)) * width);
        codes.next_code = next_code;
      }
    }
    if (!have_code) {
      code = read();
      if (code < 0) goto truncated;
      if constexpr (Trace == 2) lzw_report(trace, {LZW_TRACE_READ, code, 0, nullptr, 0, false});
    }
    if (code >= codes.next_code) {
      // The code this very step defines is the only one above the table.
      if (code != codes.next_code || code >= MAX_CODES) {
        // END_CODE written one bit narrower than it is read, with a pad bit
        // of 1 after it: no valid stream holds this value here.
        if (code == END_CODE + writer_widen_at(codes.code_width - 1) && end_code_read_wider(codes)) goto done;
        goto corrupt;
      }
    } else if (static_cast<unsigned>(code - CLEAR_CODE) <= 1) {
      if (code == END_CODE) goto done;
      if constexpr (Segment) {
        segment->full = position == limit && codes.next_code == MAX_CODES;
        goto end;
      }
      reset_dictionary(&codes);
      if (trace.level != 0) lzw_report(trace, {LZW_TRACE_RESET, CLEAR_CODE, 0, nullptr, 0, false});
      if (w.used >= FLUSH_THRESHOLD) {
        w = flush_window(w, &ok);
        if (!ok) goto output_error;
      }
      code = read();
      if (code < 0) goto truncated;
      if (code == END_CODE) goto done;  // the source ended with a full table
      if (code > 255) goto corrupt;
      goto append;
    }
    if (codes.next_code == MAX_CODES) {
      status = LZW_OVERFLOW;
      goto end;
    }
    add_entry(entries, &codes, last.offset, last.length + 1);
  append:
    if (w.used + STRING_ROOM > w.capacity) {
      w = grow_window(w, &ok);
      if (!ok) goto no_memory;
    }
    entry = entries[code];
    append_string(w.data, w.used, entry.offset, entry.length);
    last = {static_cast<uint32_t>(w.used), entry.length};
    w.used += entry.length;
    if constexpr (Trace == 2) {
      lzw_report(trace, {LZW_TRACE_DECODED, code, 0, w.data + last.offset, w.used - last.offset, false});
    }
  }

done:
  if constexpr (Trace == 2) lzw_report(trace, {LZW_TRACE_END, END_CODE, 0, nullptr, 0, false});
  if (end_code_read_wider(codes)) wider_end = 1;
  goto end;
truncated:
  status = input->failed ? LZW_INPUT_ERROR : LZW_TRUNCATED;
  detail = input->dropped + input->size;
  goto end;
corrupt:
  status = LZW_CORRUPT;
  detail = static_cast<uint64_t>(code);
  goto end;
no_memory:
  status = LZW_NO_MEMORY;
  goto end;
output_error:
  status = LZW_OUTPUT_ERROR;
end:
  const uint64_t bits = input->dropped * 8 + position;
  if constexpr (Segment) {
    *window = w;
    return {status, detail, 0, bits, 0};
  }
  return end_decoding(window, w, status, detail, bits, bits - wider_end);
}

// A dictionary: the roots are the window's first ROOTS bytes.
DecoderEntry* create_entries() {
  auto* entries = static_cast<DecoderEntry*>(std::malloc(MAX_CODES * sizeof(DecoderEntry)));
  if (entries == nullptr) return nullptr;
  for (uint32_t b = 0; b < ROOTS; ++b) entries[b] = {b, 1};
  entries[CLEAR_CODE] = {0, NO_STRING};
  entries[END_CODE] = {0, NO_STRING};
  return entries;
}

// A window of `capacity` bytes that starts with the roots; false when out
// of memory.
bool create_window(Window* window, size_t capacity, bool fixed, ByteSink sink) {
  *window = {static_cast<uint8_t*>(std::malloc(capacity)), capacity, ROOTS, 0, sink, fixed};
  if (window->data == nullptr) return false;
  for (size_t b = 0; b < ROOTS; ++b) window->data[b] = static_cast<uint8_t>(b);
  return true;
}

// The first window of a decoder that grows it: up to the flush threshold
// and the segment that crosses it, or a whole segment.
constexpr size_t FIRST_WINDOW = ROOTS + (size_t{1} << 16) + STRING_ROOM;

}  // namespace

struct SegmentDecoder {
  DecoderEntry* entries;
};

SegmentDecoder* segment_decoder_create() {
  auto* decoder = static_cast<SegmentDecoder*>(std::malloc(sizeof(SegmentDecoder)));
  if (decoder == nullptr) return nullptr;
  decoder->entries = create_entries();
  if (decoder->entries == nullptr) {
    std::free(decoder);
    return nullptr;
  }
  return decoder;
}

void segment_decoder_destroy(SegmentDecoder* decoder) {
  if (decoder == nullptr) return;
  std::free(decoder->entries);
  std::free(decoder);
}

struct SegmentText {
  Window window;
};

SegmentText* segment_text_create(size_t room) {
  auto* text = static_cast<SegmentText*>(std::malloc(sizeof(SegmentText)));
  if (text == nullptr) return nullptr;
  const bool fixed = room != 0;
  if (!create_window(&text->window, fixed ? ROOTS + room + STRING_ROOM : FIRST_WINDOW, fixed, {nullptr, nullptr})) {
    std::free(text);
    return nullptr;
  }
  return text;
}

void segment_text_destroy(SegmentText* text) {
  if (text == nullptr) return;
  std::free(text->window.data);
  std::free(text);
}

const uint8_t* segment_text_data(const SegmentText* text, size_t* size) {
  *size = text->window.used - ROOTS;
  return text->window.data + ROOTS;
}

void segment_text_clear(SegmentText* text) { text->window.used = ROOTS; }

SegmentResult decode_segment(SegmentDecoder* decoder, const uint8_t* data, size_t size, SegmentText* text) {
  Window* window = &text->window;
  const size_t before = window->used;
  // The bytes are all there is: no source behind them.
  Input input = {const_cast<uint8_t*>(data), size, 0, {nullptr, nullptr}, false};
  SegmentResult segment = {false, LZW_OK};
  const LzwResult result = decode<0, true>(&input, decoder->entries, NO_TRACE, window, &segment);
  segment.status = result.status;
  if (result.status != LZW_OK) segment.full = false;
  if (!segment.full) window->used = before;
  return segment;
}

LzwResult lzw_decode_source(StreamSource source, ByteSink sink, LzwTrace trace) {
  auto* buffer = static_cast<uint8_t*>(std::calloc(INPUT_CAPACITY + READ_PADDING, 1));
  DecoderEntry* const decoder_entries = create_entries();
  Window window;
  const bool created = create_window(&window, FIRST_WINDOW, false, sink);
  LzwResult result = {LZW_NO_MEMORY, 0, 0, 0, 0};
  if (buffer != nullptr && decoder_entries != nullptr && created) {
    Input input = {buffer, 0, 0, source, false};
    switch (trace.level) {
      case 2: result = decode<2>(&input, decoder_entries, trace, &window); break;
      case 3: result = decode<3>(&input, decoder_entries, trace, &window); break;
      default: result = decode<0>(&input, decoder_entries, trace, &window); break;
    }
  }
  std::free(window.data);
  std::free(decoder_entries);
  std::free(buffer);
  return result;
}

namespace {

// The stream from byte `offset` on, for the sequential decoder.
struct ReaderRest {
  StreamReader reader;
  uint64_t offset;
};

bool read_rest(void* context, uint8_t* data, size_t capacity, size_t* stored) {
  auto* rest = static_cast<ReaderRest*>(context);
  if (!rest->reader.read_at(rest->reader.context, rest->offset, data, capacity, stored)) return false;
  rest->offset += *stored;
  return true;
}

}  // namespace

LzwResult decode_rest(StreamReader reader, uint64_t offset, ByteSink sink, LzwTrace trace) {
  ReaderRest rest = {reader, offset};
  LzwResult result = lzw_decode_source({read_rest, &rest}, sink, trace);
  if (result.status == LZW_TRUNCATED || result.status == LZW_INPUT_ERROR) result.detail += offset;
  result.bits_read += offset * 8;
  if (result.status == LZW_OK) result.stream_bits += offset * 8;
  return result;
}

bool read_memory_at(void* stream, uint64_t offset, uint8_t* data, size_t size, size_t* got) {
  const auto* memory = static_cast<const MemoryStream*>(stream);
  const size_t from = offset < memory->size ? static_cast<size_t>(offset) : memory->size;
  *got = memory->size - from < size ? memory->size - from : size;
  if (*got != 0) std::memcpy(data, memory->data + from, *got);
  return true;
}

LzwResult lzw_decode(const uint8_t* data, size_t size, ByteSink sink, LzwTrace trace) {
  const MemoryStream stream = {data, size};
  return decode_rest(memory_reader(&stream), 0, sink, trace);
}

// Whichever decode_parallel the build has: on several threads, or on the
// caller's alone.
LzwResult lzw_decode_parallel(StreamReader reader, ByteSink sink, LzwTrace trace, unsigned threads) {
  return decode_parallel(reader, sink, trace, threads, SLOT_TEXT_BYTES);
}
