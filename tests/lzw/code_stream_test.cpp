#include <gtest/gtest.h>

#include "lzw/code_stream.h"

namespace {

TEST(CodeStream, BitsAreLeastSignificantFirst) {
  uint8_t buffer[4] = {0xFF, 0x00, 0x00, 0x00};
  put_bit(buffer, 0, 0);
  put_bit(buffer, 9, 1);
  put_bit(buffer, 31, 1);
  EXPECT_EQ(buffer[0], 0xFE);
  EXPECT_EQ(buffer[1], 0x02);
  EXPECT_EQ(buffer[3], 0x80);
  EXPECT_EQ(get_bit(buffer, 9), 1);
  EXPECT_EQ(get_bit(buffer, 8), 0);
}

TEST(CodeStream, PutCodeOverwritesExactlyItsBitsAndGetCodeReadsThemBack) {
  uint8_t buffer[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  put_code(buffer, 3, 0x1000 | 257, 9);  // bits above the width are ignored
  // 257 = 1 0000 0001: bit 3 set, bits 4..10 clear, bit 11 set.
  EXPECT_EQ(buffer[0], 0x0F);
  EXPECT_EQ(buffer[1], 0xF8);
  EXPECT_EQ(buffer[2], 0xFF);
  EXPECT_EQ(get_code(buffer, 3, 9), 257);
  EXPECT_EQ(get_code(buffer, 0, 13), 0x180F);
}

TEST(CodeStream, WriteCodeAppendsAtTheBitPosition) {
  uint8_t buffer[16] = {};
  CodeStream stream = {buffer, sizeof buffer, 0, 9, FIRST_FREE_CODE, 0};
  for (int code : {97, 98, 99, END_CODE}) write_code(&stream, code);
  EXPECT_EQ(stream.bit_position, 36u);
  const uint8_t expected[5] = {0x61, 0xC4, 0x8C, 0x09, 0x08};
  EXPECT_EQ(std::memcmp(buffer, expected, 5), 0);
  stream.code_width = 13;
  write_code(&stream, 4095);
  write_code(&stream, 1);
  EXPECT_EQ(stream.bit_position, 62u);
  EXPECT_EQ(get_code(buffer, 36, 13), 4095);
  EXPECT_EQ(get_code(buffer, 49, 13), 1);
  EXPECT_EQ(buffer[8], 0);  // nothing past the codes
}

TEST(CodeStream, ReadCodeStaysWithinTheLoadedBytes) {
  uint8_t buffer[3 + READ_PADDING] = {0x61, 0x02, 0x02};  // 97, END_CODE
  CodeStream stream = {buffer, 3, 0, 9, FIRST_FREE_CODE, 0};
  EXPECT_EQ(read_code(&stream), 97);
  EXPECT_EQ(read_code(&stream), END_CODE);
  EXPECT_EQ(stream.bit_position, 18u);
  EXPECT_EQ(read_code(&stream), -1);  // bits 18..26 run past byte 2
  EXPECT_EQ(stream.bit_position, 18u);
  stream.bit_position = 15;
  EXPECT_EQ(read_code(&stream), 0x0004);  // bits 15..23: reads the last byte exactly
}

}  // namespace
