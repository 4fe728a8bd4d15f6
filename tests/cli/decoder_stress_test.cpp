// The decoding programs under address-space caps and on few CPUs: every run
// ends, with the whole text, and memory stays bounded however far the text
// outgrows its stream.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

constexpr long MEMORY_BOUND_KIB = 64 * 1024;

// The CPU lists to run on: the first CPU this process may use, the first
// two, and all of them.
std::vector<std::string> cpu_lists() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  if (cpus.empty()) return {"0"};
  std::vector<std::string> lists = {std::to_string(cpus[0])};
  if (cpus.size() >= 2) lists.push_back(lists[0] + "," + std::to_string(cpus[1]));
  std::string all;
  for (int cpu : cpus) {
    if (!all.empty()) all += ',';
    all += std::to_string(cpu);
  }
  if (cpus.size() > 2) lists.push_back(all);
  return lists;
}

// `program` with `args` on the CPUs of `cpus`, ended after 10 s.
RunResult run_on(const std::string& cpus, const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, const RunOptions& options) {
  std::vector<std::string> timed = {"10", "/usr/bin/taskset", "-c", cpus, program};
  timed.insert(timed.end(), args.begin(), args.end());
  return run_program("/usr/bin/timeout", timed, dir, options);
}

TEST(DecoderStress, EveryRunEndsWholeUnderMemoryCapsAndOnFewCpus) {
  if (!ADDRESS_LIMITS_WORK) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  const std::string dir = make_scratch_dir();
  // About 500 full segments: enough for every worker to take groups.
  const std::string text = random_bytes(4000000, 22, 24);
  write_file(dir + "/text.txt", text);
  ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "text.txt", "text.qtd"}, dir).status, 0);
  for (uint64_t cap_mib = 22; cap_mib <= 40; cap_mib += 2) {
    RunOptions capped;
    capped.address_space = cap_mib << 20;
    for (const std::string& cpus : cpu_lists()) {
      const std::string where = std::to_string(cap_mib) + " MiB, CPUs " + cpus + " (124: the run hung)";
      const RunResult d = run_on(cpus, QTDPACK_BIN, {"D", "x", "d.txt"}, dir, capped);
      EXPECT_EQ(d.status, 0) << "qtdpack D, " << where;
      EXPECT_TRUE(d.status != 0 || read_file(dir + "/d.txt") == text) << "qtdpack D, " << where;
      const RunResult cat = run_on(cpus, QTDCAT_BIN, {"-o", "cat.txt", "text.qtd"}, dir, capped);
      EXPECT_EQ(cat.status, 0) << "qtdcat, " << where << ": " << cat.err;
      EXPECT_TRUE(cat.status != 0 || read_file(dir + "/cat.txt") == text) << "qtdcat, " << where;
      unlink((dir + "/d.txt").c_str());
      unlink((dir + "/cat.txt").c_str());
    }
  }
}

TEST(DecoderStress, MemoryStaysBoundedWhereEachSegmentDecodesToMegabytes) {
  // 200 MiB of zero bytes: every segment of the stream, 5409 bytes, holds
  // 7.4 MB of text.
  const std::string dir = make_scratch_dir();
  write_file(dir + "/zeros.txt", "");
  ASSERT_EQ(truncate((dir + "/zeros.txt").c_str(), off_t{200} << 20), 0);
  ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "zeros.txt", "zeros.qtd"}, dir).status, 0);
  unlink((dir + "/zeros.txt").c_str());
  RunOptions discard;
  discard.output = "/dev/null";
  for (const std::string& cpus : cpu_lists()) {
    const RunResult d = run_on(cpus, QTDPACK_BIN, {"D", "x", "/dev/null"}, dir, {});
    EXPECT_EQ(d.status, 0) << cpus;
    EXPECT_NE(d.out.find("WROTE 209715200 BYTES"), std::string::npos) << cpus;
    const RunResult cat = run_on(cpus, QTDCAT_BIN, {"zeros.qtd"}, dir, discard);
    EXPECT_EQ(cat.status, 0) << cpus << ": " << cat.err;
    // AddressSanitizer keeps freed memory aside: its figures say nothing.
    if (!ADDRESS_LIMITS_WORK) continue;
    EXPECT_LT(d.peak_rss_kib, MEMORY_BOUND_KIB) << "qtdpack D, CPUs " << cpus;
    EXPECT_LT(cat.peak_rss_kib, MEMORY_BOUND_KIB) << "qtdcat, CPUs " << cpus;
  }
}

}  // namespace
