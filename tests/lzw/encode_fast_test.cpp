// The compressor's core in both of its load forms, against the
// independent reference coder, fed all at once and in blocks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "lzw/code_stream.h"
#include "lzw/encode_fast.h"
#include "lzw_test_util.h"
#include "ops/ops.h"

namespace {

// The stream of `text` fed in blocks of `block` bytes (0: all at once) at
// `trace_level`, whose console goes to a scratch file, kept in *printed.
std::string encode_in_blocks(const std::string& text, ChainLoad load, size_t block, int trace_level = 0,
                             std::string* printed = nullptr) {
  FILE* console = std::tmpfile();
  LzwEncoder* encoder = lzw_encoder_create(printed_trace(trace_level, console));
  if (encoder == nullptr) return "<no encoder>";
  if (encoder->fast != nullptr) fast_encoder_use(encoder->fast, load);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t step = block == 0 ? text.size() : block;
  bool ok = true;
  for (size_t at = 0; ok && at < text.size(); at += step)
    ok = lzw_encoder_update(encoder, bytes + at, std::min(step, text.size() - at));
  std::string stream = "<failed>";
  if (ok && lzw_encoder_finish(encoder)) {
    size_t size = 0;
    const uint8_t* data = lzw_encoder_stream(encoder, &size);
    stream.assign(reinterpret_cast<const char*>(data), size);
  }
  lzw_encoder_destroy(encoder);
  if (printed != nullptr) *printed = read_back(console);
  std::fclose(console);
  return stream;
}

// The trace of `codes` written out from the reference: at level 2 the
// bytes of each data code's string and the code (the last one without the
// space), at level 3 every code's bits, most significant first; an "o"
// after each CLEAR_CODE.
std::string expected_trace(const std::vector<RefCode>& codes, int level) {
  std::string out;
  char text[32];
  for (size_t i = 0; i < codes.size(); ++i) {
    const RefCode& c = codes[i];
    if (level == 3) {
      for (int b = c.width - 1; b >= 0; --b) out += static_cast<char>('0' + ((c.code >> b) & 1));
      out += '\n';
    } else if (!c.string.empty()) {
      for (unsigned char byte : c.string) {
        std::snprintf(text, sizeof text, "%4d", byte);
        out += text;
      }
      std::snprintf(text, sizeof text, i + 2 == codes.size() ? "<%4d>\n" : " <%4d>\n", c.code);
      out += text;
    }
    if (c.code == CLEAR_CODE) out += 'o';
  }
  return out;
}

// The shortest prefix of `text` whose stream holds `codes` codes before
// END_CODE (data codes, table-full literals and CLEAR_CODEs alike).
std::string prefix_with_codes(const std::string& text, size_t codes) {
  size_t low = 0;
  size_t high = text.size();
  while (low < high) {  // the number of codes never falls as the prefix grows
    const size_t mid = (low + high) / 2;
    if (reference_codes(text.substr(0, mid)).size() - 1 < codes) low = mid + 1; else high = mid;
  }
  return text.substr(0, low);
}

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class FastCore : public testing::TestWithParam<ChainLoad> {
 protected:
  void SetUp() override {
    if (!chain_load_built(GetParam())) GTEST_SKIP() << "load form not built";
  }
};

INSTANTIATE_TEST_SUITE_P(Loads, FastCore, testing::Values(ChainLoad::portable, ChainLoad::x86_64),
                         [](const testing::TestParamInfo<ChainLoad>& info) {
                           return info.param == ChainLoad::portable ? "portable" : "x86_64";
                         });

TEST_P(FastCore, HandWorkedStreams) {
  EXPECT_EQ(encode_in_blocks("", GetParam(), 0), std::string("\x01\x01", 2));
  EXPECT_EQ(encode_in_blocks("a", GetParam(), 0), std::string("\x61\x02\x02", 3));
  EXPECT_EQ(encode_in_blocks("abc", GetParam(), 0), std::string("\x61\xC4\x8C\x09\x08", 5));
  // 97 98 258 260 98 END_CODE, 9 bits each.
  EXPECT_EQ(encode_in_blocks("abababab", GetParam(), 0),
            pack_codes({{97, 9}, {98, 9}, {258, 9}, {260, 9}, {98, 9}, {END_CODE, 9}}));
}

// Inputs cut where the widths step and where the table fills: the last
// data codes of a width and the first of the next, a full table's literal
// and CLEAR_CODE, and the first code after them.
TEST_P(FastCore, EdgesOfWidthsAndFullTables) {
  const std::string text = random_bytes(8000, 41);
  for (size_t codes : {1u, 253u, 254u, 255u, 765u, 766u, 767u, 1789u, 1790u, 1791u, 3837u, 3838u, 3840u,
                       3841u, 3842u}) {
    const std::string cut = prefix_with_codes(text, codes);
    ASSERT_EQ(reference_codes(cut).size(), codes + 1) << codes;
    EXPECT_EQ(encode_in_blocks(cut, GetParam(), 0), pack_codes(reference_codes(cut))) << codes;
  }
  // 3840 codes: the input ends right after a table-full step, and END_CODE
  // comes alone, with 9 bits.
  const std::vector<RefCode> full = reference_codes(prefix_with_codes(text, 3840));
  EXPECT_EQ(full[3839].code, CLEAR_CODE);
  EXPECT_EQ(full[3840].code, END_CODE);
  EXPECT_EQ(full[3840].width, 9);
}

// Several segments of different kinds: incompressible bytes (the branchy
// step), small alphabets, repeats that make long strings, and a mixture
// that switches between the steps in both directions.
TEST_P(FastCore, MatchesTheReferenceOverManySegments) {
  const std::string cases[] = {
      random_bytes(60000, 7),
      random_bytes(200000, 8, 4),
      random_bytes(150000, 9, 30),
      repeated(random_bytes(700, 10), 400),
      random_bytes(30000, 11) + random_bytes(120000, 12, 16) + random_bytes(30000, 13) + random_bytes(60000, 14, 3),
  };
  for (const std::string& text : cases) {
    const std::vector<RefCode> codes = reference_codes(text);
    ASSERT_GE(std::count_if(codes.begin(), codes.end(), [](const RefCode& c) { return c.code == CLEAR_CODE; }), 2);
    EXPECT_EQ(encode_in_blocks(text, GetParam(), 0), pack_codes(codes)) << text.size();
  }
}

// The state carried from block to block, also across table-full steps.
TEST_P(FastCore, BlocksOfAnySizeGiveTheSameStream) {
  const std::string text = random_bytes(25000, 21) + random_bytes(90000, 22, 12);
  const std::string expected = pack_codes(reference_codes(text));
  for (size_t block : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
    EXPECT_EQ(encode_in_blocks(text, GetParam(), block), expected) << block;
  }
  // A block boundary right at a table-full step and right after it.
  const std::string cut = prefix_with_codes(text, 3838);
  for (size_t block : {cut.size(), cut.size() + 1}) {
    EXPECT_EQ(encode_in_blocks(text, GetParam(), block), expected) << block;
  }
}

// Trace levels 2 and 3 over several segments, the input ending with a
// string (and once right after a table-full step), fed in blocks: the same
// streams, and every code's line.
TEST_P(FastCore, TracesEveryCode) {
  const std::string text = random_bytes(9000, 31) + random_bytes(30000, 32, 10) + repeated("abcab", 900);
  for (const std::string& input : {text, prefix_with_codes(text, 3840), std::string("a"), std::string()}) {
    const std::vector<RefCode> codes = reference_codes(input);
    for (int level : {2, 3}) {
      std::string printed;
      EXPECT_EQ(encode_in_blocks(input, GetParam(), 1000, level, &printed), pack_codes(codes)) << level;
      EXPECT_EQ(printed, expected_trace(codes, level)) << level << " " << input.size();
    }
  }
}

}  // namespace
