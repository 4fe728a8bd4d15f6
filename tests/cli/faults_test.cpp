// Faults from outside: full disks, missing or unusable files, unwritable
// directories, damaged stream files. Each ends with its message and a
// status that is not 0, and leaves nothing half-written behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.h"

namespace {

const std::string D_HEAD = d_console_head("out.txt");

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A run that fails: its exit status and the end of its console text.
struct FailingRun {
  std::vector<std::string> args;
  int status;
  const char* tail;
};

void expect_failures(const std::string& program, const std::vector<FailingRun>& runs, const std::string& dir,
                     bool unprivileged = false) {
  for (const FailingRun& r : runs) {
    const RunResult run = run_program(program, r.args, dir, unprivileged);
    EXPECT_EQ(run.status, r.status) << r.args[0] << " " << r.args[1] << " " << r.args[2];
    EXPECT_TRUE(ends_with(run.out, r.tail)) << r.args[0] << ": " << run.out;
  }
}

TEST(Faults, UnwritableWorkingDirectory) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", "some text");
  write_file(dir + "/$$$$$$$$.TMP", AB_STREAM);
  chmod(dir.c_str(), 0555);
  expect_failures(QTDPACK_BIN,
                  {
                      {{"C", "in.txt", "out.qtd"}, 1, "Cannot open dest file 0 \n"},
                      {{"CT", "in.txt", "out.qtd"}, 255, "\n Destination Open Fail.."},
                      {{"D", "in.txt", "out.txt"}, 1, "OUTFILE cannot open 0 \n"},
                      {{"demo", "in.txt", "out.qtd"}, 255, "\n Destination Open Fail.."},
                  },
                  dir, true);
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(list_dir(dir).size(), 2u);  // in.txt and the stream file, untouched
  EXPECT_EQ(read_file(dir + "/in.txt"), "some text");
  EXPECT_EQ(read_file(dir + "/$$$$$$$$.TMP"), AB_STREAM);

  // A document that could only be rewritten in place is not touched by a
  // run that fails before the document is written.
  write_file(dir + "/out.qtd", "an older document");
  chmod((dir + "/out.qtd").c_str(), 0666);
  chmod(dir.c_str(), 0555);
  expect_failures(QTDPACK_BIN, {{{"C", "missing.txt", "out.qtd"}, 1, "SOURCE open error 0 \n"}}, dir, true);
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(read_file(dir + "/out.qtd"), "an older document");
}

TEST(Faults, UnusableSourcesAndDestinations) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", "some text");
  write_file(dir + "/keep.qtd", "an older document");
  mkdir((dir + "/folder").c_str(), 0755);
  expect_failures(QTDPACK_BIN,
                  {
                      {{"C", "folder", "keep.qtd"}, 1, "SOURCE open error 0 \n"},
                      {{"CT", "folder", "keep.qtd"}, 1, "ERROR : Source Open Error!"},
                      {{"C", "in.txt", "/dev/full"}, 255, "\n Destination Write Fail.."},
                      {{"C", "in.txt", "in.txt/out.qtd"}, 255, "\n Destination Open Fail.."},
                      {{"CT", "in.txt", "in.txt/out.qtd"}, 255, "\n Destination Open Fail.."},
                  },
                  dir);
  EXPECT_EQ(read_file(dir + "/keep.qtd"), "an older document");
  EXPECT_TRUE(file_exists("/dev/full"));

  // The stream file is a directory.
  std::remove((dir + "/$$$$$$$$.TMP").c_str());
  mkdir((dir + "/$$$$$$$$.TMP").c_str(), 0755);
  const RunResult run = run_program(QTDPACK_BIN, {"D", "x", "out.txt"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, D_HEAD + std::string("SOURCE DATA cannot be found 0 \n"));
  EXPECT_FALSE(file_exists(dir + "/out.txt"));
}

// A stream file cut short at every byte boundary, and one with each of its
// bits flipped in turn: the decoder ends with its output or with its
// message, never with a crash or a hang.
class DamagedStream : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir();
    write_file(dir_ + "/text.txt", "to be or not to be, that is the question: to be");
    ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "text.txt", "doc.qtd"}, dir_).status, 0);
    stream_ = read_file(dir_ + "/$$$$$$$$.TMP");
    write_file(dir_ + "/unrelated.txt", "leave me");
  }
  RunResult decode(const std::string& stream) {
    write_file(dir_ + "/$$$$$$$$.TMP", stream);
    return run_program(QTDPACK_BIN, {"D", "x", "out.txt"}, dir_);
  }
  std::string dir_;
  std::string stream_;
};

TEST_F(DamagedStream, CutAtEveryByte) {
  for (size_t cut = 0; cut < stream_.size(); ++cut) {
    const RunResult run = decode(stream_.substr(0, cut));
    if (run.status == 0) {  // only the byte of pad bits can go
      EXPECT_EQ(cut, stream_.size() - 1);
      EXPECT_EQ(read_file(dir_ + "/out.txt"), read_file(dir_ + "/text.txt"));
      continue;
    }
    EXPECT_EQ(run.status, 1) << cut;
    EXPECT_TRUE(ends_with(run.out, "SOURCE DATA truncated " + std::to_string(cut) + " \n")) << cut << run.out;
  }
  EXPECT_EQ(read_file(dir_ + "/unrelated.txt"), "leave me");
}

TEST_F(DamagedStream, EveryBitFlipped) {
  const std::vector<std::string> messages = {"SOURCE DATA truncated ", "SOURCE DATA corrupt "};
  for (size_t bit = 0; bit < stream_.size() * 8; ++bit) {
    std::string damaged = stream_;
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    const RunResult run = decode(damaged);
    ASSERT_TRUE(run.status == 0 || run.status == 1) << "bit " << bit << " status " << run.status;
    if (run.status == 1) {  // the output ends with "message number \n"
      size_t at = std::string::npos;
      for (const std::string& m : messages) {
        const size_t found = run.out.rfind(m);
        if (found != std::string::npos && (at == std::string::npos || found > at)) at = found + m.size();
      }
      ASSERT_NE(at, std::string::npos) << bit << ": " << run.out;
      const std::string number = run.out.substr(at);
      EXPECT_TRUE(ends_with(number, " \n") && number.find_first_not_of("0123456789") == number.size() - 2)
          << bit << ": " << run.out;
    }
  }
  EXPECT_EQ(read_file(dir_ + "/unrelated.txt"), "leave me");
}

}  // namespace
