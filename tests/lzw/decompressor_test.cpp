#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lzw/code_stream.h"
#include "lzw_test_util.h"
#include "ops/ops.h"

namespace {

std::vector<RefCode> with_end(std::vector<RefCode> codes, int width) {
  codes.push_back({END_CODE, width});
  return codes;
}

TEST(Decompressor, WorkedExamples) {
  EXPECT_EQ(decode(AB_STREAM).text, "ab");
  EXPECT_EQ(decode(pack_codes({{97, 9}, {258, 9}, {97, 9}, {END_CODE, 9}})).text, "aaaa");
  EXPECT_EQ(decode(pack_codes({{97, 9}, {98, 9}, {258, 9}, {260, 9}, {98, 9}, {END_CODE, 9}})).text, "abababab");
  // END_CODE first: the empty source, nothing written.
  const Decoded empty = decode(std::string("\x01\x01", 2));
  EXPECT_EQ(empty.result.status, LZW_OK);
  EXPECT_EQ(empty.text, "");
}

// Last segments of every length around the width steps, with END_CODE as
// the compressor writes it: at the width of the last data code.
TEST(Decompressor, LastSegmentLengthsAroundEveryWidthStep) {
  for (int count : {253, 254, 255, 765, 766, 767, 1789, 1790, 1791, 3837, 3838}) {
    const std::string bytes = random_bytes(static_cast<size_t>(count), static_cast<uint32_t>(count));
    const std::vector<RefCode> codes = with_end(literal_codes(bytes), data_code_width(count));
    const Decoded d = decode(pack_codes(codes));
    EXPECT_EQ(d.result.status, LZW_OK) << count;
    EXPECT_EQ(d.text, bytes) << count;
  }
}

TEST(Decompressor, EndCodeWithAPadBitOfOneIsStillTheEnd) {
  // Older writers left the pad bits as they found them. Where the decoder
  // reads END_CODE one bit wider, a 1 there turns 257 into 257 + 2^w.
  for (int count : {254, 766, 1790, 3838}) {
    const std::string bytes = random_bytes(static_cast<size_t>(count), static_cast<uint32_t>(count));
    const std::vector<RefCode> codes = with_end(literal_codes(bytes), data_code_width(count));
    std::string stream = pack_codes(codes);
    uint64_t bits = 0;
    for (const RefCode& c : codes) bits += static_cast<uint64_t>(c.width);
    stream[bits / 8] = static_cast<char>(stream[bits / 8] | (1 << (bits % 8)));
    const Decoded d = decode(stream);
    EXPECT_EQ(d.result.status, LZW_OK) << count;
    EXPECT_EQ(d.text, bytes) << count;
  }
}

TEST(Decompressor, FullSegmentThenClearCode) {
  // 3839 data codes (the last a 13-bit literal), CLEAR_CODE with 13 bits,
  // then a fresh segment at 9 bits that uses entry 258 again.
  const std::string first = random_bytes(3839, 1);
  std::vector<RefCode> codes = literal_codes(first);
  codes.push_back({CLEAR_CODE, 13});
  for (const RefCode& c : std::vector<RefCode>{{'x', 9}, {'y', 9}, {258, 9}, {END_CODE, 9}}) codes.push_back(c);
  const Decoded d = decode(pack_codes(codes));
  EXPECT_EQ(d.result.status, LZW_OK);
  EXPECT_EQ(d.text, first + "xyxy");
  // END_CODE right after CLEAR_CODE: a source that ended with a full table.
  codes.resize(3840);
  codes.push_back({END_CODE, 9});
  EXPECT_EQ(decode(pack_codes(codes)).text, first);
}

TEST(Decompressor, RoundTripsGeneratedInputs) {
  uint32_t seed = 20261222;
  const auto next = [&seed] { return next_random(&seed); };
  std::vector<std::string> inputs = {"", "a", std::string(1, '\0'), std::string(100000, 'a')};
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  inputs.push_back(all_bytes + all_bytes);
  for (int i = 0; i < 300; ++i) {
    const size_t size = next() % (i % 10 == 0 ? 200000 : 3000);
    const int alphabet = 1 + static_cast<int>(next() % 256);
    std::string text = random_bytes(size, next(), alphabet);
    if (i % 3 == 0) {  // runs and repeats, as in real text
      for (size_t k = 0; k + 64 < text.size(); k += 1 + next() % 200) text.replace(k, 32, text.substr(k / 2, 32));
    }
    inputs.push_back(text);
  }
  for (const std::string& text : inputs) {
    const Decoded d = decode(encode(text));
    ASSERT_EQ(d.result.status, LZW_OK) << "size " << text.size();
    ASSERT_EQ(d.text, text) << "size " << text.size();
    ASSERT_EQ(d.result.output_size, text.size());
  }
}

TEST(Decompressor, CorruptAndTruncatedStreamsStopWithTheirCode) {
  const std::string full = random_bytes(3838, 2);
  std::vector<RefCode> table_nearly_full = literal_codes(full);  // next_code 4095, width 13
  std::vector<RefCode> code_4096 = table_nearly_full;
  code_4096.push_back({4096, 13});
  std::vector<RefCode> overflow = table_nearly_full;
  overflow.push_back({4095, 13});  // the entry being defined: valid
  overflow.push_back({'z', 13});   // a data code with all 4096 codes in use
  const struct {
    std::string stream;
    LzwStatus status;
    uint64_t detail;
  } cases[] = {
      {"", LZW_TRUNCATED, 0},
      {"\x61", LZW_TRUNCATED, 1},
      {pack_codes({{97, 9}, {98, 9}}), LZW_TRUNCATED, 3},
      {pack_codes({{97, 9}, {300, 9}, {END_CODE, 9}}), LZW_CORRUPT, 300},
      {pack_codes({{97, 9}, {259, 9}, {END_CODE, 9}}), LZW_CORRUPT, 259},
      {pack_codes({{258, 9}, {END_CODE, 9}}), LZW_CORRUPT, 258},
      {pack_codes({{CLEAR_CODE, 9}, {END_CODE, 9}}), LZW_CORRUPT, 256},
      {pack_codes({{97, 9}, {CLEAR_CODE, 9}, {300, 9}, {END_CODE, 9}}), LZW_CORRUPT, 300},
      {pack_codes({{97, 9}, {CLEAR_CODE, 9}, {CLEAR_CODE, 9}}), LZW_CORRUPT, 256},
      {pack_codes(code_4096), LZW_CORRUPT, 4096},
      {pack_codes(overflow), LZW_OVERFLOW, 0},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.stream);
    EXPECT_EQ(d.result.status, c.status) << c.detail;
    EXPECT_EQ(d.result.detail, c.detail);
  }
  // Bytes decoded before the fault are handed on.
  const Decoded d = decode(pack_codes(overflow));
  EXPECT_EQ(d.text, full + full.substr(full.size() - 1) + full.substr(full.size() - 1));
}

// The decoder takes plain codes four at a time; a code that is not the
// number of an existing string may come at any place among them, and the
// decoding goes on from exactly there. n distinct letters, so that entries
// 258 to 256 + n are made and 257 + n is the next, then the code, then more
// literals; every code 9 bits wide.
TEST(Decompressor, ACodeNeedingChecksAtEveryPlaceAmongPlainCodes) {
  const std::string letters = "abcdefghijk";
  for (int n = 1; n <= 9; ++n) {
    const std::string prefix = letters.substr(0, static_cast<size_t>(n));
    const int next_code = FIRST_FREE_CODE + n - 1;
    const char last = prefix.back();
    const struct {
      std::vector<RefCode> codes;  // after the n letters
      LzwStatus status;
      uint64_t detail;
      std::string text;       // after the n letters
      uint64_t bits_read;
    } cases[] = {
        // The entry this step defines: the last letter twice.
        {{{next_code, 9}, {'x', 9}, {'y', 9}, {'z', 9}, {'w', 9}, {'v', 9}, {END_CODE, 9}},
         LZW_OK, 0, std::string(2, last) + "xyzwv", 9u * (n + 7)},
        {{{next_code + 1, 9}, {'x', 9}, {'y', 9}, {'z', 9}, {'w', 9}, {'v', 9}, {END_CODE, 9}},
         LZW_CORRUPT, static_cast<uint64_t>(next_code + 1), "", 9u * (n + 1)},
        // After CLEAR_CODE, 258 is "xy" again.
        {{{CLEAR_CODE, 9}, {'x', 9}, {'y', 9}, {258, 9}, {'w', 9}, {'v', 9}, {END_CODE, 9}},
         LZW_OK, 0, "xyxywv", 9u * (n + 7)},
        {{{END_CODE, 9}, {'x', 9}, {'y', 9}, {'z', 9}, {'w', 9}, {'v', 9}, {'u', 9}}, LZW_OK, 0, "", 9u * (n + 1)},
    };
    for (const auto& c : cases) {
      std::vector<RefCode> codes = literal_codes(prefix);
      codes.insert(codes.end(), c.codes.begin(), c.codes.end());
      const Decoded d = decode(pack_codes(codes));
      EXPECT_EQ(d.result.status, c.status) << n << " " << c.codes[0].code;
      EXPECT_EQ(d.result.detail, c.detail) << n << " " << c.codes[0].code;
      EXPECT_EQ(d.text, prefix + c.text) << n << " " << c.codes[0].code;
      EXPECT_EQ(d.result.bits_read, c.bits_read) << n << " " << c.codes[0].code;
    }
  }
}

// Two segments of literals, the first full: 3839 data codes, CLEAR_CODE,
// then "xy" and entry 258 again.
std::vector<RefCode> two_segment_codes(const std::string& first) {
  std::vector<RefCode> codes = literal_codes(first);
  codes.push_back({CLEAR_CODE, 13});
  for (const RefCode& c : std::vector<RefCode>{{'x', 9}, {'y', 9}, {258, 9}, {END_CODE, 9}}) codes.push_back(c);
  return codes;
}

// The stream in pieces of any size, codes split between pieces at every
// bit: the results are those of the whole stream, worked out by hand.
TEST(Decompressor, StreamsInPiecesOfAnySize) {
  const std::string last_254 = random_bytes(254, 254);
  // 254 literals and END_CODE: 2295 bits written, END_CODE read with 10.
  const std::string end_read_wider = pack_codes(with_end(literal_codes(last_254), 9));
  std::string pad_bit_set = end_read_wider;
  pad_bit_set[286] = static_cast<char>(pad_bit_set[286] | 0x80);  // bit 2295
  const std::string first = random_bytes(3839, 1);
  const struct {
    std::string stream;
    LzwStatus status;
    uint64_t detail;
    std::string text;
    uint64_t bits_read;
    uint64_t stream_bits;
  } cases[] = {
      {std::string("\x61\xC4\x04\x04", 4), LZW_OK, 0, "ab", 27, 27},
      {pack_codes({{97, 9}, {98, 9}}), LZW_TRUNCATED, 3, "ab", 18, 0},
      {pack_codes({{97, 9}, {300, 9}, {END_CODE, 9}}), LZW_CORRUPT, 300, "a", 18, 0},
      {pack_codes(with_end(literal_codes(last_254.substr(1)), 9)), LZW_OK, 0, last_254.substr(1), 2286, 2286},
      {end_read_wider, LZW_OK, 0, last_254, 2296, 2295},
      {pad_bit_set, LZW_OK, 0, last_254, 2296, 2295},
      // 43259 bits of literals, CLEAR_CODE, four 9-bit codes.
      {pack_codes(two_segment_codes(first)), LZW_OK, 0, first + "xyxy", 43308, 43308},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, size_t{65537}}) {
      const Decoded d = decode_in_pieces(c.stream, piece);
      EXPECT_EQ(d.result.status, c.status) << c.detail << " in pieces of " << piece;
      EXPECT_EQ(d.result.detail, c.detail) << piece;
      EXPECT_TRUE(d.text == c.text) << c.detail << " in pieces of " << piece;
      EXPECT_EQ(d.result.output_size, c.text.size()) << piece;
      EXPECT_EQ(d.result.bits_read, c.bits_read) << c.detail << " in pieces of " << piece;
      EXPECT_EQ(d.result.stream_bits, c.stream_bits) << c.detail << " in pieces of " << piece;
    }
    EXPECT_EQ(decode(c.stream).result.stream_bits, c.stream_bits);
  }
  // A long text with many resets, against the reference coder's codes.
  const std::string text = random_bytes(300000, 5, 40);
  uint64_t bits = 0;
  for (const RefCode& code : reference_codes(text)) bits += static_cast<uint64_t>(code.width);
  for (size_t piece : {size_t{1}, size_t{5000}}) {
    const Decoded d = decode_in_pieces(pack_codes(reference_codes(text)), piece);
    EXPECT_EQ(d.result.status, LZW_OK);
    EXPECT_TRUE(d.text == text) << piece;
    EXPECT_EQ(d.result.stream_bits, bits);
  }
}

TEST(Decompressor, ASourceThatFailsStopsWithWhatWasDecoded) {
  // Two segments of 'q' literals: the second starts at bit 43272; by byte
  // 6000 (bit 48000) it holds 254 9-bit and 244 10-bit codes.
  std::vector<RefCode> codes = literal_codes(std::string(3839, 'q'));
  codes.push_back({CLEAR_CODE, 13});
  const std::vector<RefCode> second = literal_codes(std::string(3839, 'q'));
  codes.insert(codes.end(), second.begin(), second.end());
  codes.push_back({END_CODE, 9});
  const Decoded d = decode_in_pieces(pack_codes(codes), 1000, 6000);
  EXPECT_EQ(d.result.status, LZW_INPUT_ERROR);
  EXPECT_EQ(d.result.detail, 6000u);
  EXPECT_EQ(d.text, std::string(3839 + 498, 'q'));
}

TEST(Decompressor, TraceInPiecesIsTheTraceOfTheWhole) {
  const std::string ab("\x61\xC4\x04\x04", 4);
  const struct {
    int level;
    std::string stream;
    std::string trace;
  } cases[] = {
      {3, ab, "001100001\n001100010\n100000001\n"},
      {2, pack_codes({{97, 9}, {258, 9}, {97, 9}, {END_CODE, 9}}), "<  97>  97\n< 258>  97  97\n<  97>  97\n< 257>\n"},
      {1, pack_codes(two_segment_codes(random_bytes(3839, 1))), "o"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}}) {
      FILE* out = std::tmpfile();
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(decode_in_pieces(c.stream, piece, SIZE_MAX, printed_trace(c.level, out)).result.status, LZW_OK);
      const std::string trace = read_back(out);
      std::fclose(out);
      EXPECT_EQ(trace, c.trace) << "level " << c.level << " in pieces of " << piece;
    }
  }
}

// The console of modes D and DT.
const std::string HEAD = d_console_head("out.txt");

std::string debug_lines(size_t length, size_t total) {
  char text[120];
  std::snprintf(text, sizeof text, "DEBUG: source length is %6zu \nDEBUG:Total Read length = %6zu ", length, total);
  return text;
}

RunResult run_d(const char* program, const std::string& stream, const std::string& dir) {
  write_file(dir + "/$$$$$$$$.TMP", stream);
  return run_program(program, {"D", "unused", "out.txt"}, dir);
}

TEST(DecompressorConsole, EachTraceLevelPrintsItsLines) {
  const std::string& ab = AB_STREAM;
  const std::string aaaa = pack_codes({{97, 9}, {258, 9}, {97, 9}, {END_CODE, 9}});
  const struct {
    const char* program;
    std::string stream;
    std::string tail;
  } cases[] = {
      {QTDPACK_TRACE2_BIN, ab, "<  97>  97\n<  98>  98\n< 257>\n\nWROTE      2 BYTES\n"},
      {QTDPACK_BIN, ab, "\nWROTE      2 BYTES\n"},
      {QTDPACK_TRACE0_BIN, ab, ""},
      {QTDPACK_TRACE3_BIN, ab, "001100001\n001100010\n100000001\n\nWROTE      2 BYTES\n"},
      {QTDPACK_TRACE2_BIN, aaaa, "<  97>  97\n< 258>  97  97\n<  97>  97\n< 257>\n\nWROTE      4 BYTES\n"},
      {QTDPACK_TRACE2_BIN, std::string("\x01\x01", 2), "< 257>\n\nWROTE      0 BYTES\n"},  // empty source
  };
  for (const auto& c : cases) {
    const std::string dir = make_scratch_dir();
    const RunResult run = run_d(c.program, c.stream, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, HEAD + debug_lines(c.stream.size(), c.stream.size()) + c.tail) << c.program;
  }
}

TEST(DecompressorConsole, ClearCodesPrintAMarkAndTheirTrace) {
  // Two full segments, then "ab".
  std::vector<RefCode> codes;
  for (int s = 0; s < 2; ++s) {
    const std::vector<RefCode> segment = literal_codes(std::string(3839, 'q'));
    codes.insert(codes.end(), segment.begin(), segment.end());
    codes.push_back({CLEAR_CODE, 13});
  }
  codes.push_back({'a', 9});
  codes.push_back({'b', 9});
  codes.push_back({END_CODE, 9});
  const std::string stream = pack_codes(codes);
  const std::string expected_text = std::string(2 * 3839, 'q') + "ab";
  for (const char* program : {QTDPACK_BIN, QTDPACK_TRACE0_BIN, QTDPACK_TRACE2_BIN}) {
    const std::string dir = make_scratch_dir();
    const RunResult run = run_d(program, stream, dir);
    EXPECT_EQ(read_file(dir + "/out.txt"), expected_text);
    const std::string body = run.out.substr(HEAD.size() + debug_lines(stream.size(), stream.size()).size());
    if (program == std::string(QTDPACK_BIN)) {
      EXPECT_EQ(body, "oo\nWROTE   7680 BYTES\n");
    } else if (program == std::string(QTDPACK_TRACE0_BIN)) {
      EXPECT_EQ(body, "");
    } else {
      // CLEAR_CODE gets its line before the mark; the code after it none.
      EXPECT_NE(body.find(" 113\n< 256>o 113\n< 113>"), std::string::npos);
      EXPECT_NE(body.find("< 256>o  97\n<  98>  98\n< 257>\n\nWROTE   7680 BYTES\n"), std::string::npos);
    }
  }
}

TEST(DecompressorConsole, StreamFileOfExactlyOnePiece) {
  const std::string dir = make_scratch_dir();
  // "ab" and zero bytes up to 50000: one full piece, then an empty one.
  std::string stream = AB_STREAM;
  stream.resize(50000, '\0');
  const RunResult run = run_d(QTDPACK_BIN, stream, dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, HEAD + debug_lines(50000, 50000) + "\nWROTE      2 BYTES\n");
  EXPECT_EQ(read_file(dir + "/out.txt"), "ab");
}

TEST(DecompressorConsole, FailuresStopWithTheirMessageAndStatusOne) {
  const struct {
    std::string stream;
    std::string message;
  } cases[] = {
      {"", "SOURCE DATA truncated 0 \n"},
      {pack_codes({{97, 9}, {98, 9}}), "SOURCE DATA truncated 3 \n"},
      {pack_codes({{97, 9}, {300, 9}, {END_CODE, 9}}), "SOURCE DATA corrupt 300 \n"},
  };
  for (const auto& c : cases) {
    const std::string dir = make_scratch_dir();
    const RunResult run = run_d(QTDPACK_BIN, c.stream, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, HEAD + debug_lines(c.stream.size(), c.stream.size()) + c.message);
  }

  const std::string dir = make_scratch_dir();
  RunResult run = run_program(QTDPACK_BIN, {"D", "x", "out.txt"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, HEAD + std::string("SOURCE DATA cannot be found 0 \n"));
  EXPECT_FALSE(file_exists(dir + "/out.txt"));

  const std::string& ab = AB_STREAM;
  write_file(dir + "/$$$$$$$$.TMP", ab);
  run = run_program(QTDPACK_BIN, {"D", "x", "missing/out.txt"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("OUTFILE cannot open 0 \n"), std::string::npos);
  run = run_program(QTDPACK_BIN, {"D", "x", "/dev/full"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("OUTFILE cannot write 0 \n"), std::string::npos);

  // A read-only stream file is read all the same.
  chmod((dir + "/$$$$$$$$.TMP").c_str(), 0444);
  run = run_program(QTDPACK_BIN, {"D", "x", "out.txt"}, dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir + "/out.txt"), "ab");
}

}  // namespace
