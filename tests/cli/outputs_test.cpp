// Outputs are whole or absent, never redirected, never the input itself:
// parallel runs in one directory, planted links and FIFOs at the fixed
// names, a destination that is the source, file size limits, failed decodes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>

#include "support.h"

namespace {

// Runs qtdpack and qtdcat in scratch directories where the output names are already taken by
// links, FIFOs, directories or the input, or where writing must fail, and then looks at what is
// left on disk. The usual order is to prepare the files, record contents or a listing, run the
// program, and compare. Every C run also leaves its stream in a file with a fixed name, which D
// reads back, so many tests run C first to create D's input. This helper uses lstat, so a symbolic
// link does not count as regular even when its target is.
bool is_regular(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

TEST(Outputs, ParallelRunsInOneDirectoryEachWrapTheirOwnStream) {
  const std::string dir = make_scratch_dir();
  std::vector<std::string> texts;
  // Eight runs of a single letter, 30000 or 31000 bytes long, followed by eight random texts of
  // 200000. The texts all differ, so a document holding another run's stream is noticed.
  for (int i = 0; i < 8; ++i) texts.push_back(std::string(30000 + 1000 * (i % 2), static_cast<char>('a' + i)));
  for (int i = 0; i < 8; ++i) texts.push_back(random_bytes(200000, static_cast<uint32_t>(i + 1), 40));
  std::vector<std::vector<std::string>> runs;
  for (size_t i = 0; i < texts.size(); ++i) {
    write_file(dir + "/in" + std::to_string(i), texts[i]);
    runs.push_back({"C", "in" + std::to_string(i), "doc" + std::to_string(i)});
  }
  // From the second round on, the documents and the shared stream file already exist, so replacing
  // them in parallel is covered as well as creating them.
  for (int round = 0; round < 3; ++round) {
    for (int status : run_at_once(QTDPACK_BIN, runs, dir)) EXPECT_EQ(status, 0);
    for (size_t i = 0; i < texts.size(); ++i) {
      const RunResult cat = run_program(QTDCAT_BIN, {"doc" + std::to_string(i)}, dir);
      EXPECT_EQ(cat.status, 0) << cat.err;
      // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of up to 200000
      // bytes.
      EXPECT_TRUE(cat.out == texts[i]) << "document " << i << " does not hold its own text";
    }
    // D decodes the stream file that all sixteen runs wrote under the same name. Which run came
    // last is open, so the result may be any of the texts, but it must be one of them whole.
    ASSERT_EQ(run_program(QTDPACK_BIN, {"D", "x", "restored"}, dir).status, 0);
    EXPECT_NE(std::find(texts.begin(), texts.end(), read_file(dir + "/restored")), texts.end());
  }
}

TEST(Outputs, FixedNamesAreReplacedNeverFollowed) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{"$$$$$$$$.TMP", {"C", "in.txt", "out.qtd"}}, Case{"DUMMY.QTD", {"demo", "a", "b"}}}) {
    const std::string dir = make_scratch_dir();
    write_file(dir + "/in.txt", "some text");
    // The victim lies outside the run's directory, so a program that wrote through the planted
    // link would change a file the user never named.
    write_file(dir + "/../victim", "precious");
    const std::string at = dir + "/" + c.name;

    ASSERT_EQ(symlink("../victim", at.c_str()), 0);
    EXPECT_EQ(run_program(QTDPACK_BIN, c.args, dir).status, 0) << c.name;
    EXPECT_EQ(read_file(dir + "/../victim"), "precious") << c.name;
    EXPECT_TRUE(is_regular(at)) << c.name;

    unlink(at.c_str());
    ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
    // Opening a FIFO for writing blocks until a reader comes. The timeout of 20 seconds turns such
    // a hang into status 124 instead of stopping the whole test program.
    std::vector<std::string> timed = {"20", QTDPACK_BIN};
    timed.insert(timed.end(), c.args.begin(), c.args.end());
    const RunResult fifo = run_program("/usr/bin/timeout", timed, dir);
    EXPECT_EQ(fifo.status, 0) << c.name << " (124: the run hung)";
    EXPECT_TRUE(is_regular(at)) << c.name;

    unlink(at.c_str());
    // A directory cannot be replaced by a file, so here the run has to report failure.
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
    EXPECT_NE(run_program(QTDPACK_BIN, c.args, dir).status, 0) << c.name;
  }
}

TEST(Outputs, ANamedDestinationThatIsALinkKeepsTheLink) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", "abc");
  write_file(dir + "/real.qtd", "old");
  ASSERT_EQ(symlink("real.qtd", (dir + "/link.qtd").c_str()), 0);
  EXPECT_EQ(run_program(QTDPACK_BIN, {"CT", "in.txt", "link.qtd"}, dir).status, 0);
  char target[64] = {};
  // readlink gives the length of the target, 8 for "real.qtd". It would give -1 if the link had
  // been replaced by a regular file.
  EXPECT_EQ(readlink((dir + "/link.qtd").c_str(), target, sizeof target - 1), 8);
  // CT stores the text as it is: 410 bytes of document around the 3 bytes of "abc".
  EXPECT_EQ(read_file(dir + "/real.qtd").size(), 413u);
}

TEST(Outputs, ADestinationThatIsTheSourceIsRefusedAndNothingChanges) {
  struct Case {
    const char* program;
    std::vector<std::string> args;  // the destination is "same"
    const char* source;
  };
  const std::vector<Case> cases = {
      {QTDPACK_BIN, {"C", "src", "same"}, "src"},
      {QTDPACK_BIN, {"D", "x", "same"}, "$$$$$$$$.TMP"},
      {QTDCAT_BIN, {"-o", "same", "src"}, "src"},
  };
  for (const Case& c : cases) {
    for (const char* how : {"name", "hard link", "symbolic link"}) {
      const std::string dir = make_scratch_dir();
      write_file(dir + "/in.txt", "some text");
      ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "in.txt", "doc.qtd"}, dir).status, 0);
      // The source: a document for qtdcat, a text for C, the stream for D.
      const std::string bytes = read_file(dir + (c.args[0] == "-o" ? "/doc.qtd" : "/in.txt"));
      // D reads the stream that the C run above has just left, so its source must not be
      // overwritten here.
      if (c.args[0] != "D") write_file(dir + "/" + c.source, bytes);
      const std::string source_bytes = read_file(dir + "/" + c.source);
      std::vector<std::string> args = c.args;
      // For "name" the destination becomes the source's own name. For the two link forms it stays
      // "same", which is created below.
      std::replace(args.begin(), args.end(), std::string("same"), std::string(how[0] == 'n' ? c.source : "same"));
      if (how[0] == 'h') {
        ASSERT_EQ(link((dir + "/" + c.source).c_str(), (dir + "/same").c_str()), 0);
      }
      if (how[0] == 's') {
        ASSERT_EQ(symlink(c.source, (dir + "/same").c_str()), 0);
      }
      // Taken after the link is made, so that the link belongs to the expected listing.
      const std::vector<std::string> before = list_dir(dir);
      const std::string stream = read_file(dir + "/$$$$$$$$.TMP");
      EXPECT_NE(run_program(c.program, args, dir).status, 0) << args[0] << " " << how;
      EXPECT_EQ(read_file(dir + "/" + c.source), source_bytes) << args[0] << " " << how;
      // For C this shows that the refusal comes before the stream file is touched: it still holds
      // the stream of the preparing run.
      EXPECT_EQ(read_file(dir + "/$$$$$$$$.TMP"), stream) << args[0] << " " << how;
      EXPECT_EQ(list_dir(dir).size(), before.size()) << args[0] << " " << how;
    }
  }
}

TEST(Outputs, AFileSizeLimitLeavesTheOldFileOrNone) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* output;
  };
  const std::vector<Case> cases = {
      {QTDPACK_BIN, {"CT", "in.txt", "out"}, "out"},
      {QTDPACK_BIN, {"C", "in.txt", "out"}, "$$$$$$$$.TMP"},
      {QTDPACK_BIN, {"D", "x", "out"}, "out"},
      {QTDCAT_BIN, {"-o", "out", "doc.qtd"}, "out"},
  };
  for (const Case& c : cases) {
    for (bool previous : {false, true}) {
      const std::string dir = make_scratch_dir();
      const std::string text = random_bytes(20000, 3, 16);
      write_file(dir + "/in.txt", text);
      ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "in.txt", "doc.qtd"}, dir).status, 0);
      // The preparing run has created the stream file, which is the checked output of the C case.
      // Removing it lets the case without a previous file start with none.
      unlink((dir + "/" + c.output).c_str());
      if (previous) write_file(dir + "/" + c.output, "old");
      const std::vector<std::string> before = list_dir(dir);
      // The limit of 4096 bytes is meant to stop the output partway, so the run has begun writing
      // when the error arrives.
      const RunResult run = run_with_file_limit(c.program, c.args, dir, 4096);
      const std::string what = c.args[0] + (previous ? " over an old file" : "");
      EXPECT_NE(run.status, 0) << what;
      // Exceeding the limit raises SIGXFSZ, whose default action ends the process. The program has
      // to outlive it to report the failed write and remove its temporary file.
      EXPECT_NE(run.status, 128 + SIGXFSZ) << what << ": killed by the file size limit";
      if (previous) {
        EXPECT_EQ(read_file(dir + "/" + c.output), "old") << what;
      } else {
        EXPECT_FALSE(file_exists(dir + "/" + c.output)) << what;
      }
      EXPECT_EQ(list_dir(dir).size(), before.size()) << what << ": a temporary file was left";
    }
  }
}

// A failed decode keeps the old destination, also where the directory
// takes no new file and the destination can only be rewritten in place;
// there a sound stream is copied into it.
TEST(Outputs, AFailedDecodeKeepsTheOldDestination) {
  for (bool closed_directory : {false, true}) {
    SCOPED_TRACE(closed_directory ? "directory takes no new file" : "open directory");
    const std::string dir = make_scratch_dir();
    write_file(dir + "/out", "precious");
    chmod((dir + "/out").c_str(), 0644);
    // The user the run drops to may write it and set its bits.
    if (geteuid() == 0) {
      ASSERT_EQ(chown((dir + "/out").c_str(), 65534, 65534), 0);
    }
    // With all bits set the first 9-bit code is 511, which cannot begin a sound stream, so the
    // decode fails.
    write_file(dir + "/$$$$$$$$.TMP", "\xff\xff\xff");
    chmod((dir + "/..").c_str(), 0755);
    // Root may create files in a 0555 directory all the same, so the closed case also asks
    // run_program to drop to another user.
    if (closed_directory) chmod(dir.c_str(), 0555);
    EXPECT_EQ(run_program(QTDPACK_BIN, {"D", "x", "out"}, dir, closed_directory).status, 1);
    EXPECT_EQ(read_file(dir + "/out"), "precious");
    EXPECT_EQ(list_dir(dir).size(), 2u);
    if (!closed_directory) continue;
    // The directory is opened only while the test puts a sound stream in place, then closed again
    // for the run.
    chmod(dir.c_str(), 0755);
    write_file(dir + "/$$$$$$$$.TMP", pack_codes(reference_codes("decoded text")));
    chmod(dir.c_str(), 0555);
    EXPECT_EQ(run_program(QTDPACK_BIN, {"D", "x", "out"}, dir, true).status, 0);
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(read_file(dir + "/out"), "decoded text");
  }
}

// What is made from an input is no more readable than that input: the
// document of C and of CT and the text of qtdcat -o get their input's
// bits, whatever the umask allows; the stream file of C too, with write
// permission for its owner, and D's text those of the stream file.
TEST(Outputs, OutputsGetTheirInputsPermissions) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", "private text");
  const char* const outputs[] = {"c.qtd", "ct.qtd", "d.txt", "cat.txt", "$$$$$$$$.TMP"};
  for (mode_t mode : {0600, 0640, 0444}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    chmod((dir + "/in.txt").c_str(), mode);
    // Removed so that each mode is given to newly created files and not inherited from the round
    // before.
    for (const char* name : outputs) std::remove((dir + "/" + name).c_str());
    ASSERT_EQ(run_program(QTDPACK_BIN, {"CT", "in.txt", "ct.qtd"}, dir).status, 0);
    // C has to come before the next two runs: D reads the stream file it leaves, and qtdcat reads
    // c.qtd.
    ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "in.txt", "c.qtd"}, dir).status, 0);
    ASSERT_EQ(run_program(QTDPACK_BIN, {"D", "x", "d.txt"}, dir).status, 0);
    ASSERT_EQ(run_program(QTDCAT_BIN, {"-o", "cat.txt", "c.qtd"}, dir).status, 0);
    for (const char* name : outputs) {
      struct stat info;
      ASSERT_EQ(stat((dir + "/" + name).c_str(), &info), 0) << name;
      // D's text comes from the stream file, and gets its bits.
      const bool from_stream = std::string(name) == "$$$$$$$$.TMP" || std::string(name) == "d.txt";
      // Only 0444 tells the two groups apart: the stream file and D's text get 0444 | 0200 = 0644,
      // while 0600 and 0640 already have the owner's write bit.
      EXPECT_EQ(info.st_mode & 07777, from_stream ? mode | 0200 : mode) << name;
    }
    EXPECT_EQ(read_file(dir + "/cat.txt"), "private text");
  }
}

}  // namespace
