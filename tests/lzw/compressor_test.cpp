/*
 * Tests the LZW compressor twice over: in process, against code lists and packed bytes, and from
 * outside, by running the built programs in mode C. The in-process tests turn a text into codes
 * with widths through reference_codes, pack those with pack_codes and expect the encoder's bytes
 * to be identical. Tests that drive the encoder directly create it, update it, finish it if they
 * need the stream, and destroy it last. The console tests assemble the expected output from
 * compress_console and document_console and, where a stream is written, also compare the temporary
 * file with the packed reference.
 */
#include <gtest/gtest.h>

#include "lzw/code_stream.h"
#include "lzw/encode_fast.h"
#include "lzw_test_util.h"

namespace {

// Gives every code a width of 9, which holds only while a segment has at most 254 data codes;
// longer inputs need reference_codes for their widths.
std::vector<RefCode> nine_bit(std::initializer_list<int> codes) {
  std::vector<RefCode> out;
  for (int c : codes) out.push_back({c, 9});
  return out;
}

TEST(Compressor, WorkedExamples) {
  // Codes from 258 up name strings added along the way. In "abababab", 258 is "ab", 259 is "ba"
  // and 260 is "aba", so 97, 98, 258, 260, 98 spell a, b, ab, aba, b.
  const struct {
    std::string text;
    std::vector<RefCode> codes;
  } cases[] = {
      {"", nine_bit({END_CODE})},
      {"a", nine_bit({97, END_CODE})},
      {"ab", nine_bit({97, 98, END_CODE})},
      {"abc", nine_bit({97, 98, 99, END_CODE})},
      {"aaaa", nine_bit({97, 258, 97, END_CODE})},
      {"abababab", nine_bit({97, 98, 258, 260, 98, END_CODE})},
      {"abacad", nine_bit({97, 98, 97, 99, 97, 100, END_CODE})},
      {"abcdefg", nine_bit({97, 98, 99, 100, 101, 102, 103, END_CODE})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.text), pack_codes(c.codes)) << c.text;
    // The reference used by the larger tests agrees on every worked example.
    const std::vector<RefCode> reference = reference_codes(c.text);
    EXPECT_EQ(pack_codes(reference), pack_codes(c.codes)) << c.text;
  }
  // Literal bytes pin the bit order apart from pack_codes: codes go in low bits first, so
  // END_CODE, 257 or 0x101, becomes 01 01. The explicit lengths keep the comparison independent of
  // a terminating zero.
  EXPECT_EQ(encode(""), std::string("\x01\x01", 2));
  EXPECT_EQ(encode("a"), std::string("\x61\x02\x02", 3));
  EXPECT_EQ(encode("ab"), AB_STREAM);
  EXPECT_EQ(encode("abc"), std::string("\x61\xC4\x8C\x09\x08", 5));
  // Eight codes of 9 bits fill exactly 9 bytes, yet the stream has 10: its length is bits / 8 + 1
  // even when no bits are left over.
  EXPECT_EQ(encode("abcdefg").size(), 10u);
}

// Each emitted code adds the matched string plus the next byte, so "abacad" creates ab 258, ba
// 259, ac 260, ca 261 and ad 262. Byte 'a' thus gets three children, which a lookup must tell
// apart. The trie is inspected before any finish call.
TEST(Compressor, ChildrenOfTheTrie) {
  LzwEncoder* encoder = lzw_encoder_create(NO_TRACE);
  ASSERT_NE(encoder, nullptr);
  ASSERT_TRUE(lzw_encoder_update(encoder, reinterpret_cast<const uint8_t*>("abacad"), 6));
  EXPECT_EQ(fast_find_child(encoder->fast, 'a', 'b'), 258);
  EXPECT_EQ(fast_find_child(encoder->fast, 'a', 'c'), 260);
  EXPECT_EQ(fast_find_child(encoder->fast, 'a', 'd'), 262);
  EXPECT_EQ(fast_find_child(encoder->fast, 'a', 'a'), -1);
  EXPECT_EQ(fast_find_child(encoder->fast, 'b', 'a'), 259);
  lzw_encoder_destroy(encoder);
}

// Long inputs against the reference: width boundaries, table-full steps,
// streams past the initial buffer.
TEST(Compressor, MatchesTheReferenceOnLongInputs) {
  const struct {
    size_t size;
    int alphabet;
  } cases[] = {{3000, 256}, {20000, 256}, {60000, 7}, {150000, 256}, {300000, 40}};
  for (const auto& c : cases) {
    // The size doubles as the seed, so each case has its own repeatable text.
    const std::string text = random_bytes(c.size, static_cast<uint32_t>(c.size), c.alphabet);
    const std::string stream = encode(text);
    EXPECT_EQ(stream, pack_codes(reference_codes(text))) << c.size << "/" << c.alphabet;
    // Only this case is held to outgrow the initial buffer, so it must stay long and hard to
    // compress to keep that path covered.
    if (c.size == 150000) {
      EXPECT_GT(stream.size(), STREAM_BUFFER_SIZE);
    }
  }
}

TEST(Compressor, WidthsGrowAtTheDataCodeBoundaries) {
  // Indexes below are 0-based, one less than the data code's number. The runs are 254 codes of 9
  // bits, 512 of 10, 1024 of 11 and 2048 of 12, together 3838, before the single 13-bit literal at
  // index 3838.
  const std::vector<RefCode> codes = reference_codes(random_bytes(20000, 5));
  // Data codes 254/255, 766/767, 1790/1791 (1-based), the table-full literal
  // and CLEAR_CODE, then the first code of the next segment.
  EXPECT_EQ(codes[253].width, 9);
  EXPECT_EQ(codes[254].width, 10);
  EXPECT_EQ(codes[765].width, 10);
  EXPECT_EQ(codes[766].width, 11);
  EXPECT_EQ(codes[1789].width, 11);
  EXPECT_EQ(codes[1790].width, 12);
  EXPECT_EQ(codes[3837].width, 12);
  EXPECT_EQ(codes[3838].width, 13);
  EXPECT_LT(codes[3838].code, 256);
  EXPECT_EQ(codes[3839].code, CLEAR_CODE);
  EXPECT_EQ(codes[3839].width, 13);
  EXPECT_EQ(codes[3840].width, 9);
  // And the codec writes exactly these.
  const std::string text = random_bytes(20000, 5);
  EXPECT_EQ(encode(text), pack_codes(reference_codes(text)));
}

TEST(Compressor, SourceEndingRightAfterATableFullStepEndsWithNineBitEndCode) {
  const std::string text = random_bytes(20000, 5);
  // Find the input byte consumed by the first table-full literal: it is the
  // byte after the strings of the first 3838 data codes.
  const std::vector<RefCode> codes = reference_codes(text);
  // At least 3841 codes are required because a code, possibly END_CODE, must follow the CLEAR_CODE
  // at index 3839. The size test comes first so that short prefixes are never indexed there.
  const auto cleared = [&](size_t cut) {
    const std::vector<RefCode> c = reference_codes(text.substr(0, cut));
    return c.size() >= 3841 && c[3839].code == CLEAR_CODE;
  };
  // The bisection works because a prefix that reaches the reset still reaches it when more bytes
  // follow. Lengths below low fail, and consumed is either the full length or a length that
  // passed.
  size_t low = 1;
  size_t consumed = text.size();
  while (low < consumed) {  // the shortest prefix that ends with the step
    const size_t mid = (low + consumed) / 2;
    if (cleared(mid)) consumed = mid; else low = mid + 1;
  }
  // The full length was never tested on its own, so this also catches a text too short to reach
  // the reset.
  ASSERT_TRUE(cleared(consumed));
  ASSERT_GT(consumed, 0u);
  std::vector<RefCode> expected(codes.begin(), codes.begin() + 3840);
  // The reset puts the width back to 9, so END_CODE takes 9 bits here and not the 13 of the
  // CLEAR_CODE before it.
  expected.push_back({END_CODE, 9});
  EXPECT_EQ(encode(text.substr(0, consumed)), pack_codes(expected));
}

TEST(Compressor, LastSegmentOf254DataCodesEndsWithANineBitEndCode) {
  // The decoder reads this END_CODE with 10 bits: the pad bit after it is 0.
  const std::string text = random_bytes(400, 21);
  // Grows the prefix a byte at a time until it yields 254 data codes plus END_CODE. The later
  // check for exactly 255 codes guards against overshooting.
  size_t cut = 1;
  while (reference_codes(text.substr(0, cut)).size() < 255) ++cut;
  const std::vector<RefCode> codes = reference_codes(text.substr(0, cut));
  ASSERT_EQ(codes.size(), 255u);  // 254 data codes and END_CODE
  // END_CODE does not count as a data code, so it keeps the width of the 254th one, although a
  // 255th data code would have 10 bits.
  EXPECT_EQ(codes.back().width, 9);
  const std::string stream = encode(text.substr(0, cut));
  EXPECT_EQ(stream, pack_codes(codes));
  // 2295 bits are 286 whole bytes and 7 bits. The stream is therefore 287 bytes, and shifting the
  // last byte right by 7 leaves just the one pad bit.
  const uint64_t bits = 254 * 9 + 9;
  EXPECT_EQ(stream.size(), bits / 8 + 1);
  EXPECT_EQ((static_cast<unsigned char>(stream[bits / 8]) >> (bits % 8)), 0);
  EXPECT_EQ(decode(stream).text, text.substr(0, cut));
}

TEST(Compressor, StreamingInPiecesGivesTheSameStream) {
  const std::string text = random_bytes(50000, 3, 20);
  LzwEncoder* encoder = lzw_encoder_create(NO_TRACE);
  ASSERT_NE(encoder, nullptr);
  // The step and the piece length use the same expression and must stay equal, or bytes would be
  // skipped or repeated. From 0 the pieces run 1, 2, 4, 1, 2, 4 and so on, so matches often cross
  // a call boundary; min trims the last piece.
  for (size_t at = 0; at < text.size(); at += 1 + at % 7)
    ASSERT_TRUE(lzw_encoder_update(encoder, reinterpret_cast<const uint8_t*>(text.data()) + at,
                                   std::min(text.size() - at, 1 + at % 7)));
  ASSERT_TRUE(lzw_encoder_finish(encoder));
  size_t size = 0;
  const uint8_t* stream = lzw_encoder_stream(encoder, &size);
  // The bytes are copied into a string while the encoder still exists.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream), size), pack_codes(reference_codes(text)));
  lzw_encoder_destroy(encoder);
}

// The console of mode C at each trace level.
std::string compress_console(const char* name, size_t read, const std::string& middle, size_t wrote) {
  char text[200];
  std::string out = std::string("\nCompesss [") + name + "] to [$$$$$$$$.TMP] \n";
  // A count of size_t(-1) leaves its line out. Both are absent at trace level 0, and a run that
  // fails to write has no WROTE line.
  if (read != static_cast<size_t>(-1)) {
    std::snprintf(text, sizeof text, "READ %6zu BYTES\n", read);
    out += text;
  }
  out += middle;
  if (wrote != static_cast<size_t>(-1)) {
    std::snprintf(text, sizeof text, "\nWROTE %6zu BYTES\n", wrote);
    out += text;
  }
  return out;
}

// The expected text has no newline after the last count. For the short streams used here the
// document is 410 bytes longer than the stream, as in 3 and 413.
std::string document_console(size_t stream, size_t document) {
  char text[200];
  std::snprintf(text, sizeof text,
                "\nConvert LZW Data [$$$$$$$$.TMP] to Quintar Document [out.qtd]\nREAD %6zu BYTES"
                "\n64K FieldData = [7..7]\nWRITE %6zu BYTES",
                stream, document);
  return text;
}

TEST(CompressorConsole, EachTraceLevelPrintsItsLines) {
  const size_t none = static_cast<size_t>(-1);
  // The level 3 lines show each code in binary with the high bit first, so 001100001 is 97 and
  // 100000001 is END_CODE. Level 2 lists the data codes only.
  const struct {
    const char* program;
    std::string text;
    std::string console;
  } cases[] = {
      {QTDPACK_BIN, "a", compress_console("in.txt", 1, "#0 rv = 1 \n", 3) + document_console(3, 413)},
      {QTDPACK_TRACE0_BIN, "abc", compress_console("in.txt", none, "#0 rv = 1 \n", none) + document_console(5, 415)},
      {QTDPACK_TRACE2_BIN, "ab",
       compress_console("in.txt", 2, "  97 <  97>\n  98<  98>\n#0 rv = 1 \n", 4) + document_console(4, 414)},
      {QTDPACK_TRACE3_BIN, "abc",
       compress_console("in.txt", 3, "001100001\n001100010\n001100011\n100000001\n#0 rv = 1 \n", 5) +
           document_console(5, 415)},
  };
  for (const auto& c : cases) {
    // A new directory per case keeps one program's temporary file from satisfying the check on the
    // next.
    const std::string dir = make_scratch_dir();
    write_file(dir + "/in.txt", c.text);
    const RunResult run = run_program(c.program, {"C", "in.txt", "out.qtd"}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.console) << c.program;
    EXPECT_EQ(read_file(dir + "/$$$$$$$$.TMP"), pack_codes(reference_codes(c.text)));
  }
}

TEST(CompressorConsole, ResetMarksAndPiecesOfALongStream) {
  const std::string dir = make_scratch_dir();
  const std::string text = random_bytes(100000, 11);
  write_file(dir + "/in.txt", text);
  const std::vector<RefCode> codes = reference_codes(text);
  const long resets = std::count_if(codes.begin(), codes.end(), [](const RefCode& c) { return c.code == CLEAR_CODE; });
  ASSERT_GE(resets, 3);
  const std::string stream = pack_codes(codes);
  // These two bounds force exactly three pieces of up to 50000 bytes, which the fixed list #0 to
  // #2 below relies on.
  ASSERT_GT(stream.size(), 100000u);
  ASSERT_LT(stream.size(), 150000u);
  for (const char* program : {QTDPACK_BIN, QTDPACK_TRACE0_BIN}) {
    const RunResult run = run_program(program, {"C", "in.txt", "out.qtd"}, dir);
    const bool quiet = std::string(program) == QTDPACK_TRACE0_BIN;
    // One 'o' is expected per CLEAR_CODE, all of them ahead of the first piece line; the trace 0
    // program prints none.
    const std::string marks(quiet ? 0 : static_cast<size_t>(resets), 'o');
    char pieces[100];
    std::snprintf(pieces, sizeof pieces, "#0 rv = 1 \n#1 rv = 1 \n#2 rv = %d \n", stream.size() % 50000 ? 1 : 0);
    // Only the compression part is compared: the text is cut where the document stage starts. If
    // that stage is missing, find returns npos and the whole output is compared.
    EXPECT_EQ(run.out.substr(0, run.out.find("\nConvert")),
              compress_console("in.txt", quiet ? static_cast<size_t>(-1) : text.size(), marks + pieces,
                               quiet ? static_cast<size_t>(-1) : stream.size()));
    EXPECT_EQ(read_file(dir + "/$$$$$$$$.TMP"), stream);
  }
}

TEST(CompressorConsole, StreamOfWholePiecesWritesAnEmptyLastPiece) {
  const std::string dir = make_scratch_dir();
  // 150000 is three full pieces of 50000, so a fourth, empty piece follows and reports rv = 0.
  const std::string text = input_with_stream_length(150000);
  write_file(dir + "/in.txt", text);
  const RunResult run = run_program(QTDPACK_BIN, {"C", "in.txt", "out.qtd"}, dir);
  EXPECT_NE(run.out.find("#0 rv = 1 \n#1 rv = 1 \n#2 rv = 1 \n#3 rv = 0 \n\nWROTE 150000 BYTES\n"), std::string::npos)
      << run.out;
  // The document's chunks hold the stream file's bytes.
  const std::string document = read_file(dir + "/out.qtd");
  const std::string stream = read_file(dir + "/$$$$$$$$.TMP");
  ASSERT_EQ(stream.size(), 150000u);
  EXPECT_EQ(stream, pack_codes(reference_codes(text)));
  // Data starts after 403 bytes, and each chunk has 6 bytes in front of it. The chunks hold 65535,
  // 65535 and 18930 bytes, starting at 409, 65950 and 131491.
  EXPECT_EQ(document.substr(403 + 6, 65535) + document.substr(403 + 12 + 65535, 65535) +
                document.substr(403 + 18 + 2 * 65535, 150000 - 2 * 65535),
            stream);
}

TEST(CompressorConsole, FailuresStopWithStatusOne) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", "abc");
  RunResult run = run_program(QTDPACK_BIN, {"C", "missing.txt", "out.qtd"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\nCompesss [missing.txt] to [$$$$$$$$.TMP] \nSOURCE open error 0 \n");
  // A missing source must stop the run before the temporary file is created.
  EXPECT_FALSE(file_exists(dir + "/$$$$$$$$.TMP"));

  // A directory with the temporary file's name makes opening it for writing fail. The source has
  // been read by then, so the READ line is expected.
  ASSERT_EQ(mkdir((dir + "/$$$$$$$$.TMP").c_str(), 0755), 0);
  run = run_program(QTDPACK_BIN, {"C", "in.txt", "out.qtd"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, compress_console("in.txt", 3, "Cannot open dest file 0 \n", static_cast<size_t>(-1)));
  // The directory has to go, or the next run would fail at the open again and never reach the
  // write.
  rmdir((dir + "/$$$$$$$$.TMP").c_str());

  // A write that fails: the file size limit is below the stream's length.
  run = run_with_file_limit(QTDPACK_BIN, {"C", "in.txt", "out.qtd"}, dir, 2);
  EXPECT_EQ(run.status, 1);
  // The piece line still appears before the write error, so rv = 1 alone does not mean the bytes
  // reached the file.
  EXPECT_EQ(run.out, compress_console("in.txt", 3, "#0 rv = 1 \nCannot write dest file 0 \n", static_cast<size_t>(-1)));
  EXPECT_FALSE(file_exists(dir + "/out.qtd"));
  EXPECT_FALSE(file_exists(dir + "/$$$$$$$$.TMP"));
}

}  // namespace
