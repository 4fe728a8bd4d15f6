#include <gtest/gtest.h>

#include "lzw/code_stream.h"
#include "lzw_test_util.h"

namespace {

TEST(CodeStream, WriteCodeAppendsAtTheBitPosition) {
  uint8_t buffer[16] = {};
  CodeStream stream = {buffer, sizeof buffer, 0, 9};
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
  CodeStream stream = {buffer, sizeof buffer, 3, 9};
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

// The width rule against the tests' width table, over a whole segment.
TEST(CodeStream, WidthsAndBitsOfASegment) {
  uint64_t bits = 0;
  for (int k = 1; k <= FULL_SEGMENT_CODES; ++k) {
    ASSERT_EQ(segment_code_width(k), data_code_width(k)) << k;
    bits += static_cast<uint64_t>(data_code_width(k));
    ASSERT_EQ(segment_bits(k), bits) << k;
  }
  EXPECT_EQ(segment_bits(0), 0u);
  EXPECT_EQ(FULL_SEGMENT_BITS, bits + 13);
  EXPECT_EQ(FULL_SEGMENT_BYTES, 5409u);
}

// A text in which no two neighbouring bytes come twice makes one code a
// byte: the longest stream of its length. The pairs of a de Bruijn
// sequence: for each a, the byte a, then a b for every b above a.
std::string literals_only(size_t size) {
  std::string text;
  for (int a = 0; a < 256 && text.size() < size; ++a) {
    text += static_cast<char>(a);
    for (int b = a + 1; b < 256 && text.size() < size; ++b) text += {static_cast<char>(a), static_cast<char>(b)};
  }
  return text.substr(0, size);
}

TEST(CodeStream, StreamBoundIsTheLongestStream) {
  const struct {
    size_t size;
    size_t bound;  // worked by hand: bits / 8 + 1
  } cases[] = {
      {0, 2},       // END_CODE, 9 bits
      {1, 3},       // 18 bits
      {254, 287},   // 254 * 9 + 9 = 2295 bits
      {255, 289},   // 254 * 9 + 10 + 10 = 2306 bits
      {3838, 5408}, // 43259 - 13 data bits + 12 = 43258
      {3839, 5411}, // a full segment, END_CODE: 43272 + 9
      {3840, 5412}, // and one more code: 43272 + 18
      {2 * 3839 + 255, 2 * 5409 + 289},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lzw_stream_bound(c.size), c.bound) << c.size;
    const std::string text = literals_only(c.size);
    EXPECT_EQ(encode(text).size(), c.bound) << c.size;
    EXPECT_EQ(pack_codes(reference_codes(text)).size(), c.bound) << c.size;
  }
  EXPECT_EQ(lzw_stream_bound(SIZE_MAX), 0u);
  EXPECT_GT(lzw_stream_bound(SIZE_MAX / 2), SIZE_MAX / 2);
}

}  // namespace
