// qtd over trees that belong to someone else: links planted and swapped
// while the run goes, privileges that must not travel, and outputs that
// must not land on other inputs or outside the trees given.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>

#include "qtd_documents.h"

namespace {


// mkdir's mode is cut down by the umask, so chmod sets it again to get exactly the bits asked for,
// 0777 and 0 included. A failed assertion leaves only this helper; the test that called it goes
// on.
void make_dir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// lstat reads the name itself, so a link gives its own mode and not its target's. The mask keeps
// the set-ID and sticky bits: an output that wrongly kept 04755 is told from one of 0755. A
// missing name gives 0, which no caller here expects.
mode_t mode_of(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// False for a missing name as well as for a plain file or directory. stat would follow the link
// and could never report one.
bool is_link(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The chmod comes after the write because a new file's mode depends on the umask, and because
// writing to a file can clear its set-ID bits.
void write_mode(const std::string& path, const std::string& bytes, mode_t mode) {
  write_file(path, bytes);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A directory where the unprivileged user may write (its runs execute a
// copy of the program it can reach).
std::string shared_dir() {
  const std::string dir = make_scratch_dir();
  chmod(dir.c_str(), 0777);
  return dir;
}

TEST(HostileTree, NoOutputGetsBitsBeyond0777) {
  struct Case {
    const char* what;
    mode_t input_mode;
    std::vector<std::string> args;  // in the directory that holds "in.txt" and "in.qtd"
    const char* output;
  };
  // Each output is to have its input's mode with only the low nine bits kept: 04755 gives 0755,
  // 03750 gives 0750 and 06711 gives 0711.
  const std::vector<Case> cases = {
      {"qtd pack --text of a set-user-ID file", 04755, {"pack", "--text", "in.txt"}, "in.qtd"},
      {"qtd pack of a set-group-ID, sticky file", 03750, {"pack", "-o", "out.qtd", "in.txt"}, "out.qtd"},
      {"qtd unpack of a set-user-ID document", 04755, {"unpack", "in.qtd"}, "in"},
      {"qtd cat -o of a set-user-ID document", 06711, {"cat", "-o", "cat.txt", "in.qtd"}, "cat.txt"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that no output exists beforehand and its mode can come
    // only from the input and the run.
    const std::string dir = make_scratch_dir();
    const bool pack = c.args[0] == "pack";
    if (pack) write_mode(dir + "/in.txt", "text", c.input_mode);
    else write_mode(dir + "/in.qtd", lzw_document("text"), c.input_mode);
    const RunResult run = qtd(pack ? plus(c.args, BUILT_IN) : c.args, dir);
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
    EXPECT_EQ(mode_of(dir + "/" + c.output), c.input_mode & 0777) << c.what;
  }
  // qtdpack and qtdcat share the rule.
  const std::string dir = make_scratch_dir();
  write_mode(dir + "/in.txt", "text", 04755);
  ASSERT_EQ(run_program(QTDPACK_BIN, {"CT", "in.txt", "ct.qtd"}, dir).status, 0);
  EXPECT_EQ(mode_of(dir + "/ct.qtd"), 0755u);
  ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "in.txt", "c.qtd"}, dir).status, 0);
  EXPECT_EQ(mode_of(dir + "/c.qtd"), 0755u);
  // c.qtd has just been shown to be 0755, so the set-user-ID bit is put on by hand to give qtdcat
  // an input that carries it.
  ASSERT_EQ(chmod((dir + "/c.qtd").c_str(), 04755), 0);
  ASSERT_EQ(run_program(QTDCAT_BIN, {"-o", "back.txt", "c.qtd"}, dir).status, 0);
  EXPECT_EQ(mode_of(dir + "/back.txt"), 0755u);
}

TEST(HostileTree, GroupBitsOnlyForTheInputsOwnGroup) {
  // Only root may give a file to a group that its owner is not in, and 4321 is such a group.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other groups";
  const std::string dir = make_scratch_dir();
  make_dir(dir + "/t");
  write_mode(dir + "/t/a.txt", "alpha", 0640);
  // A set-group-ID output directory of another group: its files take that
  // group, whose members could not read the input.
  make_dir(dir + "/out", 0775);
  ASSERT_EQ(chown((dir + "/out").c_str(), 0, 4321), 0);
  ASSERT_EQ(chmod((dir + "/out").c_str(), 02775), 0);
  RunResult run = qtd(plus({"pack", "-r", "--output-dir", "out", "t"}, BUILT_IN), dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // The output falls into group 4321 while the input is in another, so the group's read bit goes:
  // 0640 becomes 0600.
  EXPECT_EQ(mode_of(dir + "/out/t/a.qtd"), 0600u);
  // The input's own group keeps its bits.
  ASSERT_EQ(chown((dir + "/t/a.txt").c_str(), 0, 4321), 0);
  // -f is needed because the first run left a.qtd there. That file was 0600, so the 0640 expected
  // below must come from the input and not from the document replaced.
  run = qtd(plus({"pack", "-rf", "--output-dir", "out", "t"}, BUILT_IN), dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(mode_of(dir + "/out/t/a.qtd"), 0640u);
}

// Swaps `name` in `dir` with `spare` (a link to a directory outside) by
// renameat2 RENAME_EXCHANGE, over and over, until stopped or `most` swaps
// are made; their count is left in *swaps.
pid_t start_swapper(const std::string& dir, const char* name, const char* spare, long most,
                    std::atomic<long>* swaps) {
  // The parent returns at once with the child's process ID, and everything below runs in the child
  // alone. The caller must hand the ID to stop_swapper, which ends the child and collects it.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (long k = 0; k < most; ++k) {
    // The exchange is atomic: `name` exists at every moment, as the directory or as the link. Two
    // plain renames would leave a gap in which a run merely finds nothing there. Only exchanges
    // that succeed are counted.
    if (renameat2(fd, name, fd, spare, RENAME_EXCHANGE) == 0) ++*swaps;
    // Gives up the CPU every 64 rounds, so that the run under test also gets its turn where CPUs
    // are few.
    if (k % 64 == 0) sched_yield();
  }
  // _exit and not exit: the child must not flush output buffers copied from the parent, nor run
  // the test program's exit handlers.
  _exit(0);
}

// Waiting for the killed child comes before the look at `name`, since a swap could otherwise still
// fall between the check and the repair. After an odd number of swaps the link stands at `name`,
// and one more exchange puts the directory back; after an even number nothing is to be done.
void stop_swapper(pid_t pid, const std::string& dir, const char* name, const char* spare) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The real directory back at its name.
  if (is_link(dir + "/" + name)) renameat2(AT_FDCWD, (dir + "/" + name).c_str(), AT_FDCWD, (dir + "/" + spare).c_str(),
                                           RENAME_EXCHANGE);
}

// Files that a run left in `dir`, or in the directory a run could reach
// from it.
std::vector<std::string> entries(const std::string& dir) {
  // Sorted, so that callers can compare the result with a list written out in order, whatever
  // order list_dir gives.
  std::vector<std::string> names = list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HostileTree, DirectoriesSwappedForLinksNeverSendOutputsOutside) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* swapped_in;  // the directory whose entry "sub" is swapped with a link
  };
  const std::vector<Case> cases = {
      {"unpack into the output directory", {"unpack", "-r", "-f", "--output-dir", "out", "docs"}, "out"},
      {"unpack beside the documents", {"unpack", "-r", "-f", "docs"}, "docs"},
      {"pack into the output directory", plus({"pack", "-r", "-f", "--output-dir", "out", "texts"}, BUILT_IN), "out"},
      {"pack beside the texts", plus({"pack", "-r", "-f", "texts"}, BUILT_IN), "texts"},
  };
  const int files = 40;
  const int runs = 12;
  long all_swaps = 0;
  for (const Case& c : cases) {
    const std::string dir = make_scratch_dir();
    for (const char* tree : {"docs", "texts", "out"}) {
      make_dir(dir + "/" + tree);
      make_dir(dir + "/" + tree + "/sub");
    }
    for (int i = 0; i < files; ++i) {
      write_file(dir + "/docs/sub/d" + std::to_string(i) + ".qtd", lzw_document("* * * * * root evil"));
      write_file(dir + "/texts/sub/t" + std::to_string(i) + ".txt", "text");
    }
    // The place outside: it holds a text and a document of its own, which
    // no run may read, and must receive nothing.
    make_dir(dir + "/outside");
    write_file(dir + "/outside/secret.txt", "secret");
    write_file(dir + "/outside/secret.qtd", lzw_document("secret"));
    const std::string swapped = dir + "/" + c.swapped_in;
    ASSERT_EQ(symlink((dir + "/outside").c_str(), (swapped + "/spare").c_str()), 0);
    // The counter lies in a shared mapping because the child of a fork gets its own copy of
    // ordinary memory: its increments there would never reach this process. The atomic is built in
    // place before the fork, so both sides use the same object.
    auto* swaps = static_cast<std::atomic<long>*>(
        mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(swaps, MAP_FAILED);
    new (swaps) std::atomic<long>(0);
    // The limit of 2000000 swaps ends the child by itself should this process die before it
    // reaches stop_swapper.
    const pid_t swapper = start_swapper(swapped, "sub", "spare", 2000000, swaps);
    for (int k = 0; k < runs; ++k) {
      const RunResult run = qtd(c.args, dir);
      // Which files fail depends on when the swaps fall, so statuses 0 to 3 all pass. What must
      // hold every time is checked after the runs: where the bytes ended up.
      EXPECT_LE(run.status, 3) << c.what << ": " << run.err;
      EXPECT_EQ(run.err.find("outside"), std::string::npos) << c.what << ": " << run.err;
    }
    stop_swapper(swapper, swapped, "sub", "spare");
    // Read after stop_swapper has waited for the child, so the count is final, and before the
    // mapping goes away.
    all_swaps += swaps->load();
    munmap(swaps, sizeof(std::atomic<long>));
    // The whole listing is compared, so a single additional file outside fails the test.
    EXPECT_EQ(entries(dir + "/outside"), (std::vector<std::string>{"secret.qtd", "secret.txt"})) << c.what;
    EXPECT_EQ(read_file(dir + "/outside/secret.txt"), "secret") << c.what;
    // Nothing read from outside reached the trees either.
    for (const char* tree : {"docs", "texts", "out"})
      for (const std::string& name : entries(dir + "/" + tree + "/sub"))
        EXPECT_EQ(name.find("secret"), std::string::npos) << c.what << ": " << tree << "/sub/" << name;
  }
  std::printf("swaps tried while the runs went: %ld\n", all_swaps);
  // Without one successful swap, as on a file system that lacks RENAME_EXCHANGE, the checks above
  // would pass with nothing put to the test.
  EXPECT_GT(all_swaps, 0);
}

TEST(HostileTree, ALinkOnTheWayIsAnErrorForThatFileAndTheRestGoesOn) {
  const std::string dir = make_scratch_dir();
  make_dir(dir + "/docs");
  make_dir(dir + "/docs/sub");
  write_file(dir + "/docs/sub/d.qtd", lzw_document("delta"));
  write_file(dir + "/docs/e.qtd", lzw_document("echo"));
  make_dir(dir + "/outside");
  make_dir(dir + "/out");
  make_dir(dir + "/out/docs");
  // The link stands where the run would mirror docs/sub, so the text of d.qtd would land in the
  // outside directory if the run went through it.
  ASSERT_EQ(symlink((dir + "/outside").c_str(), (dir + "/out/docs/sub").c_str()), 0);
  const RunResult run = qtd({"unpack", "-r", "--output-dir", "out", "docs"}, dir);
  EXPECT_EQ(run.status, 3);
  // The message names the output, out/docs/sub/d, and not the input. It is all that err holds, so
  // e.qtd, whose way has no link on it, was unpacked without complaint.
  EXPECT_EQ(run.err, "qtd: out/docs/sub/d: is a symbolic link\n");
  EXPECT_EQ(entries(dir + "/outside"), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir + "/out/docs/e"), "echo");
}

TEST(HostileTree, ForceReplacesALinkAtADerivedNameNeverItsTarget) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* planted;   // the link, in the tree
    const char* expected;  // what the name holds afterwards
  };
  const std::vector<Case> cases = {
      {"unpack -f", {"unpack", "-r", "-f", "t"}, "t/evil", "evil"},
      {"pack -f", plus({"pack", "-r", "-f", "t"}, BUILT_IN), "t/b.qtd", nullptr},
  };
  for (const Case& c : cases) {
    const std::string dir = make_scratch_dir();
    make_dir(dir + "/t");
    write_file(dir + "/t/evil.qtd", lzw_document("evil"));
    write_file(dir + "/t/b.txt", "bravo");
    // The victim's mode is 0600 so that a chmod through the planted link would show, just as a
    // write through it would show in the bytes.
    write_mode(dir + "/victim", "root's own", 0600);
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/" + c.planted).c_str()), 0);
    const RunResult run = qtd(c.args, dir);
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
    EXPECT_EQ(read_file(dir + "/victim"), "root's own") << c.what;
    EXPECT_EQ(mode_of(dir + "/victim"), 0600u) << c.what;
    EXPECT_FALSE(is_link(dir + "/" + c.planted)) << c.what;
    // A null `expected` stands for the document of "bravo", whose bytes are made when the test
    // runs and so cannot be a literal in the table.
    EXPECT_EQ(read_file(dir + "/" + c.planted), c.expected != nullptr ? c.expected : lzw_document("bravo")) << c.what;
  }
}

TEST(HostileTree, LinksAmongTheInputsAreLeftOutUnlessFollowed) {
  const std::string dir = make_scratch_dir();
  make_dir(dir + "/t");
  write_mode(dir + "/shadow", "root:secret", 0600);
  ASSERT_EQ(symlink((dir + "/shadow").c_str(), (dir + "/t/s.txt").c_str()), 0);
  write_file(dir + "/t/a.txt", "alpha");

  RunResult run = qtd(plus({"pack", "-r", "t"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 0) << run.err;
  // The link left out is only a warning: the status stays 0, and a.txt beside it is packed.
  EXPECT_EQ(run.err, "qtd: t/s.txt: warning: is a symbolic link, left out; --follow-links takes it\n");
  EXPECT_FALSE(file_exists(dir + "/t/s.qtd"));
  EXPECT_EQ(read_file(dir + "/t/a.qtd"), lzw_document("alpha"));

  run = qtd(plus({"pack", "-rf", "--no-warnings", "t"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(file_exists(dir + "/t/s.qtd"));

  // The first run here to make s.qtd. Its bytes and its mode of 0600 both come from the link's
  // target, so following a link to a private file does not open its text to others.
  run = qtd(plus({"pack", "-rf", "--follow-links", "t"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/t/s.qtd"), lzw_document("root:secret"));
  EXPECT_EQ(mode_of(dir + "/t/s.qtd"), 0600u);

  // A link that leads nowhere cannot be followed: said, and counted.
  ASSERT_EQ(symlink("nowhere", (dir + "/t/dangling.txt").c_str()), 0);
  // A link to itself, which the system gives up on with "Too many levels of symbolic links"; the
  // dangling one fails with "No such file or directory". Both messages are compared below, in the
  // order of the names.
  ASSERT_EQ(symlink("loop.txt", (dir + "/t/loop.txt").c_str()), 0);
  run = qtd(plus({"pack", "-rf", "--follow-links", "t"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err,
            "qtd: t/dangling.txt: cannot follow the link: No such file or directory\n"
            "qtd: t/loop.txt: cannot follow the link: Too many levels of symbolic links\n");
}

TEST(HostileTree, MirroredDirectoriesAreNoWiderThanTheOnesTheyMirror) {
  const std::string dir = make_scratch_dir();
  make_dir(dir + "/t");
  make_dir(dir + "/t/private", 0700);
  // A second level with a mode of its own shows that each mirrored directory takes the mode of its
  // own source: 0700 above, 0750 below.
  make_dir(dir + "/t/private/group", 0750);
  write_mode(dir + "/t/private/group/p.txt", "papa", 0644);
  RunResult run = qtd(plus({"pack", "-r", "--output-dir", "docs", "t"}, BUILT_IN), dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(mode_of(dir + "/docs/t/private"), 0700u);
  EXPECT_EQ(mode_of(dir + "/docs/t/private/group"), 0750u);
  // The first run's outputs are the inputs here, so the modes must survive both directions. The
  // documents are named p.qtd, and --replace-extension brings back p.txt.
  run = qtd({"unpack", "-r", "--replace-extension", "--output-dir", "texts", "docs"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(mode_of(dir + "/texts/docs/t/private"), 0700u);
  EXPECT_EQ(mode_of(dir + "/texts/docs/t/private/group"), 0750u);
  EXPECT_EQ(read_file(dir + "/texts/docs/t/private/group/p.txt"), "papa");
}

TEST(HostileTree, AnOutputIsNeverAnotherInputOfTheRun) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/n.qtd", lzw_document("november"));
  write_file(dir + "/n.qtd.qtd", lzw_document("inner"));
  // n.qtd.qtd unpacks to n.qtd, which is itself an input, and -f would let it be overwritten. The
  // second list names n.qtd.qtd first, so the clash must be found against inputs that come later
  // too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"unpack", "-r", "-f", "--keep-extension", "."},
        std::vector<std::string>{"unpack", "-f", "--keep-extension", "n.qtd.qtd", "n.qtd"}}) {
    const RunResult run = qtd(args, dir);
    EXPECT_EQ(run.status, 1) << run.err;
    // The message is matched in two parts, which leaves open how the run writes the path in front
    // of n.qtd.
    EXPECT_NE(run.err.find("its output "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("n.qtd is the input "), std::string::npos) << run.err;
    EXPECT_EQ(read_file(dir + "/n.qtd"), lzw_document("november"));
  }
}

TEST(HostileTree, AFifoOrDeviceAtADerivedNameIsRefusedWithoutWaiting) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* fifo;
    const char* input;
    std::string input_bytes;
  };
  const std::vector<Case> cases = {
      {"pack -r", plus({"pack", "-r", "t"}, BUILT_IN), "t/a.qtd", "t/a.txt", "alpha"},
      {"pack -r -f", plus({"pack", "-rf", "t"}, BUILT_IN), "t/a.qtd", "t/a.txt", "alpha"},
      {"unpack -r -f", {"unpack", "-rf", "t"}, "t/a", "t/a.qtd", lzw_document("alpha")},
  };
  for (const Case& c : cases) {
    const std::string dir = make_scratch_dir();
    make_dir(dir + "/t");
    write_file(dir + "/" + c.input, c.input_bytes);
    write_file(dir + "/t/b.txt", "bravo");
    // Opening a FIFO for writing waits until someone reads from it, and nobody does here: a run
    // that simply opened its output would hang.
    ASSERT_EQ(mkfifo((dir + "/" + c.fifo).c_str(), 0644), 0);
    const RunResult run = qtd(c.args, dir);
    EXPECT_EQ(run.status, 3) << c.what << ": " << run.err;
    EXPECT_EQ(run.err, "qtd: " + std::string(c.fifo) + ": is not a regular file\n") << c.what;
    struct stat info;
    ASSERT_EQ(lstat((dir + "/" + c.fifo).c_str(), &info), 0);
    // The FIFO must still be there: even -f, which replaces files and links, may not rename an
    // output over it.
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << c.what;
  }
}

TEST(HostileTree, TemporaryNamesAreNeverInputs) {
  const std::string dir = make_scratch_dir();
  make_dir(dir + "/t");
  write_file(dir + "/t/.qtdpack-1234-567890.tmp", "left by a killed run");
  write_file(dir + "/t/a.txt", "alpha");
  // The list names the temporary file outright, so the rule must hold for names given by the user
  // and not only for those found in a tree.
  write_file(dir + "/list", "t/.qtdpack-1234-567890.tmp\nt/a.txt\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"pack", "-rn", "t"},
                                               std::vector<std::string>{"pack", "-n", "--files-from", "list"}}) {
    const RunResult run = qtd(plus(args, BUILT_IN), dir);
    EXPECT_EQ(run.status, 0) << run.err;
    // The temporary file gets no document in either round. The second round finds a.qtd already
    // made by the first, and under -n that is no failure.
    EXPECT_EQ(entries(dir + "/t"), (std::vector<std::string>{".qtdpack-1234-567890.tmp", "a.qtd", "a.txt"}));
  }
}

TEST(HostileTree, ForceReplacesAReadOnlyOutputWhereTheDirectoryAllows) {
  const std::string dir = shared_dir();
  write_file(dir + "/a.txt", "alpha");
  write_mode(dir + "/a.qtd", "old", 0444);
  RunOptions options;
  options.unprivileged = true;
  // The old document goes to user 65534 and stays read-only, so opening it for writing is refused
  // to a user without privileges. Replacing it needs only the right to write in the directory,
  // which shared_dir gives to everyone.
  chown((dir + "/a.qtd").c_str(), 65534, 65534);
  const RunResult run = qtd(plus({"pack", "-f", "a.txt"}, BUILT_IN), dir, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/a.qtd"), lzw_document("alpha"));
}

TEST(HostileTree, EveryInputStandsInTheJsonRecords) {
  const std::string dir = shared_dir();
  make_dir(dir + "/t", 0777);
  write_file(dir + "/t/a.txt", "alpha");
  write_file(dir + "/t/a.qtd", lzw_document("alpha"));
  // Mode 0 keeps the unprivileged user from listing the directory. Root could list it all the
  // same, which is why the runs below give up their privileges.
  make_dir(dir + "/t/locked", 0);
  ASSERT_EQ(symlink("nowhere.txt", (dir + "/t/dangling.txt").c_str()), 0);
  ASSERT_EQ(symlink("nowhere.qtd", (dir + "/t/dangling.qtd").c_str()), 0);
  make_dir(dir + "/plain");
  RunOptions options;
  options.unprivileged = true;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> needles;  // in order, one a record
  };
  const std::vector<Case> cases = {
      {plus({"pack", "--json", "-n", "-r", "--follow-links", "t", "--files-from", "missing"}, BUILT_IN),
       {R"("input":"t/a.txt")", R"("input":"t/dangling.txt","input_size":null,"output":"","status":"failed")",
        R"("input":"t/locked","input_size":null,"output":"","status":"failed")",
        R"("input":"missing","input_size":null,"output":"","status":"failed")"}},
      {{"check", "--json", "-r", "--follow-links", "t", "--files-from", "missing"},
       {R"("file":"t/a.qtd")", R"("file":"t/dangling.qtd","file_size":null,"well_formed":null)",
        R"("file":"t/locked","file_size":null,"well_formed":null)",
        R"("file":"missing","file_size":null,"well_formed":null)"}},
      {plus({"pack", "--json", "plain"}, BUILT_IN),
       {R"("input":"plain","input_size":null,"output":"","status":"failed","error")"}},
      {{"list", "--json", "plain"}, {R"("file":"plain","file_size":null,"well_formed":null,"error")", "\"total\""}},
  };
  for (const Case& c : cases) {
    const RunResult run = qtd(c.args, dir, options);
    EXPECT_EQ(run.status, 3) << run.err;
    // Each search starts where the last needle was found, so the records must come in the order of
    // the needles. A needle that is missing leaves `at` alone, and the later ones are still looked
    // for.
    size_t at = 0;
    for (const std::string& needle : c.needles) {
      const size_t found = run.out.find(needle, at);
      EXPECT_NE(found, std::string::npos) << needle << "\nin:\n" << run.out;
      if (found != std::string::npos) at = found;
    }
    // As many lines as needles: no input has a second record, and nothing else is written. For
    // list, the total is the second line.
    EXPECT_EQ(static_cast<size_t>(std::count(run.out.begin(), run.out.end(), '\n')), c.needles.size()) << run.out;
  }
  chmod((dir + "/t/locked").c_str(), 0755);
}

TEST(HostileTree, ManyJobsRunFewerAtOnceWhenDescriptorsOrMemoryRunShort) {
  const std::string dir = make_scratch_dir();
  make_dir(dir + "/t");
  const int files = 300;
  for (int i = 0; i < files; ++i) write_file(dir + "/t/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  RunOptions few_descriptors;
  // 1024 jobs cannot hold even one descriptor each under a limit of 24, so the run must get by
  // with fewer at once and still finish all 300 files.
  few_descriptors.open_files = 24;
  RunResult run = qtd(plus({"pack", "-r", "-j", "1024", "t"}, BUILT_IN), dir, few_descriptors);
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
  // Counts the documents that are right byte for byte, so a failure shows one number and not up to
  // 300 messages.
  int made = 0;
  for (int i = 0; i < files; ++i)
    made += read_file(dir + "/t/f" + std::to_string(i) + ".qtd") == lzw_document("file " + std::to_string(i));
  EXPECT_EQ(made, files);
  if (!ADDRESS_LIMITS_WORK) return;
  RunOptions little_memory;
  // 1 GiB shared by 1024 jobs is 1 MiB each, less than the 8 MiB that a thread's stack usually
  // reserves on Linux, so not all the threads can be started.
  little_memory.address_space = uint64_t{1} << 30;
  run = qtd(plus({"pack", "-rf", "-j", "1024", "t"}, BUILT_IN), dir, little_memory);
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
}

TEST(HostileTree, ADateTheFileSystemCannotHoldIsAWarning) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/old.txt", "old");
  RunResult run = qtd({"pack", "--docname", "d", "--date", "180001010000", "old.txt"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // The text goes away so that unpack, run without -f, finds its name free.
  unlink((dir + "/old.txt").c_str());
  // Whether this file system holds the year 1800 at all.
  write_file(dir + "/probe", "");
  // 1 January 1800, 00:00 UTC, lies 170 years of 365 days and 41 leap days before 1970: 62091 days
  // of 86400 seconds, or 5364662400. The probe is given this time, and reading it back shows what
  // the file system made of it.
  const struct timespec times[2] = {{-5364662400, 0}, {-5364662400, 0}};
  utimensat(AT_FDCWD, (dir + "/probe").c_str(), times, 0);
  struct stat probe;
  ASSERT_EQ(stat((dir + "/probe").c_str(), &probe), 0);
  run = qtd({"unpack", "old.txt.qtd"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/old.txt"), "old");
  // Where the time is held exactly there must be no warning, and the rest of the test, which is
  // about its wording, does not apply.
  if (probe.st_mtim.tv_sec == -5364662400) {
    EXPECT_EQ(run.err, "");
    GTEST_SKIP() << "this file system holds the year 1800";
  }
  char held[32];
  const time_t when = probe.st_mtim.tv_sec;
  // The warning must give the time really kept, in UTC and in the form of DATE. A file system that
  // moves times up to its earliest, 2^31 seconds before 1970, would give 190112132045.
  std::strftime(held, sizeof held, "%Y%m%d%H%M", std::gmtime(&when));
  EXPECT_EQ(run.err, std::string("qtd: old.txt: warning: the file system cannot hold the time of DATE 180001010000; "
                                 "the text's time is ") + held + "\n");
}

}  // namespace
