// The output layer: a destination shows its old content or the whole new
// file, links and fixed names are treated as the header says, failures and
// signals leave no temporary file behind.
#include "file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "support.h"

namespace {

const std::string NEW_TEXT = "the complete new content\n";
const std::string OLD_TEXT = "older content";

// Runs `body` in a forked child: its exit status, or 128 + the signal that
// ended it.
int run_in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

bool write_all(FILE* stream, const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() && std::fflush(stream) == 0;
}

// The file's bytes, or "(absent)".
std::string contents(const std::string& path) { return file_exists(path) ? read_file(path) : "(absent)"; }

mode_t mode_of(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST(OutputFile, DestinationShowsTheOldContentOrTheWholeNewFile) {
  for (OutputNaming naming : {OUTPUT_USER_NAMED, OUTPUT_FIXED_NAME}) {
    for (bool existed : {false, true}) {
      for (bool commit : {true, false}) {
        SCOPED_TRACE(testing::Message() << "naming " << naming << " existed " << existed << " commit " << commit);
        const std::string dir = make_scratch_dir();
        const std::string dest = dir + "/$$$$$$$$.TMP";
        if (existed) write_file(dest, OLD_TEXT);
        OutputFile out;
        ASSERT_TRUE(output_open(&out, dest.c_str(), naming));
        EXPECT_EQ(out.method, OUTPUT_RENAME);
        ASSERT_TRUE(write_all(out.stream, NEW_TEXT));
        // Everything written so far sits in an anonymous temporary file.
        EXPECT_EQ(contents(dest), existed ? OLD_TEXT : "(absent)");
        EXPECT_EQ(list_dir(dir).size(), existed ? 1u : 0u);
        EXPECT_EQ(out.temp_path, "");
        if (commit) {
          // The stream can be read back before the commit.
          std::rewind(out.stream);
          char back[64] = {};
          EXPECT_EQ(std::fread(back, 1, sizeof back, out.stream), NEW_TEXT.size());
          EXPECT_EQ(std::string(back), NEW_TEXT);
          EXPECT_TRUE(output_commit(&out));
          EXPECT_EQ(read_file(dest), NEW_TEXT);
        } else {
          output_abandon(&out);
          EXPECT_EQ(contents(dest), existed ? OLD_TEXT : "(absent)");
        }
        EXPECT_EQ(out.stream, nullptr);
        EXPECT_EQ(list_dir(dir), commit || existed ? std::vector<std::string>{"$$$$$$$$.TMP"}
                                                   : std::vector<std::string>{});
      }
    }
  }
}

// Two outputs pending for one name each write their own file. The later
// commit replaces the earlier one; without permission to replace, it fails
// with EEXIST instead, atomically, for either kind of temporary file.
TEST(OutputFile, TwoPendingOutputsToOneNameEachWriteTheirOwnFile) {
  for (bool no_clobber : {false, true}) {
    for (bool anonymous : {true, false}) {
      SCOPED_TRACE(testing::Message() << "no_clobber " << no_clobber << " anonymous " << anonymous);
      const std::string dir = make_scratch_dir();
      const std::string dest = dir + "/DUMMY.QTD";
      OutputOptions options;
      options.naming = OUTPUT_FIXED_NAME;
      options.no_clobber = no_clobber;
      options.anonymous = anonymous;
      OutputFile first;
      OutputFile second;
      ASSERT_TRUE(output_open(&first, dest.c_str(), options));
      ASSERT_TRUE(output_open(&second, dest.c_str(), options));
      if (!anonymous) {
        EXPECT_NE(first.temp_path, second.temp_path);
      }
      ASSERT_TRUE(write_all(first.stream, "first"));
      ASSERT_TRUE(write_all(second.stream, "second"));
      EXPECT_TRUE(output_commit(&second));
      EXPECT_EQ(read_file(dest), "second");
      errno = 0;
      EXPECT_EQ(output_commit(&first), !no_clobber);
      if (no_clobber) {
        EXPECT_EQ(errno, EEXIST);
      }
      EXPECT_EQ(read_file(dest), no_clobber ? "second" : "first");
      EXPECT_EQ(list_dir(dir), std::vector<std::string>{"DUMMY.QTD"});
    }
  }
}

// The child writes past a file size limit of 1000 bytes: the write or the
// commit fails (exit 0) instead of SIGXFSZ ending the process.
TEST(OutputFile, WritePastTheFileSizeLimitFailsAndLeavesNoPart) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "previous file" : "no previous file");
    const std::string dir = make_scratch_dir();
    const std::string dest = dir + "/out.qtd";
    if (existed) write_file(dest, OLD_TEXT);
    const int status = run_in_child([&] {
      const struct rlimit limit = {1000, 1000};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      OutputFile out;
      if (!output_open(&out, dest.c_str(), OUTPUT_USER_NAMED)) return 3;
      const std::string big(5000, 'x');
      const bool written = std::fwrite(big.data(), 1, big.size(), out.stream) == big.size();
      return !output_commit(&out) || !written ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(list_dir(dir), existed ? std::vector<std::string>{"out.qtd"} : std::vector<std::string>{});
    EXPECT_EQ(contents(dest), existed ? OLD_TEXT : "(absent)");
  }
}

TEST(OutputFile, UserNamedLinkKeepsTheLinkAndReplacesItsTarget) {
  struct Case {
    const char* label;
    bool target_exists;
    bool chain;  // a link to a link to the target
  };
  for (const Case& c : {Case{"link to a file", true, false}, Case{"dangling link", false, false},
                        Case{"chain of links", true, true}}) {
    SCOPED_TRACE(c.label);
    const std::string dir = make_scratch_dir();
    mkdir((dir + "/sub").c_str(), 0755);
    if (c.target_exists) write_file(dir + "/sub/target.txt", OLD_TEXT);
    ASSERT_EQ(symlink("sub/target.txt", (dir + "/link.txt").c_str()), 0);
    const std::string name = c.chain ? dir + "/outer.txt" : dir + "/link.txt";
    if (c.chain) {
      ASSERT_EQ(symlink("link.txt", name.c_str()), 0);
    }
    OutputFile out;
    ASSERT_TRUE(output_open(&out, name.c_str(), OUTPUT_USER_NAMED));
    EXPECT_EQ(out.path, dir + "/sub/target.txt");
    ASSERT_TRUE(write_all(out.stream, NEW_TEXT));
    // The temporary file is made in the target's directory, where the link
    // can reach; anonymous, it shows no name there.
    EXPECT_EQ(list_dir(dir + "/sub").size(), c.target_exists ? 1u : 0u);
    EXPECT_TRUE(output_commit(&out));
    EXPECT_TRUE(S_ISLNK(mode_of(dir + "/link.txt")));
    EXPECT_TRUE(S_ISREG(mode_of(dir + "/sub/target.txt")));
    EXPECT_EQ(read_file(name), NEW_TEXT);
    EXPECT_EQ(list_dir(dir + "/sub"), std::vector<std::string>{"target.txt"});
    EXPECT_EQ(list_dir(dir).size(), c.chain ? 3u : 2u);
  }
}

TEST(OutputFile, FixedNameReplacesWhateverIsThereAndNeverOpensIt) {
  const std::string fixed = "$$$$$$$$.TMP";
  struct Case {
    const char* label;
    std::function<void(const std::string& dir)> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file",
       [&](const std::string& dir) { ASSERT_EQ(symlink("victim.txt", (dir + "/" + fixed).c_str()), 0); }},
      {"dangling link",
       [&](const std::string& dir) { ASSERT_EQ(symlink("absent.txt", (dir + "/" + fixed).c_str()), 0); }},
      {"FIFO", [&](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/" + fixed).c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = make_scratch_dir();
    write_file(dir + "/victim.txt", OLD_TEXT);
    c.plant(dir);
    // A reader on the FIFO, so that opening it by mistake writes into it
    // instead of hanging the test.
    const int reader = open((dir + "/" + fixed).c_str(), O_RDONLY | O_NONBLOCK);
    OutputFile out;
    ASSERT_TRUE(output_open(&out, (dir + "/" + fixed).c_str(), OUTPUT_FIXED_NAME));
    ASSERT_TRUE(write_all(out.stream, NEW_TEXT));
    EXPECT_TRUE(output_commit(&out));
    if (reader >= 0) close(reader);
    EXPECT_TRUE(S_ISREG(mode_of(dir + "/" + fixed)));
    EXPECT_EQ(read_file(dir + "/" + fixed), NEW_TEXT);
    EXPECT_EQ(read_file(dir + "/victim.txt"), OLD_TEXT);
    EXPECT_EQ(sorted(list_dir(dir)), sorted({fixed, "victim.txt"}));
  }
}

TEST(OutputFile, UnusableDestinationsFailAndCreateNothing) {
  struct Case {
    const char* name;
    OutputNaming naming;
    int error;
  };
  for (const Case& c : {Case{"folder", OUTPUT_USER_NAMED, EISDIR}, Case{"folder", OUTPUT_FIXED_NAME, EISDIR},
                        Case{"link-to-folder", OUTPUT_USER_NAMED, EISDIR},
                        Case{"missing/out.qtd", OUTPUT_USER_NAMED, ENOENT},
                        Case{"missing/out.qtd", OUTPUT_FIXED_NAME, ENOENT},
                        Case{"file.txt/out.qtd", OUTPUT_USER_NAMED, ENOTDIR}}) {
    SCOPED_TRACE(testing::Message() << c.name << " naming " << c.naming);
    const std::string dir = make_scratch_dir();
    mkdir((dir + "/folder").c_str(), 0755);
    ASSERT_EQ(symlink("folder", (dir + "/link-to-folder").c_str()), 0);
    write_file(dir + "/file.txt", OLD_TEXT);
    OutputFile out;
    errno = 0;
    EXPECT_FALSE(output_open(&out, (dir + "/" + c.name).c_str(), c.naming));
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(out.stream, nullptr);
    EXPECT_EQ(sorted(list_dir(dir)), sorted({"file.txt", "folder", "link-to-folder"}));
    EXPECT_EQ(list_dir(dir + "/folder").size(), 0u);
  }
}

TEST(OutputFile, DevicesAndFifosAreWrittenDirectly) {
  OutputFile out;
  ASSERT_TRUE(output_open(&out, "/dev/full", OUTPUT_USER_NAMED));
  EXPECT_EQ(out.method, OUTPUT_DIRECT);
  std::fputs(NEW_TEXT.c_str(), out.stream);
  errno = 0;
  EXPECT_FALSE(output_commit(&out));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/full")));

  ASSERT_TRUE(output_open(&out, "/dev/null", OUTPUT_USER_NAMED));
  std::fputs(NEW_TEXT.c_str(), out.stream);
  EXPECT_TRUE(output_commit(&out));
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));

  const std::string dir = make_scratch_dir();
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(output_open(&out, fifo.c_str(), OUTPUT_USER_NAMED));
  EXPECT_EQ(out.method, OUTPUT_DIRECT);
  std::fputs("through the pipe", out.stream);
  output_abandon(&out);  // closed, never removed
  char back[32] = {};
  EXPECT_EQ(read(reader, back, sizeof back), 16);
  EXPECT_EQ(std::string(back), "through the pipe");
  close(reader);
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
}

// /dev/stdout where standard output is a regular file (a shell's `>>`):
// written through the stream's own file, so what the process writes to its
// standard output afterwards still lands in that same file.
TEST(OutputFile, StandardOutputOnARegularFileIsWrittenDirectly) {
  const std::string dir = make_scratch_dir();
  const std::string log = dir + "/console.txt";
  write_file(log, "header\n");
  const int status = run_in_child([&] {
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return 2;
    OutputFile out;
    if (!output_open(&out, "/dev/stdout", OUTPUT_USER_NAMED) || out.method != OUTPUT_DIRECT) return 3;
    if (!write_all(out.stream, "body\n") || !output_commit(&out)) return 4;
    return write(STDOUT_FILENO, "tail\n", 5) == 5 ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
  // Written through standard output's own open file: appended, never truncated.
  EXPECT_EQ(read_file(log), "header\nbody\ntail\n");
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"console.txt"});
}

// A directory that cannot take a new file: an existing writable file is
// staged under TMPDIR and copied in at the commit, anything else fails; a read-only file is refused even
// where the directory would take its replacement. Root is dropped to the
// user nobody so that the permissions apply.
TEST(OutputFile, PermissionsChooseInPlaceWritingOrFailure) {
  struct Case {
    const char* label;
    mode_t dir_mode;
    bool exists;
    mode_t mode;
    bool commit;
    bool opens;
    const char* after;
  };
  const Case cases[] = {
      {"writable file, committed", 0555, true, 0666, true, true, "the complete new content\n"},
      {"writable file, abandoned", 0555, true, 0666, false, true, "older content"},
      {"read-only file", 0555, true, 0444, true, false, "older content"},
      {"no file", 0555, false, 0, true, false, "(absent)"},
      {"read-only file, writable directory", 0777, true, 0444, true, false, "older content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = make_scratch_dir();
    const std::string dest = dir + "/out.txt";
    if (c.exists) {
      write_file(dest, OLD_TEXT);
      chmod(dest.c_str(), c.mode);
    }
    chmod((dir + "/..").c_str(), 0755);
    chmod(dir.c_str(), c.dir_mode);
    const int status = run_in_child([&] {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
      OutputFile out;
      const bool opened = output_open(&out, dest.c_str(), OUTPUT_USER_NAMED);
      if (opened != c.opens) return 3;
      if (!opened) return errno == EACCES ? 0 : 4;
      if (out.method != OUTPUT_STAGED || !write_all(out.stream, NEW_TEXT)) return 5;
      // Nothing of the new content reaches the destination before the commit.
      if (read_file(dest) != OLD_TEXT) return 7;
      if (!c.commit) {
        output_abandon(&out);
        return 0;
      }
      return output_commit(&out) ? 0 : 6;
    });
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(contents(dest), c.after);
    EXPECT_EQ(list_dir(dir).size(), c.exists ? 1u : 0u);
  }
}

// A replaced file keeps its bits and a new one gets a plain create's,
// unless the output is given bits (an input's): those, whatever the umask.
TEST(OutputFile, ReplacedFileKeepsItsPermissionsUnlessGivenOthers) {
  const mode_t old_umask = umask(022);
  struct Case {
    bool exists;
    mode_t before;
    int mode;
    mode_t after;
  };
  for (const Case& c : {Case{false, 0, -1, 0644}, Case{true, 0600, -1, 0600}, Case{true, 0640, -1, 0640},
                        Case{true, 0664, -1, 0664}, Case{true, 0755, -1, 0755}, Case{false, 0, 0600, 0600},
                        Case{false, 0, 0444, 0444}, Case{false, 0, 0664, 0664}, Case{true, 0644, 0600, 0600},
                        Case{true, 0600, 0640, 0640}}) {
    SCOPED_TRACE(testing::Message() << std::oct << c.before << " " << c.mode);
    const std::string dir = make_scratch_dir();
    const std::string dest = dir + "/out.qtd";
    if (c.exists) {
      write_file(dest, OLD_TEXT);
      chmod(dest.c_str(), c.before);
    }
    OutputOptions options;
    options.mode = c.mode;
    OutputFile out;
    ASSERT_TRUE(output_open(&out, dest.c_str(), options));
    // Meanwhile the temporary file is no wider than the file it replaces.
    struct stat pending;
    ASSERT_EQ(fstat(fileno(out.stream), &pending), 0);
    if (c.exists) {
      EXPECT_EQ(pending.st_mode & 07777 & ~c.before, 0u);
    }
    ASSERT_TRUE(write_all(out.stream, NEW_TEXT));
    ASSERT_TRUE(output_commit(&out));
    EXPECT_EQ(mode_of(dest) & 07777, c.after);
    EXPECT_EQ(read_file(dest), NEW_TEXT);
  }
  umask(old_umask);
}

// A child with a pending output is ended between open and commit: the
// temporary file goes, the old file stays and the status is the signal's
// (or, with the program's own handler, what that handler chose). A named
// temporary file is removed by the handlers; an anonymous one leaves
// nothing even after SIGKILL.
TEST(OutputFile, SignalsAndExitRemoveThePendingFile) {
  struct Case {
    const char* label;
    int sig;  // 0: the child calls exit(3) itself
    bool own_handler;
    bool anonymous;
    int status;
    int pending = 1;  // outputs open at once: far more than a block of the table holds in the last case
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false, false, 128 + SIGTERM}, {"SIGINT", SIGINT, false, false, 128 + SIGINT},
      {"SIGHUP", SIGHUP, false, false, 128 + SIGHUP},    {"own SIGTERM handler", SIGTERM, true, false, 42},
      {"exit()", 0, false, false, 3},                    {"SIGKILL, anonymous", SIGKILL, false, true, 128 + SIGKILL},
      {"SIGTERM, anonymous", SIGTERM, false, true, 128 + SIGTERM},
      {"SIGTERM, 200 pending", SIGTERM, false, false, 128 + SIGTERM, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = make_scratch_dir();
    const std::string dest = dir + "/out.qtd";
    write_file(dest, OLD_TEXT);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (c.own_handler) {
        struct sigaction action = {};
        action.sa_handler = [](int) {
          output_remove_pending();
          _exit(42);
        };
        sigaction(SIGTERM, &action, nullptr);
      }
      std::vector<OutputFile> outs(c.pending);
      OutputOptions options;
      options.anonymous = c.anonymous;
      for (int i = 0; i < c.pending; ++i) {
        const std::string name = i == 0 ? dest : dest + std::to_string(i);
        if (!output_open(&outs[i], name.c_str(), options) || !write_all(outs[i].stream, NEW_TEXT)) _exit(2);
      }
      if (c.sig == 0) std::exit(3);
      if (write(ready[1], "r", 1) != 1) _exit(4);
      pause();
      _exit(5);
    }
    close(ready[1]);
    char byte = 0;
    if (c.sig != 0) {
      ASSERT_EQ(read(ready[0], &byte, 1), 1);
      // The named temporary files are there.
      EXPECT_EQ(list_dir(dir).size(), 1u + (c.anonymous ? 0u : static_cast<size_t>(c.pending)));
      kill(pid, c.sig);
    }
    close(ready[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), c.status);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"out.qtd"});
    EXPECT_EQ(read_file(dest), OLD_TEXT);
  }
}

TEST(OutputFile, SameFileByNameHardLinkAndSymbolicLink) {
  const std::string dir = make_scratch_dir();
  const std::string a = dir + "/a.txt";
  write_file(a, OLD_TEXT);
  write_file(dir + "/copy.txt", OLD_TEXT);
  ASSERT_EQ(link(a.c_str(), (dir + "/hard.txt").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", (dir + "/soft.txt").c_str()), 0);
  struct Case {
    const char* other;
    bool same;
  };
  const int fd = open(a.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const Case& c : {Case{"a.txt", true}, Case{"./a.txt", true}, Case{"hard.txt", true}, Case{"soft.txt", true},
                        Case{"copy.txt", false}, Case{"missing.txt", false}}) {
    SCOPED_TRACE(c.other);
    const std::string other = dir + "/" + c.other;
    EXPECT_EQ(same_file(a.c_str(), other.c_str()), c.same);
    EXPECT_EQ(same_file(other.c_str(), a.c_str()), c.same);
    EXPECT_EQ(same_file(fd, other.c_str()), c.same);
  }
  close(fd);
}

// Without permission to replace, a name already taken fails at the open;
// a device does not.
TEST(OutputFile, NoClobberRefusesATakenName) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/x.qtd", OLD_TEXT);
  ASSERT_EQ(symlink("absent", (dir + "/dangling").c_str()), 0);
  OutputOptions options;
  options.no_clobber = true;
  OutputFile out;
  for (const char* name : {"x.qtd", "dangling"}) {
    errno = 0;
    EXPECT_FALSE(output_open(&out, (dir + "/" + name).c_str(), options)) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_EQ(read_file(dir + "/x.qtd"), OLD_TEXT);
  ASSERT_TRUE(output_open(&out, "/dev/null", options));
  EXPECT_TRUE(output_commit(&out));
}

// A file copied into in place keeps its inode: given bits can only narrow it.
TEST(OutputFile, GivenModeNarrowsAFileCopiedInPlace) {
  // The mode given, or none, and the bits the file has before and after:
  // never set-user-ID, set-group-ID or sticky after its content changed.
  const struct {
    int mode;
    mode_t before, after;
  } cases[] = {{0640, 0666, 0640}, {-1, 04755, 0755}, {0750, 03775, 0750}, {-1, 01644, 0644}, {-1, 0640, 0640}};
  for (const auto& c : cases) {
    const std::string dir = make_scratch_dir();
    const std::string dest = dir + "/out.txt";
    write_file(dest, OLD_TEXT);
    // Only the file's owner may narrow its bits.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(dest.c_str(), 65534, 65534), 0);
    }
    chmod(dest.c_str(), c.before);
    chmod((dir + "/..").c_str(), 0755);
    chmod(dir.c_str(), 0555);
    const int status = run_in_child([&] {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
      OutputOptions options;
      options.mode = c.mode;
      OutputFile out;
      if (!output_open(&out, dest.c_str(), options) || out.method != OUTPUT_STAGED) return 3;
      return write_all(out.stream, NEW_TEXT) && output_commit(&out) ? 0 : 4;
    });
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(status, 0) << std::oct << c.before;
    EXPECT_EQ(read_file(dest), NEW_TEXT);
    EXPECT_EQ(mode_of(dest) & 07777, c.after) << std::oct << c.before;
  }
}

// A file written in place never loses its old content to a failure before
// the copy: the staging file under TMPDIR takes the failure.
TEST(OutputFile, StagedOutputKeepsTheOldContentOnAWriteFailure) {
  const std::string dir = make_scratch_dir();
  const std::string dest = dir + "/out.txt";
  write_file(dest, OLD_TEXT);
  chmod(dest.c_str(), 0666);
  chmod((dir + "/..").c_str(), 0755);
  chmod(dir.c_str(), 0555);
  const int status = run_in_child([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
    const struct rlimit limit = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    OutputFile out;
    if (!output_open(&out, dest.c_str(), OUTPUT_USER_NAMED) || out.method != OUTPUT_STAGED) return 3;
    const std::string big(5000, 'x');
    const bool written = std::fwrite(big.data(), 1, big.size(), out.stream) == big.size();
    if (written && output_commit(&out)) return 4;
    return out.lost ? 5 : 0;
  });
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dest), OLD_TEXT);
}

// The copy of a staged output into its destination fails on a full file
// system (a 64 KiB tmpfs, mounted in a mount namespace of the child's own):
// the commit fails with the system's reason and says that the old content
// is lost. Needs the privilege to mount.
TEST(OutputFile, AFailedCopyInSaysTheOldContentIsLost) {
  const std::string dir = make_scratch_dir();
  const std::string mounted = dir + "/small";
  mkdir(mounted.c_str(), 0755);
  chmod(dir.c_str(), 0755);
  chmod((dir + "/..").c_str(), 0755);
  const int status = run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=64k,mode=0555") != 0)
      return 77;
    const std::string dest = mounted + "/out.txt";
    write_file(dest, OLD_TEXT);
    if (chmod(dest.c_str(), 0666) != 0) return 2;
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    OutputFile out;
    if (!output_open(&out, dest.c_str(), OUTPUT_USER_NAMED) || out.method != OUTPUT_STAGED) return 3;
    const std::string big(200000, 'x');
    if (!write_all(out.stream, big)) return 4;
    errno = 0;
    if (output_commit(&out)) return 5;
    return errno == ENOSPC && out.lost ? 0 : 6;
  });
  if (status == 77) GTEST_SKIP() << "no privilege to mount a file system";
  EXPECT_EQ(status, 0);
}

TEST(OutputFile, InputIsOutputAndSameOutputWhateverTheSpelling) {
  const std::string dir = make_scratch_dir();
  const std::string a = dir + "/a.txt";
  write_file(a, OLD_TEXT);
  write_file(dir + "/b.txt", OLD_TEXT);
  ASSERT_EQ(symlink("a.txt", (dir + "/soft.txt").c_str()), 0);
  mkdir((dir + "/sub").c_str(), 0755);
  EXPECT_TRUE(input_is_output(a.c_str(), (dir + "/./soft.txt").c_str()));
  EXPECT_FALSE(input_is_output(a.c_str(), (dir + "/b.txt").c_str()));
  EXPECT_FALSE(input_is_output((dir + "/missing").c_str(), (dir + "/missing").c_str()));
  // "-" is standard input, a null output standard output.
  const int status = run_in_child([&] {
    const int in = open(a.c_str(), O_RDONLY);
    const int out = open((dir + "/soft.txt").c_str(), O_WRONLY | O_APPEND);
    if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) return 2;
    if (!input_is_output("-", a.c_str())) return 3;
    if (!input_is_output(a.c_str(), nullptr) || !input_is_output("-", nullptr)) return 4;
    if (input_is_output((dir + "/b.txt").c_str(), nullptr)) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
  // A terminal or pipe on both ends is no file that could be damaged.
  EXPECT_FALSE(input_is_output("/dev/null", "/dev/null"));

  EXPECT_TRUE(same_output(a.c_str(), (dir + "/soft.txt").c_str()));
  EXPECT_TRUE(same_output((dir + "/new.qtd").c_str(), (dir + "/sub/../new.qtd").c_str()));
  EXPECT_TRUE(same_output((dir + "/new.qtd").c_str(), (dir + "/./new.qtd").c_str()));
  EXPECT_FALSE(same_output((dir + "/new.qtd").c_str(), (dir + "/sub/new.qtd").c_str()));
  EXPECT_FALSE(same_output(a.c_str(), (dir + "/b.txt").c_str()));
}

TEST(OutputFile, ScratchFileIsAnonymousAndPrivate) {
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(setenv("TMPDIR", dir.c_str(), 1), 0);
  const int fd = open_scratch_file();
  unsetenv("TMPDIR");
  ASSERT_GE(fd, 0);
  struct stat info;
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
  EXPECT_EQ(write(fd, "abc", 3), 3);
  close(fd);
}

}  // namespace
