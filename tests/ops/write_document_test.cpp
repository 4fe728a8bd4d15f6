/*
 * Checks the console text, exit status and bytes of documents that mode CT makes, and calls
 * write_document and report_stop directly for cases easier to set up in-process. The CT tests put
 * a source in a fresh scratch directory or name a system file or pipe, run the program as a child
 * process, and compare the result with a layout built separately by expected_document. Several
 * sizes sit on edges of the 65535-byte chunk, where field ids, the field count and the warning
 * change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "document/document.h"
#include "expected_document.h"
#include "ops/ops.h"
#include "support.h"

namespace {

std::string convert_line(const std::string& in, const std::string& out) {
  return "\nConvert LZW Data [" + in + "] to Quintar Document [" + out + "]";
}

// A count as the console prints it: right-aligned in six places.
std::string padded_count(size_t count) {
  const std::string digits = std::to_string(count);
  // The length test keeps the unsigned subtraction from wrapping: 3 gets five spaces, 16252680
  // gets none and is printed whole.
  return std::string(digits.size() < 6 ? 6 - digits.size() : 0, ' ') + digits;
}

TEST(DocumentLayout, SlotsOfSmallCountsKeepTheDefaultsTail) {
  // The worked examples: 3 leaves "0000" of the default, five digits leave nothing.
  EXPECT_EQ(size_slot("3"), std::string("3\0" "0000", 6) + std::string(15, '\0'));
  // The literal is split after \0 because an octal escape takes up to three digits: written in one
  // piece, two of the zeros would be swallowed.
  EXPECT_EQ(size_slot("7"), std::string("7\0" "0000", 6) + std::string(15, '\0'));
  EXPECT_EQ(size_slot("65535"), "65535" + std::string(16, '\0'));
  EXPECT_EQ(expected_header().size(), 213u);
}

// One row of the size table. chunk_line begins with its newline but ends without one, since an
// expected warning follows the closing bracket directly.
struct CtCase {
  size_t size;
  const char* digits;
  const char* chunk_line;
  bool warning;
};

void PrintTo(const CtCase& c, std::ostream* out) { *out << "a payload of " << c.size << " bytes"; }

class CtDocument : public testing::TestWithParam<CtCase> {};

TEST_P(CtDocument, MatchesTheHandWorkedLayoutAndConsole) {
  const CtCase& c = GetParam();
  const std::string dir = make_scratch_dir();
  const std::string payload = random_bytes(c.size, static_cast<uint32_t>(c.size) + 1);
  write_file(dir + "/in.txt", payload);
  const RunResult run = run_program(QTDPACK_BIN, {"CT", "in.txt", "out.qtd"}, dir);
  const std::string document = read_file(dir + "/out.qtd");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(document, expected_document(payload, size_slot(c.digits), false));
  char lines[200];
  std::snprintf(lines, sizeof lines, "\nREAD %6zu BYTES%s%s\nWRITE %6zu BYTES", c.size, c.chunk_line,
                c.warning ? "ERROR : Data Too Large to contain in one record!!\nWill be corrupt data." : "",
                document.size());
  EXPECT_EQ(run.out, convert_line("in.txt", "out.qtd") + lines);
  // 410 is the 213-byte header, the count byte, seven metadata items of 6 + 21 bytes, the last
  // chunk's 6-byte head and the closing zero. Each full chunk adds another head: 131070 bytes make
  // 410 + 12 + 131070 = 131492.
  EXPECT_EQ(document.size(), 410 + 6 * (c.size / 65535) + c.size);
}

// An exact multiple of 65535 still ends with an empty chunk, so 65535 bytes already need ids 7 and
// 8. One byte short of two full chunks keeps those ids; the second full chunk brings id 9 and the
// warning.
INSTANTIATE_TEST_SUITE_P(Sizes, CtDocument,
                         testing::Values(CtCase{3, "3", "\n64K FieldData = [7..7]", false},
                                         CtCase{0, "0", "\n64K FieldData = [7..7]", false},
                                         CtCase{65535, "65535", "\n64K FieldData = [7..8]", false},
                                         CtCase{2 * 65535 - 1, "131069", "\n64K FieldData = [7..8]", false},
                                         CtCase{2 * 65535, "131070", "\n64K FieldData = [7..9]", true}),
                         [](const testing::TestParamInfo<CtCase>& info) {
                           return "payload_" + std::to_string(info.param.size);
                         });

TEST(CtDocument, AbcIsTheDocumentOfTheWorkedExample) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/abc.txt", "abc");
  const RunResult run = run_program(QTDPACK_BIN, {"CT", "abc.txt", "abc.qtd"}, dir);
  EXPECT_EQ(run.out, convert_line("abc.txt", "abc.qtd") +
                         "\nREAD      3 BYTES\n64K FieldData = [7..7]\nWRITE    413 BYTES");
  const std::string document = read_file(dir + "/abc.qtd");
  ASSERT_EQ(document.size(), 413u);
  EXPECT_EQ(document.substr(213, 1), "\x08");
  // 214 skips the header and count byte, 27 the whole VERSION item, and 6 the id, type and length
  // in front of the MODE value.
  EXPECT_EQ(document.substr(214 + 27 + 6, 21), padded("TEXT", 21));
  // The metadata ends at 214 + 7 * 27 = 403. The explicit length 10 is needed because the string
  // would otherwise stop at the first zero byte.
  EXPECT_EQ(document.substr(403), std::string("\x07\x02\x03\0\0\0abc\0", 10));
}

TEST(CtDocument, LargestRepresentablePayloadFillsTheCountsAndOneMoreChunkIsRefused) {
  const std::string dir = make_scratch_dir();
  // The field count is one byte. At limit - 1 there are 247 full chunks and a last one of 65534
  // bytes, giving 247 + 8 = 255 fields; one byte more makes 248 full chunks and a count of 256,
  // which no longer fits.
  const off_t limit = 248 * 65535;
  write_file(dir + "/in.txt", "");
  ASSERT_EQ(truncate((dir + "/in.txt").c_str(), limit - 1), 0);
  RunResult run = run_program(QTDPACK_BIN, {"CT", "in.txt", "out.qtd"}, dir);
  EXPECT_EQ(run.status, 0);
  const std::string document = read_file(dir + "/out.qtd");
  EXPECT_EQ(document.size(), 410 + 6 * 247 + static_cast<size_t>(limit - 1));
  EXPECT_EQ(static_cast<unsigned char>(document[213]), 255);  // NumberOfFields = 247 + 8
  EXPECT_EQ(static_cast<unsigned char>(document[document.size() - 1 - 65534 - 6]), 254);  // last chunk id

  ASSERT_EQ(truncate((dir + "/in.txt").c_str(), limit), 0);
  // A new output name, so that the document of the first run cannot be mistaken for one left by
  // this run.
  run = run_program(QTDPACK_BIN, {"CT", "in.txt", "new.qtd"}, dir);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, convert_line("in.txt", "new.qtd") + "\nREAD 16252680 BYTES\n Source Too Large..");
  EXPECT_FALSE(file_exists(dir + "/new.qtd"));
}

// CT measures its source by reading it: a file that tells no length
// (/proc/version) and a pipe are stored whole, with the console of any
// other text of that length.
TEST(CtDocument, SourcesWithoutALengthAreStoredWhole) {
  const std::string dir = make_scratch_dir();
  const std::string version = read_file("/proc/version");
  ASSERT_FALSE(version.empty());
  RunResult run = run_program(QTDPACK_BIN, {"CT", "/proc/version", "v.qtd"}, dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, convert_line("/proc/version", "v.qtd") + "\nREAD " + padded_count(version.size()) +
                         " BYTES\n64K FieldData = [7..7]\nWRITE " + padded_count(410 + version.size()) + " BYTES");
  EXPECT_EQ(read_file(dir + "/v.qtd"), expected_document(version, size_slot(std::to_string(version.size())), false));

  run = run_program("/bin/sh", {"-c", std::string("printf 'through a pipe' | ") + QTDPACK_BIN + " CT /dev/stdin p.qtd"},
                    dir);
  // A shell pipeline ends with the status of its last command, so this is the converter's status,
  // not that of printf.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, convert_line("/dev/stdin", "p.qtd") + "\nREAD     14 BYTES\n64K FieldData = [7..7]\nWRITE    424 BYTES");
  EXPECT_EQ(read_file(dir + "/p.qtd"), expected_document("through a pipe", size_slot("14"), false));
}

TEST(CtDocument, FailuresReturnMinusOneAndLeaveNoDocument) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/abc.txt", "abc");
  write_file(dir + "/keep.txt", "keep me");
  const std::string head = "\nREAD      3 BYTES";
  struct Case {
    std::string output;
    // The tail shows how far a run got: /dev/full opens but refuses writes, so its chunk line is
    // already printed, while the other two stop before it.
    std::string tail;
  } cases[] = {
      {"missing/out.qtd", head + "\n Destination Open Fail.."},
      {"/dev/full", head + "\n64K FieldData = [7..7]\n Destination Write Fail.."},
      {"abc.txt", head + "\n Destination Open Fail.."},  // would empty its own source
  };
  for (const Case& c : cases) {
    const RunResult run = run_program(QTDPACK_BIN, {"CT", "abc.txt", c.output}, dir);
    EXPECT_EQ(run.status, 255) << c.output;
    EXPECT_EQ(run.out, convert_line("abc.txt", c.output) + c.tail);
  }
  EXPECT_EQ(read_file(dir + "/abc.txt"), "abc");
  EXPECT_EQ(read_file(dir + "/keep.txt"), "keep me");
  EXPECT_TRUE(file_exists("/dev/full"));
}

TEST(WriteDocument, ShortSourceIsReportedAndTheDocumentRemoved) {
  // The sizes promise more than the source holds.
  const std::string dir = make_scratch_dir();
  write_file(dir + "/short.bin", std::string(70000, 'x'));
  RunContext run;
  // Sizes are set by hand to disagree with the file. The first chunk of 65535 bytes can be read;
  // the second should have 34465 but only 4465 remain, so the failure comes after the chunk line.
  run.payload_size = 100000;
  run.unpacked_size = 100000;
  testing::internal::CaptureStdout();
  const int result = write_document(run, (dir + "/short.bin").c_str(), (dir + "/out.qtd").c_str(), MODE_TEXT);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, -1);
  EXPECT_NE(out.find("\n64K FieldData = [7..8]\n Source Read Fail.."), std::string::npos) << out;
  EXPECT_FALSE(file_exists(dir + "/out.qtd"));
}

TEST(ReportStop, PrintsItsNumberFromThe64BitValueAndReturnsStatusOne) {
  // The first number overflows a signed 32-bit integer, the second an unsigned one as well: cut to
  // 32 bits, 5000000000 would print as 705032704.
  for (const uint64_t number : {uint64_t{2360000000}, uint64_t{5000000000}}) {
    testing::internal::CaptureStdout();
    const int status = report_stop("SOURCE DATA truncated", number);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SOURCE DATA truncated " + std::to_string(number) + " \n");
    EXPECT_EQ(status, 1);
  }
}

}  // namespace
