// qtd set against a tree that changes under it and against other runs: a
// name swapped for a link or a FIFO while it runs, a directory that takes
// no new file, the file's identity, concurrent runs of different fields,
// and the readers' shared lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qtd_documents.h"

namespace {


struct stat status_of(const std::string& path) {
  struct stat info = {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

std::string formatted(const char* format, int a, int b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

double now_seconds() {
  timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A loop in a child process: `step` runs until the parent stops it, it has
// run `max_steps` times or `max_seconds` have passed. The steps and those
// that saw a fault (step returned false) are counted in shared memory.
class ChildLoop {
 public:
  ChildLoop(long max_steps, double max_seconds, const std::function<bool()>& step) {
    void* memory = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    counters_ = new (memory) Counters;
    pid_ = fork();
    if (pid_ != 0) return;
    const double end = now_seconds() + max_seconds;
    while (!counters_->stop.load() && counters_->steps.load() < max_steps && now_seconds() < end) {
      if (!step()) counters_->faults.fetch_add(1);
      counters_->steps.fetch_add(1);
    }
    _exit(0);
  }
  ChildLoop(const ChildLoop&) = delete;
  ChildLoop& operator=(const ChildLoop&) = delete;
  ~ChildLoop() { stop(); }

  bool started() const { return pid_ > 0; }
  // Stops the loop and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    counters_->stop.store(true);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  long steps() const { return counters_->steps.load(); }
  long faults() const { return counters_->faults.load(); }

 private:
  struct Counters {
    std::atomic<bool> stop{false};
    std::atomic<long> steps{0};
    std::atomic<long> faults{0};
  };
  Counters* counters_ = nullptr;
  pid_t pid_ = -1;
};

// A name swapped, while set runs again and again, between the document and
// a link to another document (the victim) or a FIFO: the victim never
// changes, no run hangs, and the document ends with one run's value.
TEST(QtdSetRaces, ANameSwappedForALinkOrAFifoNeverLeadsTheWriteElsewhere) {
  struct Case {
    const char* what;
    bool fifo;                      // the name's other self: a FIFO, else a link to the victim
    std::vector<std::string> names;  // how set is given the document
  };
  const Case cases[] = {
      {"a link found by -r", false, {"-r", "t"}},
      {"a link named in a list", false, {"--files-from", "list"}},
      {"a FIFO named on the command line", true, {"t/doc.qtd"}},
      {"a FIFO named in a list", true, {"--files-from", "list"}},
  };
  constexpr int RUNS = 40;
  long total_swaps = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = make_scratch_dir();
    ASSERT_EQ(mkdir((dir + "/t").c_str(), 0755), 0);
    const std::string original = lzw_document("the document");
    const std::string victim = lzw_document("the victim");
    write_file(dir + "/t/doc.qtd", original);
    write_file(dir + "/victim.qtd", victim);
    write_file(dir + "/list", "t/doc.qtd\n");
    const std::string spare = dir + "/spare.qtd";
    ASSERT_EQ(c.fifo ? mkfifo(spare.c_str(), 0644) : symlink((dir + "/victim.qtd").c_str(), spare.c_str()), 0);
    const std::string name = dir + "/t/doc.qtd";
    if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) != 0 ||
        renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) != 0)
      GTEST_SKIP() << "no RENAME_EXCHANGE here";

    ChildLoop swapper(5'000'000, 30.0, [&] {
      return renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0;
    });
    ASSERT_TRUE(swapper.started());
    std::vector<std::string> values;
    for (int i = 0; i < RUNS; ++i) {
      values.push_back("run " + std::to_string(i));
      const RunResult run = qtd(plus({"set", "--author", values.back()}, c.names), dir);
      EXPECT_TRUE(run.status == 0 || run.status == 3) << run.status << ": " << run.err;
    }
    swapper.stop();
    total_swaps += swapper.steps();
    EXPECT_EQ(swapper.faults(), 0);

    EXPECT_EQ(read_file(dir + "/victim.qtd"), victim);
    // The document is whichever of the two names holds a regular file.
    const std::string at = S_ISREG(status_of(name).st_mode) ? name : spare;
    const std::string now = read_file(at);
    bool one_of_them = now == original;
    for (const std::string& value : values) one_of_them = one_of_them || now == with_slot(original, AUTHOR_AT, value);
    EXPECT_TRUE(one_of_them);
  }
  std::printf("[   swaps  ] %ld renames swapped the name while set ran\n", total_swaps);
}

// In a directory that takes no new file, a document its user may write is
// changed in place: a reader that checks it meanwhile never finds it
// malformed.
TEST(QtdSetRaces, AReaderNeverSeesAHalfChangedDocument) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run set as another user";
  const std::string dir = make_scratch_dir() + "/w";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);  // root's: the user nobody cannot add to it
  // A text of several chunks, so that a whole rewrite takes a while.
  const std::string original = text_document(random_bytes(200'000, 7, 96));
  write_file(dir + "/doc.qtd", original);
  chmod((dir + "/doc.qtd").c_str(), 0666);

  ChildLoop checker(2'000, 60.0, [&] { return run_program(QTD_BIN, {"check", "-q", "doc.qtd"}, dir).status == 0; });
  ASSERT_TRUE(checker.started());
  std::string last;
  for (int i = 0; i < 40; ++i) {
    last = "value " + std::to_string(i);
    const RunResult run = run_program(QTD_BIN, {"set", "--publisher", last, "doc.qtd"}, dir, true);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  checker.stop();
  std::printf("[  checks  ] %ld checks while set ran, %ld saw a malformed document\n", checker.steps(),
              checker.faults());
  EXPECT_EQ(checker.faults(), 0);
  EXPECT_EQ(read_file(dir + "/doc.qtd"), with_slot(original, PUBLISHER_AT, last));
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"doc.qtd"});
}

// The file changed is the file that was there: its owner, group, inode,
// links and permission bits stay.
TEST(QtdSetRaces, TheDocumentKeepsItsOwnerInodeLinksAndBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the document another owner";
  const std::string dir = make_scratch_dir();
  const std::string original = lzw_document("kept");
  const std::string doc = dir + "/doc.qtd";
  write_file(doc, original);
  ASSERT_EQ(chown(doc.c_str(), 1234, 1234), 0);
  ASSERT_EQ(chmod(doc.c_str(), 0604), 0);
  ASSERT_EQ(link(doc.c_str(), (dir + "/twin.qtd").c_str()), 0);
  const struct stat before = status_of(doc);

  const RunResult run = qtd({"set", "--docname", "Kept", "--date", "202501020304", "doc.qtd"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string expected = with_slot(with_slot(original, DOCNAME_AT, "Kept"), DATE_AT, "202501020304");
  EXPECT_EQ(read_file(doc), expected);
  EXPECT_EQ(read_file(dir + "/twin.qtd"), expected);
  const struct stat after = status_of(doc);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 1234u);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
}

// Two runs that change different fields of one document at once: both
// changes are in it in the end, also where one run writes over the slot of
// the other's value (between two values it changes).
TEST(QtdSetRaces, ConcurrentRunsOfDifferentFieldsBothTakeEffect) {
  constexpr int ROUNDS = 4;
  constexpr int PAIRS = 16;  // at once in each round, one document each
  const std::string dir = make_scratch_dir();
  // A text of many chunks: each run reads and checks it all under its lock,
  // so that a run without one would have time to lose the other's change.
  const std::string original = text_document(random_bytes(1 << 20, 11, 96));
  int lost = 0;
  int failed = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> expected;
    for (int k = 0; k < PAIRS; ++k) {
      const std::string doc = formatted("d%d.qtd", k);
      const std::string tag = formatted("%d-%d", round, k);
      write_file(dir + "/" + doc, original);
      // The first run's write spans the slot of the second's value too.
      const std::string date = formatted("2024%02d%02d1200", round + 1, k + 1);
      runs.push_back({"set", "--docname", tag + " docname", "--date", date, doc});
      runs.push_back({"set", "--publisher", tag + " publisher", doc});
      expected.push_back(with_slot(with_slot(with_slot(original, DOCNAME_AT, tag + " docname"), DATE_AT, date),
                                    PUBLISHER_AT, tag + " publisher"));
    }
    for (const int status : run_at_once(QTD_BIN, runs, dir)) failed += status != 0;
    for (int k = 0; k < PAIRS; ++k) lost += read_file(dir + "/" + formatted("d%d.qtd", k)) != expected[k];
  }
  std::printf("[   pairs  ] %d pairs of runs at once, %d updates lost\n", ROUNDS * PAIRS, lost);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(lost, 0);
}

// What set opens: a FIFO is refused without waiting for a writer; a link is
// followed only where the user typed its name (or --follow-links took it
// from a tree).
TEST(QtdSetRaces, WhatIsNotARegularFileOfItsOwnIsRefused) {
  const std::string dir = make_scratch_dir();
  const std::string original = lzw_document("opened once");
  ASSERT_EQ(mkdir((dir + "/t").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir + "/pipe.qtd").c_str(), 0644), 0);
  ASSERT_EQ(symlink("doc.qtd", (dir + "/link.qtd").c_str()), 0);
  ASSERT_EQ(symlink("../doc.qtd", (dir + "/t/link.qtd").c_str()), 0);
  const std::string not_regular = ": not a regular file, so it cannot be changed in place\n";
  const std::string a_link = ": a symbolic link, so it cannot be changed in place\n";
  const struct {
    std::vector<std::string> names;
    std::string list;
    int status;
    std::string err;
    bool changed;
  } cases[] = {
      {{"pipe.qtd"}, "", 3, "qtd: pipe.qtd" + not_regular, false},
      {{"--files-from", "list"}, "pipe.qtd\n", 3, "qtd: pipe.qtd" + not_regular, false},
      {{"link.qtd"}, "", 0, "", true},
      {{"--files-from", "list"}, "link.qtd\n", 3, "qtd: link.qtd" + a_link, false},
      {{"-r", "t"}, "", 0, "qtd: t/link.qtd: warning: is a symbolic link, left out; --follow-links takes it\n", false},
      {{"-r", "--follow-links", "t"}, "", 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.back() + " " + c.list);
    write_file(dir + "/doc.qtd", original);
    write_file(dir + "/list", c.list);
    const RunResult run = qtd(plus({"set", "--author", "Changed"}, c.names), dir);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(dir + "/doc.qtd"), c.changed ? with_slot(original, AUTHOR_AT, "Changed") : original);
    EXPECT_TRUE(S_ISLNK(status_of(dir + "/link.qtd").st_mode));
  }
}

// Whether a flock request of another process waits on the file `inode`.
bool lock_waited_for(ino_t inode) {
  const std::string locks = read_file("/proc/locks");
  const std::string id = ":" + std::to_string(inode) + " ";
  for (size_t at = 0, end; at < locks.size(); at = end + 1) {
    end = locks.find('\n', at);
    if (end == std::string::npos) end = locks.size();
    const std::string line = locks.substr(at, end - at);
    if (line.find("-> FLOCK") != std::string::npos && line.find(id) != std::string::npos) return true;
  }
  return false;
}

// Each reader waits while set holds the document: it is damaged under an
// exclusive lock and mended before the lock goes, so a reader that did not
// wait would find it malformed.
TEST(QtdSetRaces, TheReadersWaitForTheExclusiveLock) {
  if (access("/proc/locks", R_OK) != 0) GTEST_SKIP() << "no /proc/locks to see a waiting lock in";
  const std::string dir = make_scratch_dir();
  const std::string original = lzw_document("read under a shared lock");
  const std::string doc = dir + "/doc.qtd";
  write_file(doc, original);
  std::string damaged = original;
  damaged[damaged.size() - 2] ^= 0x5A;
  const struct {
    std::string program;
    std::vector<std::string> args;
  } readers[] = {
      {QTD_BIN, {"check", "doc.qtd"}}, {QTD_BIN, {"info", "doc.qtd"}},         {QTD_BIN, {"list", "doc.qtd"}},
      {QTD_BIN, {"cat", "doc.qtd"}},   {QTD_BIN, {"unpack", "-c", "doc.qtd"}}, {QTDCAT_BIN, {"-i", "doc.qtd"}},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.args.front());
    const int fd = open(doc.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_EQ(pwrite(fd, damaged.data(), damaged.size(), 0), static_cast<ssize_t>(damaged.size()));
    const pid_t child = fork();
    if (child == 0) _exit(run_program(reader.program, reader.args, dir).status);
    // Until it waits for the lock or has ended, for ten seconds at most.
    const double end = now_seconds() + 10;
    int status = -1;
    while (!lock_waited_for(status_of(doc).st_ino) && waitpid(child, &status, WNOHANG) == 0 && now_seconds() < end)
      usleep(1000);
    ASSERT_EQ(pwrite(fd, original.data(), original.size(), 0), static_cast<ssize_t>(original.size()));
    flock(fd, LOCK_UN);
    close(fd);
    if (status == -1) waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
