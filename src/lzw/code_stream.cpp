#include "lzw/code_stream.h"

int get_bit(const uint8_t* buffer, uint64_t position) { return (buffer[position >> 3] >> (position & 7)) & 1; }

void print_code_bits(FILE* out, const uint8_t* buffer, uint64_t position, int width) {
  char line[16];
  int n = 0;
  for (int i = width - 1; i >= 0; --i)
    line[n++] = static_cast<char>('0' + get_bit(buffer, position + static_cast<uint64_t>(i)));
  line[n++] = '\n';
  std::fwrite(line, 1, static_cast<size_t>(n), out);
}
