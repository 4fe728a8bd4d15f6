#include "lzw/code_stream.h"

#include <cstdlib>

int get_bit(const uint8_t* buffer, uint64_t position) { return (buffer[position >> 3] >> (position & 7)) & 1; }

void print_code_bits(FILE* out, const uint8_t* buffer, uint64_t position, int width) {
  char line[16];
  int n = 0;
  for (int i = width - 1; i >= 0; --i)
    line[n++] = static_cast<char>('0' + get_bit(buffer, position + static_cast<uint64_t>(i)));
  line[n++] = '\n';
  std::fwrite(line, 1, static_cast<size_t>(n), out);
}

// `input` more bytes make at most one code a byte, plus the literal and
// CLEAR_CODE of each table-full step; the slack covers the word writes.
bool reserve_stream(CodeStream* stream, size_t input, bool zero_new) {
  const size_t needed = static_cast<size_t>(stream->bit_position >> 3) + 2 * (input + input / 1024 + 8) + 8;
  if (needed <= stream->capacity) return true;
  size_t capacity = stream->capacity;
  while (capacity < needed) capacity *= 2;
  auto* grown = static_cast<uint8_t*>(std::realloc(stream->buffer, capacity));
  if (grown == nullptr) return false;
  if (zero_new) std::memset(grown + stream->capacity, 0, capacity - stream->capacity);
  stream->buffer = grown;
  stream->capacity = capacity;
  return true;
}
