// Inputs of any size or kind: memory stays bounded, a source that is not a
// regular file is refused without being read, and every run ends with its
// message and status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "support.h"

namespace {

constexpr long MEMORY_BOUND_KIB = 64 * 1024;

const char D_HEAD[] =
    "\n SORRY, Not Tested... results might be incorrect! \n Will convert from $$$$$$$$.TMP to out.txt"
    "\n Uncompesss [$$$$$$$$.TMP] to [out.txt] \n";

TEST(Limits, DDecodesAHugeStreamFileInBoundedMemory) {
  // 1 GiB of zero bytes: each 9-bit code 0 is the literal 0, one byte of
  // text; code 3840 finds all 4096 codes in use.
  const std::string dir = make_scratch_dir();
  write_file(dir + "/$$$$$$$$.TMP", "");
  ASSERT_EQ(truncate((dir + "/$$$$$$$$.TMP").c_str(), off_t{1} << 30), 0);
  const RunResult run = run_program(QTDPACK_BIN, {"D", "x", "out.txt"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, D_HEAD + std::string("DEBUG: source length is 1073741824 \nDEBUG:Total Read length = 1073741824 "
                                          "DICTIONARY OVERFLOW 0 \n"));
  EXPECT_FALSE(file_exists(dir + "/out.txt"));  // a failed decode leaves no output
  EXPECT_LT(run.peak_rss_kib, MEMORY_BOUND_KIB);
}

TEST(Limits, DRefusesAStreamFileThatIsNotARegularFile) {
  const std::string dir = make_scratch_dir();
  const std::string stream = dir + "/$$$$$$$$.TMP";
  // A FIFO that holds the stream of "ab": the test keeps it open, so that
  // opening it does not wait and reading it would find the bytes.
  ASSERT_EQ(mkfifo(stream.c_str(), 0644), 0);
  const int fifo = open(stream.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  ASSERT_EQ(write(fifo, "\x61\xC4\x04\x04", 4), 4);
  RunResult run = run_program(QTDPACK_BIN, {"D", "x", "out.txt"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, D_HEAD + std::string("SOURCE DATA cannot be found 0 \n"));
  char left[8];
  EXPECT_EQ(read(fifo, left, sizeof left), 4);  // nothing was taken
  close(fifo);
  // Nobody writing: the open must not wait for a writer either.
  run = run_program(QTDPACK_BIN, {"D", "x", "out.txt"}, dir);
  EXPECT_EQ(run.out, D_HEAD + std::string("SOURCE DATA cannot be found 0 \n"));
  EXPECT_FALSE(file_exists(dir + "/out.txt"));

  // A device.
  std::remove(stream.c_str());
  ASSERT_EQ(symlink("/dev/zero", stream.c_str()), 0);
  run = run_program(QTDPACK_BIN, {"D", "x", "out.txt"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, D_HEAD + std::string("SOURCE DATA cannot be found 0 \n"));
  EXPECT_FALSE(file_exists(dir + "/out.txt"));
}

// Writes pseudo-random bytes into the FIFO `path` from a child process, up
// to `size` bytes or until the reader goes away.
pid_t feed_fifo(const std::string& path, size_t size) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  signal(SIGPIPE, SIG_IGN);
  const int fd = open(path.c_str(), O_WRONLY);
  uint32_t x = 2463534242u;
  std::vector<uint32_t> block(1 << 14);
  for (size_t sent = 0; fd >= 0 && sent < size; sent += block.size() * 4) {
    for (uint32_t& word : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      word = x;
    }
    if (write(fd, block.data(), block.size() * 4) < 0) break;
  }
  _exit(0);
}

TEST(Limits, CStopsAsSoonAsTheStreamOutgrowsADocument) {
  // 48 MiB of random text: its stream passes the largest payload, 248 *
  // 65535 - 1 bytes, after about 12 MiB.
  const std::string dir = make_scratch_dir();
  write_file(dir + "/out.qtd", "an older document");
  write_file(dir + "/$$$$$$$$.TMP", "an older stream");
  ASSERT_EQ(mkfifo((dir + "/feed").c_str(), 0644), 0);
  const pid_t feeder = feed_fifo(dir + "/feed", size_t{48} << 20);
  const RunResult run = run_program(QTDPACK_BIN, {"C", "feed", "out.qtd"}, dir);
  kill(feeder, SIGKILL);
  waitpid(feeder, nullptr, 0);
  EXPECT_EQ(run.status, 1);
  const std::string head = "\nCompesss [feed] to [$$$$$$$$.TMP] \nREAD      0 BYTES\n";
  const std::string tail = "SOURCE too large for a document 0 \n";
  ASSERT_GT(run.out.size(), head.size() + tail.size()) << run.out.substr(0, 300);
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out.substr(run.out.size() - 200);
  // Between them only the reset marks of the stream compressed so far.
  const std::string marks = run.out.substr(head.size(), run.out.size() - head.size() - tail.size());
  EXPECT_EQ(marks.find_first_not_of('o'), std::string::npos);
  EXPECT_GT(marks.size(), 1000u);
  EXPECT_LT(run.peak_rss_kib, MEMORY_BOUND_KIB);
  EXPECT_EQ(read_file(dir + "/$$$$$$$$.TMP"), "an older stream");
  EXPECT_EQ(read_file(dir + "/out.qtd"), "an older document");
}

TEST(Limits, CTakesATextLargerThanADocumentWhoseStreamFits) {
  // 32 MiB of zero bytes: a stream of a few kilobytes.
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", "");
  ASSERT_EQ(truncate((dir + "/in.txt").c_str(), off_t{32} << 20), 0);
  const RunResult run = run_program(QTDPACK_TRACE0_BIN, {"C", "in.txt", "out.qtd"}, dir);
  EXPECT_EQ(run.status, 0) << run.out;
  const RunResult cat = run_program(QTDCAT_BIN, {"-i", "out.qtd"}, dir);
  EXPECT_NE(cat.out.find("text size: 33554432 bytes\n"), std::string::npos) << cat.out << cat.err;
}

}  // namespace
