/*
 * Runs qtdpack to make documents and qtdcat to read them back, and checks exit status, standard
 * output and standard error. Each test works in a scratch directory of its own, writes an input
 * there and has qtdpack turn it into a document. That step is an ASSERT, since the rest of the
 * test has nothing to read without it. The document is then given to qtdcat as it is, or cut,
 * edited or enlarged first. Status 0 stands for success, 1 for a document or file that fails, 2
 * for a wrong command line.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support.h"

namespace {

const std::string SAMPLE = read_file(QTDPACK_SOURCE_DIR "/examples/sample.txt");

TEST(Qtdcat, GivesBackTheTextOfEveryDocumentQtdpackWrites) {
  // The sizes sit around the 65535 bytes a full chunk holds. The last text is one byte short of
  // two chunks, so under CT its second chunk is not full and no empty one has to follow.
  const std::vector<std::string> texts = {
      SAMPLE,
      "",
      random_bytes(300000, 8),       // many dictionary resets, a payload of several chunks
      random_bytes(65535, 9, 30),    // CT: exactly one full chunk
      random_bytes(2 * 65535, 10),   // CT: two full chunks, an empty final one
      random_bytes(2 * 65535 - 1, 11),
  };
  for (const std::string& text : texts) {
    for (const char* mode : {"C", "CT"}) {
      const std::string dir = make_scratch_dir();
      write_file(dir + "/in.txt", text);
      ASSERT_EQ(run_program(QTDPACK_BIN, {mode, "in.txt", "doc.qtd"}, dir).status, 0);
      std::remove((dir + "/$$$$$$$$.TMP").c_str());  // the document alone must do
      const RunResult cat = run_program(QTDCAT_BIN, {"doc.qtd"}, dir);
      EXPECT_EQ(cat.status, 0) << mode << " " << text.size() << ": " << cat.err;
      EXPECT_TRUE(cat.out == text) << mode << " " << text.size();
      EXPECT_EQ(cat.err, "");
      const RunResult to_file = run_program(QTDCAT_BIN, {"-o", "back.txt", "doc.qtd"}, dir);
      EXPECT_EQ(to_file.status, 0);
      EXPECT_TRUE(read_file(dir + "/back.txt") == text) << mode << " " << text.size();
    }
  }
}

TEST(Qtdcat, InfoSummarisesTheDocument) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", SAMPLE);
  ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "in.txt", "doc.qtd"}, dir).status, 0);
  // qtdpack leaves the packed stream in this file, so its size gives the payload byte count that
  // the summary has to show.
  const std::string stream = read_file(dir + "/$$$$$$$$.TMP");
  const RunResult run = run_program(QTDCAT_BIN, {"-i", "doc.qtd"}, dir);
  EXPECT_EQ(run.status, 0);
  // Each piece is looked for anywhere in the output, so neither the order of the lines nor the
  // text between them is fixed here.
  for (const std::string& line : {std::string("well formed: yes\n"), std::string("table name: QUINTAR_DOCUMENT\n"),
                                  std::string("  MODE        LZW\n"), "  SIZEUNPACK  " + std::to_string(SAMPLE.size()),
                                  "payload chunks: 1 (" + std::to_string(stream.size()) + " bytes)\n",
                                  std::string("  id   6  SIZEUNPACK           type 2\n")})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;

  // The demonstration document goes to DUMMY.QTD, whatever the two arguments say, and that is the
  // name opened next.
  ASSERT_EQ(run_program(QTDPACK_BIN, {"demo", "a", "b"}, dir).status, 0);
  const RunResult demo = run_program(QTDCAT_BIN, {"--info", "DUMMY.QTD"}, dir);
  EXPECT_EQ(demo.status, 0);
  EXPECT_NE(demo.out.find("kind: demonstration document\n"), std::string::npos) << demo.out;
}

TEST(Qtdcat, EveryTruncationIsRejected) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", "abc");
  ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "in.txt", "doc.qtd"}, dir).status, 0);
  const std::string document = read_file(dir + "/doc.qtd");
  // Covers every proper prefix, from the empty file to the document lacking just its last byte.
  for (size_t cut = 0; cut < document.size(); ++cut) {
    write_file(dir + "/cut.qtd", document.substr(0, cut));
    const RunResult run = run_program(QTDCAT_BIN, {"cut.qtd"}, dir);
    EXPECT_EQ(run.status, 1) << cut;
    // rfind with position 0 matches at the start of the string alone, so this is a "starts with"
    // test.
    EXPECT_EQ(run.err.rfind("qtdcat: cut.qtd: malformed: offset ", 0), 0u) << cut << ": " << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(Qtdcat, MalformedDocumentsAndUsageErrors) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", "some text to store");
  ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "in.txt", "doc.qtd"}, dir).status, 0);
  std::string document = read_file(dir + "/doc.qtd");
  // The header takes 214 bytes and each metadata field 27, the first 6 being id, type and length.
  // Field 6 thus has its value at 214 + 162 + 6 = 382. The text has 18 bytes, so "18" becomes
  // "98", still a well-formed number that only the decoded text can refute.
  document[214 + 6 * 27 + 6] = '9';  // SIZEUNPACK no longer the text's length
  write_file(dir + "/bad.qtd", document);
  // Field 3 starts at 214 + 3 * 27 = 295, so a cut at 300 leaves 5 of its 27 bytes and the fault
  // is reported at 295.
  write_file(dir + "/cut.qtd", read_file(dir + "/doc.qtd").substr(0, 300));

  const struct {
    std::vector<std::string> args;
    int status;
    // Only the start of the message, so a row may leave out how it goes on.
    const char* err;
  } cases[] = {
      {{"bad.qtd"}, 1, "qtdcat: bad.qtd: malformed: SIZEUNPACK: 98"},
      {{"cut.qtd"}, 1, "qtdcat: cut.qtd: malformed: offset 295: Record[0] FieldData[3] (AUTHOR)"},
      {{"missing.qtd"}, 1, "qtdcat: missing.qtd: cannot read"},
      {{"-x", "doc.qtd"}, 2, "qtdcat: unknown option '-x'\nTry 'qtdcat --help'.\n"},
      {{}, 2, "qtdcat: no document given\n"},
      {{"-o"}, 2, "qtdcat: option '-o' needs a file name\n"},
      {{"doc.qtd", "--output"}, 2, "qtdcat: option '--output' needs a file name\n"},
      {{"-o", "a.txt", "-o", "b.txt", "doc.qtd"}, 2, "qtdcat: option '-o' is given twice\n"},
      {{"doc.qtd", "bad.qtd"}, 2, "qtdcat: more than one document given ('bad.qtd')\n"},
  };
  for (const auto& c : cases) {
    const RunResult run = run_program(QTDCAT_BIN, c.args, dir);
    EXPECT_EQ(run.status, c.status) << c.err;
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << "want '" << c.err << "', got '" << run.err << "'";
    EXPECT_EQ(run.out, "");
  }
  const RunResult help = run_program(QTDCAT_BIN, {"--help"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: qtdcat [-i] [-o FILE] DOCUMENT\n", 0), 0u);
  EXPECT_EQ(run_program(QTDCAT_BIN, {"-h"}, dir).out, help.out);
  const RunResult version = run_program(QTDCAT_BIN, {"--version"}, dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qtdcat 3.1.0 (libqtd 3.1.0)\n");
  // Nothing is left behind by a failed extraction.
  EXPECT_EQ(run_program(QTDCAT_BIN, {"-o", "out.txt", "bad.qtd"}, dir).status, 1);
  EXPECT_FALSE(file_exists(dir + "/out.txt"));
}

TEST(Qtdcat, StandardOutputThatCannotBeWrittenFailsTheRun) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", "some text to store");
  ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "in.txt", "doc.qtd"}, dir).status, 0);
  const std::string document = read_file(dir + "/doc.qtd");
  RunOptions full;
  // On Linux every write to this device fails with ENOSPC, even for an output as short as these.
  full.output = "/dev/full";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-i", "doc.qtd"}, "qtdcat: standard output: cannot write: No space left on device\n"},
      {{"-h"}, "qtdcat: standard output: cannot write: No space left on device\n"},
      {{"doc.qtd"}, "qtdcat: standard output: cannot write the text: No space left on device\n"},
  };
  for (const auto& c : cases) {
    const RunResult run = run_program(QTDCAT_BIN, c.args, dir, full);
    EXPECT_EQ(run.status, 1) << c.args[0];
    EXPECT_EQ(run.err, c.err);
  }
  // The output is never the document itself.
  const RunResult run = run_program(QTDCAT_BIN, {"-o", "doc.qtd", "doc.qtd"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "qtdcat: doc.qtd: cannot create: the output is the document itself\n");
  // Status and message alone would not show whether the document had been truncated before the
  // refusal.
  EXPECT_EQ(read_file(dir + "/doc.qtd"), document);
}

// No more is read than a document can be, a file is never held whole to
// give its text, and memory that runs out is a message and status 1,
// never an abort.
TEST(Qtdcat, BoundedReadsAndMemory) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", random_bytes(11000000, 4));
  ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "in.txt", "big.qtd"}, dir).status, 0);
  // The first 1000 bytes are genuine, so the header gives no reason to refuse the file and its
  // size has to.
  write_file(dir + "/sparse.qtd", read_file(dir + "/big.qtd").substr(0, 1000));
  // Extends the file to 4 GiB with a hole that takes almost no disk space. The LL matters: 4 << 30
  // does not fit a 32-bit int.
  ASSERT_EQ(truncate((dir + "/sparse.qtd").c_str(), 4LL << 30), 0);
  // /dev/zero never ends and reports no useful size, so the reading itself has to stop.
  for (const char* name : {"/dev/zero", "sparse.qtd"}) {
    const RunResult run = run_program(QTDCAT_BIN, {name}, dir);
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_EQ(run.err, std::string("qtdcat: ") + name + ": not a document: larger than any document\n");
    EXPECT_EQ(run.out, "");
  }
  // GTEST_SKIP returns from the test, so the checks above have still run.
  if (!ADDRESS_LIMITS_WORK) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  RunOptions small;
  small.address_space = 16 << 20;  // the program, but not the 15 MB document besides
  RunResult run = run_program(QTDCAT_BIN, {"-o", "out.txt", "big.qtd"}, dir, small);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(read_file(dir + "/out.txt") == read_file(dir + "/in.txt"));
  // From a pipe the document is read whole before its text.
  run = run_program("/bin/sh", {"-c", "cat big.qtd | exec \"$0\" -", QTDCAT_BIN}, dir, small);
  // A pipeline's status is that of its last command, here qtdcat, which the shell receives as $0.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("qtdcat: -: ", 0), 0u) << run.err;
  // Only the word is looked for, which leaves the exact wording of the message open.
  EXPECT_NE(run.err.find("memory"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
