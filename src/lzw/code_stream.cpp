#include "lzw/code_stream.h"

void put_bit(uint8_t* buffer, uint64_t position, int value) {
  const uint8_t mask = static_cast<uint8_t>(1u << (position & 7));
  if (value != 0) {
    buffer[position >> 3] |= mask;
  } else {
    buffer[position >> 3] &= static_cast<uint8_t>(~mask);
  }
}

int get_bit(const uint8_t* buffer, uint64_t position) { return (buffer[position >> 3] >> (position & 7)) & 1; }

void put_code(uint8_t* buffer, uint64_t position, int value, int width) {
  for (int i = width - 1; i >= 0; --i) put_bit(buffer, position + static_cast<uint64_t>(i), (value >> i) & 1);
}

int get_code(const uint8_t* buffer, uint64_t position, int width) {
  int value = 0;
  for (int i = width - 1; i >= 0; --i) value |= get_bit(buffer, position + static_cast<uint64_t>(i)) << i;
  return value;
}

void print_code_bits(FILE* out, int code, int width) {
  char line[16];
  int n = 0;
  for (int i = width - 1; i >= 0; --i) line[n++] = static_cast<char>('0' + ((code >> i) & 1));
  line[n++] = '\n';
  std::fwrite(line, 1, static_cast<size_t>(n), out);
}
