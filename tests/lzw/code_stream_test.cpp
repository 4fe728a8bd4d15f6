#include <gtest/gtest.h>

#include "lzw/code_stream.h"

namespace {

TEST(CodeStream, BitsAreLeastSignificantFirst) {
  const uint8_t buffer[4] = {0xFE, 0x02, 0x00, 0x80};
  EXPECT_EQ(get_bit(buffer, 0), 0);
  EXPECT_EQ(get_bit(buffer, 1), 1);
  EXPECT_EQ(get_bit(buffer, 9), 1);
  EXPECT_EQ(get_bit(buffer, 8), 0);
  EXPECT_EQ(get_bit(buffer, 31), 1);
}

TEST(CodeStream, WriteCodeAppendsAtTheBitPosition) {
  uint8_t buffer[16] = {};
  CodeStream stream = {buffer, sizeof buffer, 0, 9, FIRST_FREE_CODE, 512};
  for (int code : {97, 98, 99, END_CODE}) write_code(&stream, code);
  EXPECT_EQ(stream.bit_position, 36u);
  const uint8_t expected[5] = {0x61, 0xC4, 0x8C, 0x09, 0x08};
  EXPECT_EQ(std::memcmp(buffer, expected, 5), 0);
  stream.code_width = 13;
  write_code(&stream, 4095);
  write_code(&stream, 1);
  EXPECT_EQ(stream.bit_position, 62u);
  uint64_t at = 36;
  EXPECT_EQ(read_code(buffer, 128, &at, 13, 0x1FFF), 4095);
  EXPECT_EQ(read_code(buffer, 128, &at, 13, 0x1FFF), 1);
  EXPECT_EQ(buffer[8], 0);  // nothing past the codes
}

TEST(CodeStream, CodesStraddleBytes) {
  // 257 = 1 0000 0001 at bit 3: bit 3 and bit 11 set.
  uint8_t buffer[8] = {};
  CodeStream stream = {buffer, sizeof buffer, 3, 9, FIRST_FREE_CODE, 512};
  write_code(&stream, 257);
  EXPECT_EQ(buffer[0], 0x08);
  EXPECT_EQ(buffer[1], 0x08);
  uint64_t at = 3;
  EXPECT_EQ(read_code(buffer, 64, &at, 9, 0x1FF), 257);
  at = 0;
  EXPECT_EQ(read_code(buffer, 64, &at, 13, 0x1FFF), 0x0808);
}

TEST(CodeStream, ReadCodeStaysWithinTheLoadedBytes) {
  const uint8_t buffer[3 + READ_PADDING] = {0x61, 0x02, 0x02};  // 97, END_CODE
  uint64_t at = 0;
  EXPECT_EQ(read_code(buffer, 24, &at, 9, 0x1FF), 97);
  EXPECT_EQ(read_code(buffer, 24, &at, 9, 0x1FF), END_CODE);
  EXPECT_EQ(at, 18u);
  EXPECT_EQ(read_code(buffer, 24, &at, 9, 0x1FF), -1);  // bits 18..26 run past byte 2
  EXPECT_EQ(at, 18u);
  at = 15;
  EXPECT_EQ(read_code(buffer, 24, &at, 9, 0x1FF), 0x0004);  // bits 15..23: reads the last byte exactly
}

}  // namespace
