/*
 * Runs the packing program as a child process and checks its exit status, its exact console text
 * and the files it leaves. The cases go from too few arguments, through the choice of path by mode
 * word, to failing sources and a console that cannot be written. Each test works in scratch
 * directories, so a listing or a file read back shows what the runs themselves did. Where runs
 * share a directory, files from earlier runs stay for the later checks.
 */
#include <gtest/gtest.h>

#include "support.h"

namespace {

const char USAGE[] =
    "\nUsage: Qtdpack [C/D][T] <infile> <outfile>  \n\tC\tCompress  \n\tD\tDecompress \n\tT\tTEXTMODE(no LZW) \n"
    "\n\tConvert Text file into QTD file for QUINVUE.  \n\tFile $$$$$$$$.TMP will be used as temporary file name. ";

TEST(CommandLine, FewerThanThreeArgumentsPrintTheUsage) {
  // The length without the closing zero byte equals the exit status expected below, 201.
  ASSERT_EQ(sizeof USAGE - 1, 201u);
  const std::vector<std::vector<std::string>> calls = {{}, {"C"}, {"CT", "in.txt"}};
  for (const auto& args : calls) {
    // A new directory for each call, so an empty listing proves that this call created no file.
    const std::string dir = make_scratch_dir();
    const RunResult run = run_program(QTDPACK_BIN, args, dir);
    EXPECT_EQ(run.status, 201);
    EXPECT_EQ(run.out, USAGE);
    EXPECT_TRUE(list_dir(dir).empty());
  }
}

// Which path a mode word takes shows in the first line printed.
TEST(CommandLine, ModeWordsMatchWholeAndWithoutAsciiCase) {
  // CTX and DD begin with a valid mode letter yet count as unknown, so a prefix is not enough. The
  // bytes C3 A7 are a lowercase c with cedilla in UTF-8, which must not match C.
  const struct {
    const char* word;
    const char* path_line;
  } cases[] = {
      {"C", "\nCompesss ["},  {"c", "\nCompesss ["},
      {"CT", "\nConvert LZW"}, {"ct", "\nConvert LZW"}, {"cT", "\nConvert LZW"}, {"Ct", "\nConvert LZW"},
      {"D", "\n SORRY"},      {"d", "\n SORRY"},      {"DT", "\n SORRY"},      {"dt", "\n SORRY"},
      {"dT", "\n SORRY"},     {"CTX", "\nUnknown"},   {"DD", "\nUnknown"},     {"TC", "\nUnknown"},
      {"", "\nUnknown"},      {"\xc3\xa7", "\nUnknown"},
  };
  for (const auto& c : cases) {
    const std::string dir = make_scratch_dir();
    write_file(dir + "/in.txt", "abc");
    // The two surplus arguments must not change which path is taken.
    const RunResult run = run_program(QTDPACK_BIN, {c.word, "in.txt", "out.qtd", "ignored", "also"}, dir);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(run.out.rfind(c.path_line, 0), 0u) << "mode word '" << c.word << "': " << run.out;
  }
}

TEST(CommandLine, CtWithAMissingOrUnreadableSourceStopsWithStatusOne) {
  const std::string dir = make_scratch_dir();
  // The dot names the scratch directory itself: it exists, but cannot be read as a text.
  for (const char* source : {"missing.txt", "."}) {
    const RunResult run = run_program(QTDPACK_BIN, {"CT", source, "out.qtd"}, dir);
    EXPECT_EQ(run.status, 1) << source;
    EXPECT_EQ(run.out, "ERROR : Source Open Error!");
  }
  EXPECT_TRUE(list_dir(dir).empty());
}

TEST(CommandLine, DReadsOnlyTheIntermediateFile) {
  // The stream of "ab": codes 97, 98, END_CODE.
  const std::string dir = make_scratch_dir();
  // Three 9-bit codes take 27 bits, so the stream fills 4 bytes, the length reported below; the
  // decoded text is 2 bytes.
  write_file(dir + "/$$$$$$$$.TMP", AB_STREAM);
  const RunResult run = run_program(QTDPACK_BIN, {"dt", "does-not-exist", "out.txt"}, dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            d_console_head("out.txt") + "DEBUG: source length is      4 "
            "\nDEBUG:Total Read length =      4 \nWROTE      2 BYTES\n");
  EXPECT_EQ(read_file(dir + "/out.txt"), "ab");
  EXPECT_FALSE(file_exists(dir + "/does-not-exist"));
}

// Everything qtdpack says is on standard output: a run that could not say
// it fails with status 1, and a status that already tells a failure stays.
TEST(CommandLine, AConsoleThatCannotBeWrittenFailsTheRun) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", "abc");
  RunOptions full;
  // Every write to this device fails with the error for a full disk, which gives the message
  // expected below.
  full.output = "/dev/full";
  // Runs that would otherwise succeed end with 1, while the usage status 201 is kept.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"CT", "in.txt", "out.qtd"}, 1},
      {{"C", "in.txt", "lzw.qtd"}, 1},
      {{"demo", "a", "b"}, 1},
      {{"C"}, 201},
      {{"CT", "missing.txt", "x.qtd"}, 1},
  };
  for (const auto& c : cases) {
    const RunResult run = run_program(QTDPACK_BIN, c.args, dir, full);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.err, "qtdpack: standard output: cannot write: No space left on device\n") << c.args[0];
  }
  // The documents themselves are complete.
  EXPECT_EQ(read_file(dir + "/out.qtd").size(), 410u + 3);
  // This run has a working console, so the text can be captured; it shows that the failed status
  // did not cost the document.
  EXPECT_EQ(run_program(QTDCAT_BIN, {"lzw.qtd"}, dir).out, "abc");
}

}  // namespace
