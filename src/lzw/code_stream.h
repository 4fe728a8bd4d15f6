// The code stream shared by both sides of the codec: the bit-packing layer
// and the stream state. Internal to the lzw folder (and its tests).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lzw/lzw.h"

// The width rule. The writer widens its codes when the number of the next
// entry reaches 2^width. The reader defines each entry one code later than
// the writer, so it widens when the number reaches 2^width - 1.
inline constexpr int writer_widen_at(int width) { return 1 << width; }
inline constexpr int reader_widen_at(int width) { return writer_widen_at(width) - 1; }

// Data codes are numbered from 1 in each segment: code k is written while
// entry FIRST_FREE_CODE + k - 1 is the next one. The last data code written
// with `width` bits; the widest width takes the rest of the segment.
inline constexpr int last_code_of_width(int width) {
  return width >= MAX_CODE_WIDTH ? MAX_CODES : writer_widen_at(width) - FIRST_FREE_CODE;
}

// The width of data code k of a segment.
inline constexpr int segment_code_width(int k) {
  int width = MIN_CODE_WIDTH;
  while (k > last_code_of_width(width)) ++width;
  return width;
}

// A full segment: every entry made, then the table-full literal and
// CLEAR_CODE. Its length follows from the width rule alone, and it ends on
// a byte boundary, so the full segments of a stream start at known bytes.
// Data codes of a full segment that make an entry: one for each entry 258
// to 4095; the table-full literal follows them.
inline constexpr int SEGMENT_CODES = MAX_CODES - FIRST_FREE_CODE;
inline constexpr int FULL_SEGMENT_CODES = SEGMENT_CODES + 1;  // data codes, the literal included
// The width of the widest code that makes an entry.
inline constexpr int WIDEST_ENTRY_WIDTH = segment_code_width(SEGMENT_CODES);

// Bits of the first k data codes of a segment, one run of a width at a time.
constexpr uint64_t segment_bits(int k) {
  uint64_t bits = 0;
  int first = 1;
  for (int width = MIN_CODE_WIDTH; first <= k; ++width) {
    const int last = k < last_code_of_width(width) ? k : last_code_of_width(width);
    bits += static_cast<uint64_t>(last - first + 1) * static_cast<uint64_t>(width);
    first = last + 1;
  }
  return bits;
}
inline constexpr uint64_t FULL_SEGMENT_BITS = segment_bits(FULL_SEGMENT_CODES) + MAX_CODE_WIDTH;  // CLEAR_CODE last
inline constexpr size_t FULL_SEGMENT_BYTES = FULL_SEGMENT_BITS / 8;
static_assert(FULL_SEGMENT_BITS % 8 == 0, "full segments end on a byte boundary");

// The compressor's stream: the bytes so far.
struct CodeStream {
  uint8_t* buffer;        // the stream in memory; zero from its last bit to the end of the next 8 bytes
  size_t capacity;        // bytes of buffer
  uint64_t bit_position;  // where the next code is written
  int code_width;         // bits of the next code written by write_code, 9 to 13
};

// Makes room for the codes that `input` more bytes can produce (one code a
// byte, a CLEAR_CODE a full segment, the end), each at most MAX_CODE_WIDTH
// bits, and for word writes of up to 8 bytes past the last one;
// false when out of memory. The new room is not cleared: the packer stores
// whole words, zero past their last bit.
bool reserve_stream(CodeStream* stream, size_t input);

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

inline void store_le32(uint8_t* p, uint32_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  std::memcpy(p, &word, sizeof word);
}

// Appends a code at bit_position with code_width bits, a word at a time:
// bit i of the code goes to stream bit bit_position + i. The buffer is zero
// for 8 bytes past the stream, so OR-ing the bits in is the same as setting
// and clearing each one; the two codes at most written between packings
// stay within those bytes.
inline void write_code(CodeStream* stream, int code) {
  uint8_t* p = stream->buffer + (stream->bit_position >> 3);
  store_le32(p, load_le32(p) | (static_cast<uint32_t>(code) << (stream->bit_position & 7)));
  stream->bit_position += static_cast<uint64_t>(stream->code_width);
}

// Readable bytes that the decoder keeps after the bytes loaded, so that a
// code is always fetched with one 4-byte load.
inline constexpr size_t READ_PADDING = 8;
static_assert(MAX_CODE_WIDTH + 7 <= 32, "a code and its bit offset fit one 4-byte load");

// Takes the `width` bits at *position from `buffer`, or returns -1 (and
// moves nothing) when they run past the first `limit` bits. `mask` is
// 2^width - 1, kept by the caller so that it is not worked out per code.
inline int read_code(const uint8_t* buffer, uint64_t limit, uint64_t* position, int width, uint32_t mask) {
  const uint64_t at = *position;
  const uint64_t end = at + static_cast<uint64_t>(width);
  if (end > limit) return -1;
  *position = end;
  return static_cast<int>((load_le32(buffer + (at >> 3)) >> (at & 7)) & mask);
}

// Decompressor dictionary. Every string an entry stands for has already
// been written out, so an entry is kept as the place of its bytes in the
// output window: the string of the previous code plus one byte, which is
// the first byte written after it. The roots point at a table of the 256
// byte values kept in front of the window.
struct DecoderEntry {
  uint32_t offset;  // window offset of the string's first byte
  uint32_t length;  // at most MAX_CODES - CLEAR_CODE
};

// The decoder's code numbering: the next entry, the width and mask of the
// next code, and the next_code at which the width grows.
struct DecoderCodes {
  int next_code;
  int code_width;
  uint32_t code_mask;
  int widen_at;
};

// The decoder's dictionary reset: entries are rewritten in place as they
// are made again, so only the numbering starts anew.
inline void reset_dictionary(DecoderCodes* codes) {
  codes->next_code = FIRST_FREE_CODE;
  codes->code_width = MIN_CODE_WIDTH;
  codes->code_mask = (1u << MIN_CODE_WIDTH) - 1;
  codes->widen_at = reader_widen_at(MIN_CODE_WIDTH);
}

// The writer makes no entry for the last data code of a stream, the reader
// does: when that entry widens the reader's codes, END_CODE comes one bit
// narrower than it is read. True right after such an entry.
inline bool end_code_read_wider(const DecoderCodes& codes) {
  return codes.next_code == reader_widen_at(codes.code_width - 1);
}

// Adds the previous string (at offset, length) plus the byte that follows
// it as entry next_code and applies the reader's width rule.
inline void add_entry(DecoderEntry* entries, DecoderCodes* codes, uint32_t offset, uint32_t length) {
  entries[codes->next_code] = {offset, length};
  if (++codes->next_code == codes->widen_at) {
    ++codes->code_width;
    codes->code_mask = (1u << codes->code_width) - 1;
    codes->widen_at = reader_widen_at(codes->code_width);
  }
}

// Segments decoded alone, each from a fresh dictionary, for the parallel
// decoder. A decoder holds a dictionary, reused from segment to segment.
struct SegmentDecoder;
SegmentDecoder* segment_decoder_create();  // nullptr when out of memory
void segment_decoder_destroy(SegmentDecoder* decoder);

// The text of segments decoded one after another. With a `room` of n
// bytes it never grows: it holds n bytes of text and at most one string
// more; with 0 it grows as needed.
struct SegmentText;
SegmentText* segment_text_create(size_t room);  // nullptr when out of memory
void segment_text_destroy(SegmentText* text);
const uint8_t* segment_text_data(const SegmentText* text, size_t* size);
void segment_text_clear(SegmentText* text);

// What the bytes of one segment held.
struct SegmentResult {
  bool full;         // the codes end with CLEAR_CODE in the last bit of the bytes
  LzwStatus status;  // LZW_NO_MEMORY also when the text ran out of room
};

// Decodes `size` bytes at `data` (READ_PADDING readable bytes after them)
// as the codes that follow a CLEAR_CODE and appends their text to `text`;
// a segment that is not full leaves `text` as it was.
SegmentResult decode_segment(SegmentDecoder* decoder, const uint8_t* data, size_t size, SegmentText* text);

// The text a slot of the parallel decoder holds: enough for the groups of
// most texts, and with the group's codes the whole of a worker's memory.
inline constexpr size_t SLOT_TEXT_BYTES = size_t{1} << 20;

// lzw_decode_parallel with slots of `slot_text` bytes (at least 1), so
// that short streams too reach the segments that do not fit.
LzwResult decode_parallel(StreamReader reader, ByteSink sink, LzwTrace trace, unsigned threads,
                          size_t slot_text);

// The sequential decoder on the stream from byte `offset` on (a segment's
// start, where the dictionary is fresh), its result counted from the
// stream's start: the parallel decoder's way on from its last full segment,
// and the whole decoder of builds without threads.
LzwResult decode_rest(StreamReader reader, uint64_t offset, ByteSink sink, LzwTrace trace);
