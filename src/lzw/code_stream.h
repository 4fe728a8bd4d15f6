// The code stream shared by both sides of the codec: the bit-packing layer
// and the stream state. Internal to the lzw folder (and its tests).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lzw/lzw.h"

struct CodeStream {
  uint8_t* buffer;        // the stream in memory; zero wherever no code was written
  size_t capacity;        // bytes of buffer (for the decoder: the bytes loaded)
  uint64_t bit_position;  // where the next code is written or read
  int code_width;         // bits of the next code, 9 to 13
  int next_code;          // number of the next dictionary entry, 258 to 4096
  uint64_t byte_count;    // compressor: stream length, bit_position / 8 + 1
};

// Single bits: stream bit k is bit (k mod 8) of byte (k / 8).
void put_bit(uint8_t* buffer, uint64_t position, int value);
int get_bit(const uint8_t* buffer, uint64_t position);
// A code of `width` bits at `position`, bit i of the value at position + i.
// put_code overwrites all width bits; bits of value above them are ignored.
void put_code(uint8_t* buffer, uint64_t position, int value, int width);
int get_code(const uint8_t* buffer, uint64_t position, int width);

// Prints a code's bits, most significant first, and a line end: the trace
// of level 3.
void print_code_bits(FILE* out, int code, int width);

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

inline void store_le32(uint8_t* p, uint32_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  std::memcpy(p, &word, sizeof word);
}

// Appends a code at bit_position with code_width bits, a word at a time.
// The buffer is zero past the stream, so OR-ing the bits in is the same as
// setting and clearing each one; it needs 4 bytes of room past the last
// byte touched.
inline void write_code(CodeStream* stream, int code) {
  uint8_t* p = stream->buffer + (stream->bit_position >> 3);
  const uint32_t value = static_cast<uint32_t>(code) & ((1u << stream->code_width) - 1);
  store_le32(p, load_le32(p) | (value << (stream->bit_position & 7)));
  stream->bit_position += static_cast<uint64_t>(stream->code_width);
  stream->byte_count = stream->bit_position / 8 + 1;
}

// Takes the next code_width bits, or returns -1 (and moves nothing) when
// they run past the `capacity` bytes loaded.
inline int read_code(CodeStream* stream) {
  const uint64_t end = stream->bit_position + static_cast<uint64_t>(stream->code_width);
  if (end > static_cast<uint64_t>(stream->capacity) * 8) return -1;
  const size_t byte = static_cast<size_t>(stream->bit_position >> 3);
  uint32_t word = 0;
  if (byte + 4 <= stream->capacity) {
    word = load_le32(stream->buffer + byte);
  } else {
    for (size_t i = 0; byte + i < stream->capacity; ++i)
      word |= static_cast<uint32_t>(stream->buffer[byte + i]) << (8 * i);
  }
  const unsigned shift = static_cast<unsigned>(stream->bit_position & 7);
  stream->bit_position = end;
  return static_cast<int>((word >> shift) & ((1u << stream->code_width) - 1));
}

// Compressor dictionary: a trie with one node per code. The children of a
// node are found through `children`, indexed by (parent code << 8 | byte),
// so a lookup costs one load however many children a node has.
struct EncoderNode {
  int32_t character;  // the byte the node appends to its parent's string
  int32_t code;       // b for the root of byte b, else the entry number
  int32_t parent;     // the parent's code; -1 for a root
};

struct LzwEncoder {
  LzwConsole console;
  CodeStream stream;
  int current_node;  // code of the string matched so far; -1 before the first byte
  EncoderNode encoder_nodes[MAX_CODES];
  uint16_t children[MAX_CODES * 256];  // 0: no such child (no entry has code 0)
};

void reset_dictionary(LzwEncoder* encoder, bool keep_roots);
// The child of the current node for byte c, or -1.
int find_child(const LzwEncoder* encoder, int c);
// Adds the current node's string followed by c as entry next_code and
// applies the writer's width rule.
void add_entry(LzwEncoder* encoder, int c);
void free_entries(LzwEncoder* encoder);

// Decompressor dictionary. Every string an entry stands for has already
// been written out, so an entry is kept as the place of its bytes in the
// output window: the string of the previous code plus one byte, which is
// the first byte written after it.
struct DecoderEntry {
  uint32_t offset;  // window offset of the string's first byte
  uint32_t length;  // at most MAX_CODES - 256
};

struct LzwDecoder {
  LzwConsole console;
  CodeStream stream;
  DecoderEntry decoder_entries[MAX_CODES];
};

void reset_dictionary(LzwDecoder* decoder);
// Adds the previous string (at offset, length) plus the byte that follows
// it and applies the reader's width rule, one entry earlier than the writer's.
void add_entry(LzwDecoder* decoder, uint32_t offset, uint32_t length);
