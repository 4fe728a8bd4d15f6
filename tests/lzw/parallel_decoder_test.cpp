// The parallel decoder gives exactly what the sequential one gives (text,
// status, detail, counts and reset marks) on whole streams and on streams
// damaged in every kind of place.
#include <gtest/gtest.h>

#include <cstdio>

#include "lzw/code_stream.h"
#include "lzw_test_util.h"
#include "ops/ops.h"

namespace {

struct Decoding {
  LzwResult result;
  std::string text;
  std::string console;
};

Decoding run(const std::string& stream, unsigned threads, size_t slot_text = SLOT_TEXT_BYTES) {
  Decoding r;
  FILE* console = std::tmpfile();
  const MemoryStream memory = {reinterpret_cast<const uint8_t*>(stream.data()), stream.size()};
  r.result = threads == 0 ? lzw_decode(memory.data, memory.size, {append_to_string, &r.text}, printed_trace(1, console))
                          : decode_parallel(memory_reader(&memory), {append_to_string, &r.text}, printed_trace(1, console),
                                            threads, slot_text);
  r.console = read_back(console);
  std::fclose(console);
  return r;
}

void expect_same_as_sequential(const std::string& stream, const std::string& what,
                               size_t slot_text = SLOT_TEXT_BYTES) {
  const Decoding sequential = run(stream, 0);
  for (unsigned threads : {1u, 2u, 7u}) {
    const Decoding parallel = run(stream, threads, slot_text);
    EXPECT_EQ(parallel.result.status, sequential.result.status) << what << ", " << threads << " threads";
    EXPECT_EQ(parallel.result.detail, sequential.result.detail) << what << ", " << threads << " threads";
    EXPECT_EQ(parallel.result.output_size, sequential.result.output_size) << what << ", " << threads << " threads";
    EXPECT_EQ(parallel.result.bits_read, sequential.result.bits_read) << what << ", " << threads << " threads";
    EXPECT_EQ(parallel.result.stream_bits, sequential.result.stream_bits) << what << ", " << threads << " threads";
    EXPECT_TRUE(parallel.text == sequential.text) << what << ", " << threads << " threads";
    EXPECT_EQ(parallel.console, sequential.console) << what << ", " << threads << " threads";
  }
}

// A full segment of literals: 3839 codes at the writer's widths, then
// CLEAR_CODE at 13 bits.
std::vector<RefCode> full_segment(uint32_t seed) {
  std::vector<RefCode> codes = literal_codes(random_bytes(FULL_SEGMENT_CODES, seed));
  codes.push_back({CLEAR_CODE, MAX_CODE_WIDTH});
  return codes;
}

// A full segment that starts with a run of `run` codes, each the entry it
// defines (the strings c, cc, ccc, ...), and goes on with literals; its
// text goes to `text`.
std::vector<RefCode> run_segment(char c, int run, uint32_t seed, std::string* text) {
  std::vector<RefCode> codes = {{static_cast<unsigned char>(c), 9}};
  for (int k = 2; k <= run; ++k) codes.push_back({256 + k, data_code_width(k)});
  text->append(static_cast<size_t>(run) * (run + 1) / 2, c);
  const std::string literals = random_bytes(static_cast<size_t>(FULL_SEGMENT_CODES - run), seed);
  for (size_t i = 0; i < literals.size(); ++i)
    codes.push_back({static_cast<unsigned char>(literals[i]), data_code_width(run + 1 + static_cast<int>(i))});
  text->append(literals);
  codes.push_back({CLEAR_CODE, MAX_CODE_WIDTH});
  return codes;
}

TEST(ParallelDecoder, FullSegmentsLieWhereTheWidthRuleSays) {
  EXPECT_EQ(pack_codes(full_segment(1)).size(), FULL_SEGMENT_BYTES + 1);  // + the byte the length rule adds
  EXPECT_EQ(FULL_SEGMENT_BYTES, 5409u);
}

TEST(ParallelDecoder, WholeAndDamagedStreamsDecodeAsSequentially) {
  // 40 full segments of text, then a short last one.
  const std::string text = random_bytes(160000, 7);
  const std::string stream = encode(text);
  ASSERT_GT(stream.size(), 40 * FULL_SEGMENT_BYTES);
  expect_same_as_sequential(stream, "whole");
  expect_same_as_sequential(stream.substr(0, 3), "shorter than a segment");
  expect_same_as_sequential(stream.substr(0, 7 * FULL_SEGMENT_BYTES), "cut at a segment's end");
  expect_same_as_sequential(stream.substr(0, 20 * FULL_SEGMENT_BYTES + 17), "cut inside a middle segment");
  const struct {
    size_t at;
    const char* where;
  } damage[] = {
      {100, "first segment"},
      {FULL_SEGMENT_BYTES - 1, "last byte of the first segment"},
      {23 * FULL_SEGMENT_BYTES + 1000, "a middle segment"},
      {stream.size() - 3, "last segment"},
  };
  for (const auto& d : damage) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::string damaged = stream;
      damaged[d.at] = static_cast<char>(damaged[d.at] ^ flip);
      expect_same_as_sequential(damaged, d.where);
    }
  }
}

TEST(ParallelDecoder, AClearCodeInsideASegmentHandsOverToTheSequentialDecoder) {
  std::vector<RefCode> codes;
  for (uint32_t s = 1; s <= 3; ++s) {
    const std::vector<RefCode> segment = full_segment(s);
    codes.insert(codes.end(), segment.begin(), segment.end());
  }
  // 100 codes, then a reset that the segment's numbering does not call for.
  const std::vector<RefCode> early = literal_codes(random_bytes(100, 9));
  codes.insert(codes.end(), early.begin(), early.end());
  codes.push_back({CLEAR_CODE, data_code_width(101)});
  for (uint32_t s = 4; s <= 6; ++s) {
    const std::vector<RefCode> segment = full_segment(s);
    codes.insert(codes.end(), segment.begin(), segment.end());
  }
  codes.push_back({'z', 9});
  codes.push_back({END_CODE, 9});
  const std::string stream = pack_codes(codes);
  const Decoding sequential = run(stream, 0);
  ASSERT_EQ(sequential.result.status, LZW_OK);
  EXPECT_EQ(sequential.console, std::string(7, 'o'));
  expect_same_as_sequential(stream, "a mid-segment CLEAR_CODE");
}

TEST(ParallelDecoder, SegmentsOfAnyRatioInAnyOrder) {
  // Segments of 7.4 MB of text (a whole run), of 1.1 MB (a run of 1500
  // codes), of 320 kB (800), and of literals, mixed so that groups end in
  // each kind.
  const int kinds[] = {1500, 3839, 1500, 1, 1, 1, 1, 1, 1, 800, 1,   1, 800, 800, 800, 800, 1, 1,
                       1,    1500, 1,    1, 1, 1, 1, 1, 1,   1,   800, 1, 1,   1,   1,   1,   1, 1};
  std::vector<RefCode> codes;
  std::string text;
  uint32_t seed = 1;
  for (int run : kinds) {
    const std::vector<RefCode> segment = run_segment(static_cast<char>('a' + seed % 26), run, seed, &text);
    codes.insert(codes.end(), segment.begin(), segment.end());
    ++seed;
  }
  codes.push_back({'z', 9});
  codes.push_back({END_CODE, 9});
  text += 'z';
  const std::string stream = pack_codes(codes);
  const Decoding sequential = run(stream, 0);
  ASSERT_EQ(sequential.result.status, LZW_OK);
  ASSERT_TRUE(sequential.text == text);
  EXPECT_EQ(sequential.console, std::string(std::size(kinds), 'o'));
  expect_same_as_sequential(stream, "mixed ratios");
  // Slots that hold a segment of literals or a few, but no run.
  for (size_t slot_text : {size_t{4096}, size_t{65536}})
    expect_same_as_sequential(stream, "slots of " + std::to_string(slot_text) + " bytes", slot_text);
  // Damage in a long run, which the writer decodes itself, and in a
  // segment of literals after it.
  for (size_t segment : {size_t{2}, size_t{19}, size_t{20}}) {
    std::string damaged = stream;
    damaged[segment * FULL_SEGMENT_BYTES + 2000] ^= 0x10;
    expect_same_as_sequential(damaged, "damaged segment " + std::to_string(segment));
  }
}

}  // namespace
