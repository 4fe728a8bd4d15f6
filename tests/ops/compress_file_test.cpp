// compress_file as a user runs it: the console of a long stream, sources
// of any kind and size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../lzw/lzw_test_util.h"
#include "expected_document.h"
#include "ops/ops.h"

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A stream of many pieces: the reset marks while coding, then a line a
// piece, and the stream file replaced whole.
TEST(CompressFile, AStreamOfManyPiecesKeepsTheConsole) {
  const std::string dir = make_scratch_dir();
  const std::string text = random_bytes(400000, 51) + random_bytes(500000, 52, 20);
  write_file(dir + "/in.txt", text);
  const std::vector<RefCode> codes = reference_codes(text);
  const std::string stream = pack_codes(codes);
  ASSERT_GT(stream.size(), 10u * IO_CHUNK_SIZE);
  // The reset marks, all printed while coding, then one line a piece.
  std::string console = "\nCompesss [in.txt] to [$$$$$$$$.TMP] \nREAD " + std::to_string(text.size()) + " BYTES\n";
  for (const RefCode& c : codes) console += c.code == CLEAR_CODE ? "o" : "";
  for (size_t i = 0; i <= stream.size() / IO_CHUNK_SIZE; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "#%zu rv = %d \n", i, i * IO_CHUNK_SIZE < stream.size() ? 1 : 0);
    console += line;
  }
  console += "\nWROTE " + std::to_string(stream.size()) + " BYTES\n";
  // A longer stream file from before is replaced.
  write_file(dir + "/$$$$$$$$.TMP", std::string(stream.size() + 70000, 'x'));
  RunResult run = run_program(QTDPACK_BIN, {"C", "in.txt", "out.qtd"}, dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.substr(0, run.out.find("\nConvert")), console);
  EXPECT_EQ(read_file(dir + "/$$$$$$$$.TMP"), stream);

}

// Mode C on sources of any kind and size: a file of several MiB, and a pipe.
TEST(CompressFile, SourcesOfAnyKindAndSize) {
  const std::string dir = make_scratch_dir();
  const std::string large = random_bytes(9 << 20, 61, 40) + random_bytes(12345, 62);
  write_file(dir + "/large.txt", large);
  RunResult run = run_program(QTDPACK_TRACE0_BIN, {"C", "large.txt", "out.qtd"}, dir);
  EXPECT_EQ(run.status, 0);
  // Against the in-memory coder, checked against the reference above; the
  // streams are too long for a printed difference.
  const std::string stream = read_file(dir + "/$$$$$$$$.TMP");
  EXPECT_TRUE(stream == encode(large)) << stream.size();
  EXPECT_TRUE(decode(stream).text == large);

  const std::string text = random_bytes(100000, 63, 20);
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    FILE* pipe = std::fopen((dir + "/pipe").c_str(), "wb");
    const bool ok = pipe != nullptr && std::fwrite(text.data(), 1, text.size(), pipe) == text.size();
    _exit(pipe != nullptr && std::fclose(pipe) == 0 && ok ? 0 : 1);
  }
  run = run_program(QTDPACK_TRACE0_BIN, {"C", "pipe", "out.qtd"}, dir);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir + "/$$$$$$$$.TMP"), pack_codes(reference_codes(text)));
}

// Mode C stops on the first failure and returns, whatever its reader is
// doing: a source that cannot be read, and a stream file that cannot be
// written while the source, a pipe, waits for more that never comes.
// Neither leaves a file behind.
TEST(CompressFile, FailuresStopTheRunAtOnceAndLeaveNothing) {
  const std::string dir = make_scratch_dir();
  RunResult run = run_program(QTDPACK_BIN, {"C", "/proc/self/mem", "out.qtd"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\nCompesss [/proc/self/mem] to [$$$$$$$$.TMP] \nREAD      0 BYTES\nSOURCE read error 0 \n");
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{});

  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
  const std::string text = random_bytes(3 << 20, 64);
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open((dir + "/pipe").c_str(), O_WRONLY);
    for (size_t at = 0; fd >= 0 && at < text.size();) {
      const ssize_t n = write(fd, text.data() + at, text.size() - at);
      if (n <= 0) _exit(1);
      at += static_cast<size_t>(n);
    }
    pause();  // holds the pipe open: the source never ends
    _exit(0);
  }
  // Four pieces of the stream file fit, the fifth does not.
  run = run_with_file_limit(QTDPACK_BIN, {"C", "pipe", "out.qtd"}, dir, 4 * 50000);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(run.status, 1);
  const std::string tail = "#3 rv = 1 \n#4 rv = 0 \nCannot write dest file 4 \n";
  EXPECT_TRUE(ends_with(run.out, tail)) << run.out;
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"pipe"});
}

// The document of mode C, on as many CPUs as the test may use (the files
// written on a thread of their own while the coder runs) and on one (all
// on one thread): the hand-laid layout of the reference stream, and the
// same console. The stream comes in several hand-overs, each ending
// inside a chunk.
TEST(CompressFile, TheDocumentHoldsTheStreamOnOneCpuOrMany) {
  const std::string dir = make_scratch_dir();
  const std::string text = random_bytes(200000, 71) + random_bytes(300000, 72, 12) + random_bytes(2500000, 73, 30);
  write_file(dir + "/in.txt", text);
  const std::string stream = pack_codes(reference_codes(text));
  ASSERT_GT(stream.size(), size_t{2} << 20);
  const std::string document = expected_document(stream, size_slot(std::to_string(text.size())), true);
  const size_t full = stream.size() / 65535;
  const std::string console = "\nConvert LZW Data [$$$$$$$$.TMP] to Quintar Document [out.qtd]\nREAD " +
                              std::to_string(stream.size()) + " BYTES\n64K FieldData = [7.." +
                              std::to_string(full + 7) +
                              "]ERROR : Data Too Large to contain in one record!!\nWill be corrupt data.\nWRITE " +
                              std::to_string(document.size()) + " BYTES";
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  for (const cpu_set_t* cpus : {&all, &one}) {
    ASSERT_EQ(sched_setaffinity(0, sizeof *cpus, cpus), 0);
    write_file(dir + "/out.qtd", std::string(3 * document.size(), 'x'));  // a longer old document is replaced
    RunResult run = run_program(QTDPACK_BIN, {"C", "in.txt", "out.qtd"}, dir);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.substr(run.out.find("\nConvert")), console);
    EXPECT_TRUE(read_file(dir + "/out.qtd") == document) << CPU_COUNT(cpus) << " CPUs";
  }
}

// Mode C with more and more memory: at every limit the run either makes
// the document or says that memory ran out, with status 1; it never aborts
// (a thread that cannot be made, a block that cannot be had) and leaves no
// temporary file; and once a limit is enough, every larger one is too.
TEST(CompressFile, MemoryThatRunsOutIsAMessage) {
  if (!ADDRESS_LIMITS_WORK) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  const std::string dir = make_scratch_dir();
  const std::string text = random_bytes(3000000, 81, 30);
  write_file(dir + "/in.txt", text);
  const std::string document =
      expected_document(pack_codes(reference_codes(text)), size_slot(std::to_string(text.size())), true);
  bool failed = false;
  bool passed = false;
  for (uint64_t limit = 8 << 20; limit <= 40 << 20; limit += 1 << 20) {
    RunOptions options;
    options.address_space = limit;
    std::remove((dir + "/out.qtd").c_str());
    const RunResult run = run_program(QTDPACK_BIN, {"C", "in.txt", "out.qtd"}, dir, options);
    const std::string at = std::to_string(limit >> 10) + " KiB";
    if (run.status == 0) {
      passed = true;
      EXPECT_TRUE(read_file(dir + "/out.qtd") == document) << at;
    } else {
      failed = true;
      EXPECT_FALSE(passed) << at << " fails where a smaller limit was enough";
      EXPECT_EQ(run.status, 1) << at << ": " << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
      const bool said = ends_with(run.out, "MEMORY ERROR 258 \n") ||
                        ends_with(run.out, "DESTINATION memory cannot be allocated 0 \n") ||
                        run.err == "qtdpack: out of memory\n";
      EXPECT_TRUE(said) << at << ": " << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0) << run.err;
    }
    for (const std::string& name : list_dir(dir)) EXPECT_EQ(name.find(".qtdpack-"), std::string::npos) << at;
  }
  EXPECT_TRUE(failed && passed);  // the limits reach from too little to enough
}

}  // namespace
