// The code stream shared by both sides of the codec: the bit-packing layer
// and the stream state. Internal to the lzw folder (and its tests).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
// The widest code that makes an entry.
inline constexpr int WIDEST_ENTRY_CODE = segment_code_width(SEGMENT_CODES);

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

// The compressor's stream: the bytes so far and the numbering of codes.
struct CodeStream {
  uint8_t* buffer;        // the stream in memory; zero wherever no code was written
  size_t capacity;        // bytes of buffer
  uint64_t bit_position;  // where the next code is written
  int code_width;         // bits of the next code, 9 to 13
  int next_code;          // number of the next entry, 258 to 4096
  int grow_at;            // the next_code that widens the codes: 2^code_width
};

// Makes room for the codes that `input` more bytes can produce (one code a
// byte, a CLEAR_CODE a full segment, the end), each at most MAX_CODE_WIDTH
// bits, and for word writes of up to 8 bytes past the last one;
// false when out of memory. The new room is zero unless `zero_new` is
// false (for a writer that stores whole words with zeros past its last bit).
bool reserve_stream(CodeStream* stream, size_t input, bool zero_new = true);

// Stream bit k is bit (k mod 8) of byte (k / 8).
int get_bit(const uint8_t* buffer, uint64_t position);

// The trace of level 3: the `width` bits of the code at `position`, read
// back from the buffer most significant first, and a line end.
void print_code_bits(FILE* out, const uint8_t* buffer, uint64_t position, int width);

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
// past the stream, so OR-ing the bits in is the same as setting and clearing
// each one; it needs 4 bytes of room past the last byte touched.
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

// Compressor dictionary: a trie with one node per code. The children of all
// nodes are kept in one small open-addressing hash table keyed by (parent
// code, byte), small enough to stay in the near caches: a lookup costs
// about one load however many children a node has.
struct EncoderNode {
  uint16_t character;  // the byte the node appends to its parent's string
  uint32_t slot;       // where the link from the parent sits in `children`
};

inline constexpr int CHILD_TABLE_BITS = 14;
inline constexpr uint32_t CHILD_TABLE_SIZE = 1u << CHILD_TABLE_BITS;  // four slots a code
// A slot holds the key (parent << 8 | byte) above the child's code. No node
// has a child under code 4095 (the table is reset as soon as that entry is
// made), so all ones marks a free slot.
inline constexpr uint32_t FREE_SLOT = 0xFFFFFFFFu;
inline constexpr uint32_t CODE_MASK = MAX_CODES - 1;
static_assert(2 * ENTRY_BITS + 8 <= 32, "a parent, a byte and a child code fit one slot");

// The core of trace levels 0 and 1 (encode_fast.h), and its dictionary
// query: the child of `parent` for byte c in the current segment, or -1.
struct FastEncoder;
int fast_find_child(const FastEncoder* encoder, int parent, int c);

struct LzwEncoder {
  LzwConsole console;
  CodeStream stream;
  FastEncoder* fast;  // the core of levels 0 and 1; nullptr at levels 2 and 3
  int current_node;   // code of the string matched so far; -1 when there is none
  EncoderNode encoder_nodes[MAX_CODES];
  uint32_t children[CHILD_TABLE_SIZE];
};

inline uint32_t child_slot(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - CHILD_TABLE_BITS); }

// The child of `parent` for byte c, or -1; `slot` is left where the child
// is or where it would be added in the hashed table.
inline int find_child(const LzwEncoder* encoder, int parent, int c, uint32_t* slot) {
  if (encoder->fast != nullptr) {
    *slot = 0;
    return fast_find_child(encoder->fast, parent, c);
  }
  const uint32_t key = static_cast<uint32_t>(parent) << 8 | static_cast<uint32_t>(c);
  uint32_t at = child_slot(key);
  for (;;) {
    const uint32_t entry = encoder->children[at];
    if ((entry >> ENTRY_BITS) == key) {
      *slot = at;
      return static_cast<int>(entry & CODE_MASK);
    }
    if (entry == FREE_SLOT) {
      *slot = at;
      return -1;
    }
    at = (at + 1) & (CHILD_TABLE_SIZE - 1);
  }
}

void reset_dictionary(LzwEncoder* encoder, bool keep_roots);
// Adds the string of `parent` followed by c as entry next_code of `stream`,
// at the free `slot` that the failed lookup found, and applies the writer's
// width rule.
inline void add_entry(LzwEncoder* encoder, CodeStream* stream, int parent, int c, uint32_t slot) {
  const int code = stream->next_code;
  encoder->encoder_nodes[code] = {static_cast<uint16_t>(c), slot};
  encoder->children[slot] = (static_cast<uint32_t>(parent) << 8 | static_cast<uint32_t>(c)) << ENTRY_BITS |
                            static_cast<uint32_t>(code);
  stream->next_code = code + 1;
  if (stream->next_code == stream->grow_at) stream->grow_at = writer_widen_at(++stream->code_width);
}
void free_entries(LzwEncoder* encoder, int next_code);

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

// One segment decoded alone, from a fresh dictionary, for the parallel
// decoder. The scratch holds a decoder's dictionary and window, reused from
// segment to segment.
struct SegmentDecoder;
SegmentDecoder* segment_decoder_create();  // nullptr when out of memory
void segment_decoder_destroy(SegmentDecoder* decoder);

// What the bytes of one segment held.
struct SegmentResult {
  bool full;        // the codes end with CLEAR_CODE in the last bit of the bytes
  uint32_t clears;  // CLEAR_CODEs among them
  LzwStatus status; // LZW_OK when full; otherwise why the bytes are not a full segment
};

// Decodes `size` bytes at `data` (READ_PADDING readable bytes after them)
// as the codes that follow a CLEAR_CODE, handing the text to `sink`.
SegmentResult decode_segment(SegmentDecoder* decoder, const uint8_t* data, size_t size, ByteSink sink);
