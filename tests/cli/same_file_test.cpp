// An output never lands on an input, whatever either is called: "-",
// standard output by redirection, /dev/stdout, two spellings of one name,
// one input's output that is another input; and of two runs racing for one
// new name without -f, one fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Runs the built command-line programs in scratch directories and checks what they do when an
// output name leads to the same file as an input or as another job's output. Each test makes its
// files, runs the programs, then compares exit status, error text and the bytes left on disk, so a
// refusal that still harmed a file would fail. Commands that need a redirection go through /bin/sh
// here, because the shell must open standard input or output before the program starts; the others
// are run directly with an argument list. The last test starts several runs together and judges
// them by their exit statuses and the number of files left.
RunResult shell(const std::string& command, const std::string& dir) { return run_program("/bin/sh", {"-c", command}, dir); }

TEST(SameFile, OutputsThatAreInputsAreRefusedWhateverTheirNames) {
  const std::string qtdcat = QTDCAT_BIN;
  const std::string qtd = QTD_BIN;
  // The error text is compared whole, so a case also fails on an extra or a missing line.
  struct Case {
    std::string command;
    int status;
    std::string err;
  };
  // The redirections append with >> because a plain > would have the shell empty the file before
  // the program ran, and nothing would be left to compare. In the last case x.txt maps to x.qtd,
  // which is also the second operand, and x.qtd maps to itself, so one run reports two refusals.
  const Case cases[] = {
      {qtdcat + " doc.qtd >> doc.qtd", 1, "qtdcat: standard output: cannot create: the output is the document itself\n"},
      {qtdcat + " -o doc.qtd - < doc.qtd", 1, "qtdcat: doc.qtd: cannot create: the output is the document itself\n"},
      {qtdcat + " -i doc.qtd >> doc.qtd", 1, "qtdcat: standard output: cannot create: the output is the document itself\n"},
      {qtdcat + " -o /dev/stdout doc.qtd >> doc.qtd", 1,
       "qtdcat: /dev/stdout: cannot create: the output is the document itself\n"},
      {qtd + " cat doc.qtd >> doc.qtd", 2,
       "qtd: standard output: the output is the document doc.qtd itself\nTry 'qtd cat --help'.\n"},
      {qtd + " cat -o doc.qtd - < doc.qtd", 2, "qtd: doc.qtd: the output is the document - itself\nTry 'qtd cat --help'.\n"},
      {qtd + " unpack -c doc.qtd >> doc.qtd", 2,
       "qtd: standard output: the output is the document doc.qtd itself\nTry 'qtd unpack --help'.\n"},
      {qtd + " info doc.qtd >> doc.qtd", 2,
       "qtd: standard output: the output is the document doc.qtd itself\nTry 'qtd info --help'.\n"},
      {qtd + " check --json doc.qtd >> doc.qtd", 2,
       "qtd: standard output: the output is the document doc.qtd itself\nTry 'qtd check --help'.\n"},
      {qtd + " list doc.qtd >> doc.qtd", 2,
       "qtd: standard output: the output is the document doc.qtd itself\nTry 'qtd list --help'.\n"},
      {qtd + " pack -c src.txt >> src.txt", 1, "qtd: src.txt: its output standard output is the input itself\n"},
      {qtd + " pack -f - -o src.txt < src.txt", 1, "qtd: standard input: its output src.txt is the input itself\n"},
      {qtd + " pack -f --replace-extension x.txt x.qtd", 1,
       "qtd: x.txt: its output x.qtd is the input x.qtd too\nqtd: x.qtd: its output x.qtd is the input itself\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A new directory for each case keeps damage done by one command out of the next.
    const std::string dir = make_scratch_dir();
    write_file(dir + "/src.txt", "source text\n");
    write_file(dir + "/x.txt", "x\n");
    ASSERT_EQ(run_program(QTDPACK_BIN, {"CT", "src.txt", "doc.qtd"}, dir).status, 0);
    ASSERT_EQ(run_program(QTDPACK_BIN, {"CT", "src.txt", "x.qtd"}, dir).status, 0);
    // Taken before the command runs. Both documents are packed from src.txt with the same
    // arguments, so this one copy serves to check doc.qtd and x.qtd.
    const std::string document = read_file(dir + "/doc.qtd");
    const RunResult run = shell(c.command, dir);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(dir + "/doc.qtd"), document);
    EXPECT_EQ(read_file(dir + "/x.qtd"), document);
    EXPECT_EQ(read_file(dir + "/src.txt"), "source text\n");
  }
}

TEST(SameFile, TwoSpellingsOfOneOutputAreOneOutput) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/a.txt", "from a.txt\n");
  write_file(dir + "/a.md", "from a.md\n");
  const RunResult run = run_program(QTD_BIN, {"pack", "--replace-extension", "a.txt", "./a.md"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "qtd: ./a.md: its output ./a.qtd is the output a.qtd of a.txt too\n");
  // The earlier operand keeps the contested name: a.qtd holds the text of a.txt although the run
  // as a whole ended with 1.
  EXPECT_EQ(run_program(QTDCAT_BIN, {"a.qtd"}, dir).out, "from a.txt\n");
}

// In a batch large enough that several threads find its files, the jobs
// that meet are still found, however far apart they stand.
TEST(SameFile, JobsFarApartInALargeBatchStillMeet) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/a.txt", "from a.txt\n");
  write_file(dir + "/a.md", "from a.md\n");
  write_file(dir + "/z.txt", "from z.txt\n");
  ASSERT_EQ(run_program(QTDPACK_BIN, {"CT", "a.md", "z.qtd"}, dir).status, 0);
  const std::string document = read_file(dir + "/z.qtd");
  // z.qtd and a.txt stand at positions 0 and 1 of the operands, the 300 fillers at 2 to 301, and
  // the names that clash with them, ./a.md and z.txt, at 302 and 303.
  std::vector<std::string> args = {"pack", "--replace-extension", "-j", "4", "z.qtd", "a.txt"};
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%d.txt", 1000 + i);
    // Each filler holds its own name, f1000.txt to f1299.txt, so its unpacked text tells which
    // input it came from.
    write_file(dir + "/" + name, name);
    args.push_back(name);
  }
  args.push_back("./a.md");
  args.push_back("z.txt");
  const RunResult run = run_program(QTD_BIN, args, dir);
  EXPECT_EQ(run.status, 1);
  // The messages are expected in operand order, whichever thread meets a clash first.
  EXPECT_EQ(run.err,
            "qtd: z.qtd: its output z.qtd is the input itself\n"
            "qtd: ./a.md: its output ./a.qtd is the output a.qtd of a.txt too\n"
            "qtd: z.txt: its output z.qtd is the input z.qtd too\n");
  EXPECT_EQ(read_file(dir + "/z.qtd"), document);
  EXPECT_EQ(run_program(QTDCAT_BIN, {"a.qtd"}, dir).out, "from a.txt\n");
  // The last filler was still packed, so the refused jobs did not stop the others.
  EXPECT_EQ(run_program(QTDCAT_BIN, {"f1299.qtd"}, dir).out, "f1299.txt");
}

// Standard output's own file is written where it stands, never truncated.
TEST(SameFile, StandardOutputByNameAppendsToItsFile) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/src.txt", "source text\n");
  ASSERT_EQ(run_program(QTDPACK_BIN, {"CT", "src.txt", "doc.qtd"}, dir).status, 0);
  write_file(dir + "/log", "header\n");
  // The shell opens log for appending; if naming /dev/stdout truncated the file, the header line
  // would be lost.
  const RunResult run = shell(std::string(QTDCAT_BIN) + " -o /dev/stdout doc.qtd >> log", dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir + "/log"), "header\nsource text\n");
}

// Runs racing for one new name without -f: one makes it, every other one
// says that it exists, in every round.
TEST(SameFile, RacesForOneNewNameHaveOneWinner) {
  const std::string dir = make_scratch_dir();
  constexpr int RUNS = 4;
  for (int i = 0; i < RUNS; ++i) write_file(dir + "/in" + std::to_string(i) + ".txt", std::string(2000, 'a' + i));
  for (int round = 0; round < 10; ++round) {
    // The name must be new in each round, or the document from the round before would make all
    // four runs fail. In the first round there is nothing to remove, and the result is ignored.
    std::remove((dir + "/x.qtd").c_str());
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < RUNS; ++i) runs.push_back({"pack", "in" + std::to_string(i) + ".txt", "-o", "x.qtd"});
    const std::vector<int> statuses = run_at_once(QTD_BIN, runs, dir);
    const long winners = std::count(statuses.begin(), statuses.end(), 0);
    EXPECT_EQ(winners, 1) << "round " << round;
    // Four inputs and x.qtd make five entries; a temporary file left by a losing run would raise
    // the count.
    EXPECT_EQ(list_dir(dir).size(), static_cast<size_t>(RUNS + 1));
  }
}

}  // namespace
