// qtd for runs on many machines: --shard takes one part of the inputs,
// --base resolves the names against a directory, --records writes the
// run's records whole or not at all; a batch killed and run again with -n.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "qtd_documents.h"

namespace {


void make_dirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

// A document whose text names it, so that what qtd cat writes tells which
// documents a run took, in order.
void write_named_document(const std::string& dir, const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) make_dirs(dir + "/" + name.substr(0, slash));
  write_file(dir + "/" + name, lzw_document(name + "\n"));
}

// The verdict of json_schema.py on the JSON Lines file `file`: "N records\n".
std::string schema_verdict(const std::string& dir, const std::string& file) {
  RunOptions options;
  options.input = file;
  return run_program(PYTHON3_BIN, {QTDPACK_SOURCE_DIR "/tests/cli/json_schema.py"}, dir, options).out;
}

// A name of a list, and the part of N that takes it where the list is cut
// at byte K * size / N: the part whose bytes hold the name's first byte.
uint64_t part_of(uint64_t start, uint64_t size, uint64_t parts) {
  for (uint64_t k = 0; k + 1 < parts; ++k)
    if (start < (k + 1) * size / parts) return k;
  return parts - 1;
}

TEST(Shard, PartsOfAListAreCutAtNameBoundariesByByteOffset) {
  const std::string dir = make_scratch_dir();
  // Names that share their last component, names that are not UTF-8, a
  // space, and names of several lengths, so that the bounds of the parts
  // fall inside names and between them.
  std::vector<std::string> names = {"a/README", "b/README", "c/d/README", "caf\xE9.txt", "\xFF\xFE", "with space"};
  for (int i = 0; i < 20; ++i) names.push_back("n" + std::string(static_cast<size_t>(i % 6), 'k') + std::to_string(i));
  for (const std::string& name : names) write_named_document(dir + "/data", name);

  for (const char separator : {'\n', '\0'}) {
    std::string list;
    std::vector<uint64_t> starts;
    for (const std::string& name : names) {
      starts.push_back(list.size());
      list += name + separator;
    }
    write_file(dir + "/list", list);
    std::vector<std::string> options = {"cat", "--base", "data", "--files-from"};
    if (separator == '\0') options.push_back("-0");
    for (const std::string source : {"file", "standard input", "pipe"}) {
      for (const uint64_t parts : {1, 2, 7, 64}) {
        std::string all;
        for (uint64_t k = 0; k < parts; ++k) {
          std::string expected;
          for (size_t i = 0; i < names.size(); ++i)
            if (part_of(starts[i], list.size(), parts) == k) expected += names[i] + "\n";
          std::vector<std::string> args = options;
          args.insert(args.begin() + 4, source == "file" ? "list" : "-");
          args.insert(args.end(), {"--shard", std::to_string(k) + "/" + std::to_string(parts)});
          RunOptions run_options;
          if (source == "standard input") run_options.input = "list";
          const RunResult run =
              source == "pipe"
                  ? run_program("/bin/sh", plus({"-c", "cat list | exec \"$0\" \"$@\"", QTD_BIN}, args), dir)
                  : qtd(args, dir, run_options);
          const std::string label = source + ", separator " + std::to_string(separator) + ", part " +
                                    std::to_string(k) + "/" + std::to_string(parts);
          EXPECT_EQ(run.status, 0) << label << ": " << run.err;
          EXPECT_EQ(run.out, expected) << label;
          all += run.out;
        }
        // The parts in order are the list, each name once.
        std::string whole;
        for (const std::string& name : names) whole += name + "\n";
        EXPECT_EQ(all, whole) << source << ", " << parts << " parts";
      }
    }
  }

  // Part K of N for K below N only, N from 1.
  for (const char* bad : {"2/2", "1/0", "-1/2", "1", "1/2/3", "a/2", "1/", " 1/2", "1/1000000001"}) {
    const RunResult run = qtd({"cat", "--shard", bad, "--files-from", "list"}, dir);
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_EQ(run.err, std::string("qtd: --shard: '") + bad +
                           "' is not K/N, part K from 0 to N - 1 of N parts, N at most 1000000000\n"
                           "Try 'qtd cat --help'.\n");
  }
}

TEST(Shard, PartsOfTreesAndOperandsFollowTheOrdinalOfEachInput) {
  const std::string dir = make_scratch_dir();
  // The walk, worked out by hand: byte order in each directory, each
  // subdirectory's files where its name falls, the link a warning of its
  // own, then the next operand.
  const std::vector<std::string> walk = {"t/a/1.qtd",  "t/a/b/2.qtd", "t/a/b/3.QTD", "t/c.qtd",  "t/d/e.qtd",
                                         "t/f0.qtd",   "t/f1.qtd",    "t/f2.qtd",    "t/f3.qtd", "t/f4.qtd",
                                         "t/f5.qtd",   "t/link.qtd",  "extra.qtd"};
  for (const std::string& name : walk)
    if (name != "t/link.qtd") write_named_document(dir, name);
  ASSERT_EQ(symlink("c.qtd", (dir + "/t/link.qtd").c_str()), 0);
  write_file(dir + "/t/z.txt", "not a document");
  const std::string warning = "qtd: t/link.qtd: warning: is a symbolic link, left out; --follow-links takes it\n";
  const uint64_t count = walk.size();
  for (const uint64_t parts : {1, 2, 7, 64}) {
    std::string all;
    int warned = 0;
    for (uint64_t k = 0; k < parts; ++k) {
      std::string expected, expected_err;
      for (uint64_t i = 0; i < count; ++i) {
        if (i * parts / count != k) continue;
        if (walk[i] == "t/link.qtd") expected_err = warning;
        else expected += walk[i] + "\n";
      }
      const std::string shard = std::to_string(k) + "/" + std::to_string(parts);
      const RunResult run = qtd({"cat", "-r", "t", "extra.qtd", "--shard", shard}, dir);
      EXPECT_EQ(run.status, 0) << shard << ": " << run.err;
      EXPECT_EQ(run.out, expected) << shard;
      EXPECT_EQ(run.err, expected_err) << shard;
      warned += run.err == warning ? 1 : 0;
      all += run.out;
    }
    std::string whole;
    for (const std::string& name : walk)
      if (name != "t/link.qtd") whole += name + "\n";
    EXPECT_EQ(all, whole) << parts << " parts";
    EXPECT_EQ(warned, 1) << parts << " parts";
  }
  // A directory named in a list goes whole to the part its name starts in:
  // of the 12 bytes, extra.qtd starts in part 0's first 6, t in part 1's.
  write_file(dir + "/list", "extra.qtd\nt\n");
  EXPECT_EQ(qtd({"cat", "-r", "--files-from", "list", "--shard", "0/2"}, dir).out, "extra.qtd\n");
  const RunResult run = qtd({"cat", "-r", "--files-from", "list", "--shard", "1/2"}, dir);
  std::string tree;
  for (const std::string& name : walk)
    if (name != "t/link.qtd" && name != "extra.qtd") tree += name + "\n";
  EXPECT_EQ(run.out, tree);
  EXPECT_EQ(run.err, warning);
}

TEST(Shard, BaseResolvesEveryNameAgainstItsDirectory) {
  const std::string dir = make_scratch_dir();
  make_dirs(dir + "/data/a");
  write_file(dir + "/data/a/notes.txt", "under the base");
  write_file(dir + "/data/x.txt", "x under the base");
  // The same names in the working directory, which the run must not take.
  make_dirs(dir + "/a");
  write_file(dir + "/a/notes.txt", "in the working directory");
  write_file(dir + "/x.txt", "x in the working directory");
  write_file(dir + "/list", "a/notes.txt\nmissing.txt\n");
  RunResult run = qtd(plus({"pack", "--base", "data", "--files-from", "list", "x.txt"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 3);
  // Messages name the files as listed.
  EXPECT_EQ(run.err, "qtd: missing.txt: cannot read: No such file or directory\n");
  EXPECT_EQ(read_file(dir + "/data/a/notes.qtd"), lzw_document("under the base"));
  EXPECT_EQ(read_file(dir + "/data/x.qtd"), lzw_document("x under the base"));
  EXPECT_FALSE(file_exists(dir + "/a/notes.qtd"));
  EXPECT_FALSE(file_exists(dir + "/x.qtd"));

  // Outputs under --output-dir, named from the working directory, each
  // under its own path below the base (a/ there modelled on data/a, not
  // on the working directory's a/).
  chmod((dir + "/data/a").c_str(), 0700);
  write_file(dir + "/list", "a/notes.txt\n");
  run = qtd(plus({"pack", "--base", "data", "--output-dir", "out", "--files-from", "list", "x.txt"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/out/x.qtd"), lzw_document("x under the base"));
  EXPECT_EQ(read_file(dir + "/out/a/notes.qtd"), lzw_document("under the base"));
  struct stat made;
  ASSERT_EQ(stat((dir + "/out/a").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0700u);

  // An output that is its own input, by the name under the base.
  ASSERT_EQ(symlink("x.txt", (dir + "/data/self.txt").c_str()), 0);
  ASSERT_EQ(symlink("x.txt", (dir + "/data/self.qtd").c_str()), 0);
  run = qtd(plus({"pack", "-f", "--base", "data", "self.txt"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "qtd: self.txt: its output self.qtd is the input itself\n");
  EXPECT_EQ(read_file(dir + "/data/x.txt"), "x under the base");

  // The reading commands and set take the documents under the base.
  write_file(dir + "/x.qtd", lzw_document("a document in the working directory"));
  EXPECT_EQ(qtd({"cat", "--base", "data", "x.qtd", "a/notes.qtd"}, dir).out, "x under the baseunder the base");
  run = qtd({"check", "--base", "data", "--files-from", "list"}, dir);
  EXPECT_EQ(run.out, "a/notes.txt: malformed: offset 0: file of 14 bytes is shorter than its header\n");
  run = qtd({"set", "--base", "data", "--docname", "CHANGED", "x.qtd"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/x.qtd"), lzw_document("a document in the working directory"));
  EXPECT_EQ(read_file(dir + "/data/x.qtd").substr(DOCNAME_AT, 7), "CHANGED");
  run = qtd({"unpack", "--base", "data", "-f", "x.qtd"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/data/x.txt"), "x under the base");

  run = qtd({"check", "--base", "nowhere", "x.qtd"}, dir);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "qtd: nowhere: cannot read: No such file or directory\n");
}

// Waits until a program has opened the FIFO `path` to read it, for ten
// seconds at most: true once a writer can open it without waiting.
bool reader_waits_on(const std::string& path, int* writer) {
  for (int tries = 0; tries < 1000; ++tries) {
    *writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (*writer >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Shard, RecordsAreWrittenWholeOrNotAtAll) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/a.txt", "alpha");
  write_file(dir + "/exists.txt", "x");
  write_file(dir + "/exists.qtd", lzw_document("made before"));
  // With --json too: the file holds what standard output shows, then the
  // summary.
  RunResult run = qtd(plus({"pack", "-n", "--json", "--records", "r.jsonl", "a.txt", "exists.txt", "missing.txt"},
                           BUILT_IN),
                      dir);
  EXPECT_EQ(run.status, 3);
  const std::string records = read_file(dir + "/r.jsonl");
  EXPECT_EQ(records, run.out +
                         "{\"schema\":1,\"record\":\"summary\",\"command\":\"pack\",\"shard\":null,\"inputs\":3,"
                         "\"packed\":1,\"skipped\":1,\"failed\":1}\n");
  EXPECT_NE(records.find("\"output\":\"exists.qtd\",\"status\":\"skipped\",\"existing\":{\"type\":\"file\",\"size\":" +
                         std::to_string(lzw_document("made before").size()) + ",\"well_formed\":true}}"),
            std::string::npos)
      << records;
  EXPECT_EQ(schema_verdict(dir, "r.jsonl"), "4 records\n");

  // The reading commands count the documents by what they are; the part
  // is named as K/N.
  write_file(dir + "/bad.qtd", "not a document");
  run = qtd({"check", "--records", "c.jsonl", "--shard", "00/1", "a.qtd", "bad.qtd", "gone.qtd"}, dir);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "a.qtd: ok\nbad.qtd: malformed: offset 0: file of 14 bytes is shorter than its header\n");
  EXPECT_EQ(lines_of(read_file(dir + "/c.jsonl")).back(),
            "{\"schema\":1,\"record\":\"summary\",\"command\":\"check\",\"shard\":\"0/1\",\"inputs\":3,"
            "\"well_formed\":1,\"malformed\":1,\"unreadable\":1}");
  EXPECT_EQ(schema_verdict(dir, "c.jsonl"), "4 records\n");
  run = qtd({"list", "--records", "l.jsonl", "a.qtd"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(schema_verdict(dir, "l.jsonl"), "3 records\n");

  // A records file that is the list or an input of the run would replace it.
  write_file(dir + "/list", "a.txt\n");
  EXPECT_EQ(qtd({"pack", "-f", "--records", "a.txt", "a.txt"}, dir).err,
            "qtd: --records a.txt is the input a.txt itself\nTry 'qtd pack --help'.\n");
  EXPECT_EQ(qtd({"pack", "-f", "--replace-extension", "--records", "a.qtd", "a.txt"}, dir).err,
            "qtd: --records a.qtd is the output a.qtd itself\nTry 'qtd pack --help'.\n");
  EXPECT_EQ(qtd({"info", "--records", "./list", "--files-from", "list"}, dir).err,
            "qtd: --records ./list is the list of names itself\nTry 'qtd info --help'.\n");
  EXPECT_EQ(read_file(dir + "/list"), "a.txt\n");

  // A run killed on the way leaves the file as it was, or none: pack
  // waits on a FIFO after its first input, and is killed there.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  for (const bool old : {true, false}) {
    if (old) write_file(dir + "/r.jsonl", "old records\n");
    else unlink((dir + "/r.jsonl").c_str());
    unlink((dir + "/a.qtd").c_str());
    const std::vector<std::vector<std::string>> runs = {
        plus({"pack", "-j", "1", "--records", "r.jsonl", "a.txt", "fifo"}, BUILT_IN),
        {"check", "--records", "r.jsonl", "exists.qtd", "fifo"}};
    for (const std::vector<std::string>& args : runs) {
      const int pid = start_program(QTD_BIN, args, dir);
      int writer = -1;
      ASSERT_TRUE(reader_waits_on(dir + "/fifo", &writer)) << args[0];
      kill(pid, SIGKILL);
      EXPECT_EQ(finish_program(pid), 128 + SIGKILL);
      close(writer);
      EXPECT_EQ(file_exists(dir + "/r.jsonl"), old) << args[0];
      if (old) {
        EXPECT_EQ(read_file(dir + "/r.jsonl"), "old records\n");
      }
    }
    // The document made before the kill is whole.
    EXPECT_EQ(read_file(dir + "/a.qtd"), lzw_document("alpha"));
  }
  // Nothing else is left behind.
  std::vector<std::string> names = list_dir(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.qtd", "a.txt", "bad.qtd", "c.jsonl", "exists.qtd", "exists.txt",
                                             "fifo", "l.jsonl", "list"}));
}

// A tree of texts of several sizes, the larger ones long enough to be cut
// by a kill while they are written.
void make_text_tree(const std::string& root) {
  make_dirs(root + "/a/b");
  make_dirs(root + "/c");
  for (int i = 0; i < 90; ++i) {
    const std::string sub = i % 3 == 0 ? "/a" : i % 3 == 1 ? "/a/b" : "/c";
    write_file(root + sub + "/f" + std::to_string(i) + ".txt",
               random_bytes(i % 10 == 0 ? 300000 : 2000 + static_cast<size_t>(i) * 37, static_cast<uint32_t>(i + 1),
                            i % 2 == 0 ? 256 : 4));
  }
}

// The files under `root`, each path below it with its bytes.
std::vector<std::pair<std::string, std::string>> tree_files(const std::string& root, const std::string& below = "") {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> names = list_dir(root + below);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = below + "/" + name;
    struct stat info;
    if (lstat((root + path).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      const auto inner = tree_files(root, path);
      files.insert(files.end(), inner.begin(), inner.end());
    } else {
      files.emplace_back(path, read_file(root + path));
    }
  }
  return files;
}

TEST(Shard, AKilledBatchRunAgainWithNoClobberEndsAsOneRunDoes) {
  const std::string dir = make_scratch_dir();
  make_text_tree(dir + "/whole");
  RunResult run = qtd(plus({"pack", "-r", "whole"}, BUILT_IN), dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto expected = tree_files(dir + "/whole");

  // Killed after a growing delay, from before the first document to after
  // the last; whatever the moment, the run again completes the tree.
  int interrupted = 0;
  const int delays_ms[] = {0, 2, 5, 8, 11, 14, 18, 24, 32, 48};
  for (size_t attempt = 0; attempt < std::size(delays_ms); ++attempt) {
    const std::string tree = "t" + std::to_string(attempt);
    make_text_tree(dir + "/" + tree);
    const int pid = start_program(QTD_BIN, plus({"pack", "-r", "-j", "4", tree}, BUILT_IN), dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[attempt]));
    kill(pid, SIGKILL);
    interrupted += finish_program(pid) == 128 + SIGKILL ? 1 : 0;
    const std::string records = "r" + std::to_string(attempt) + ".jsonl";
    run = qtd(plus({"pack", "-rn", "--records", records, tree}, BUILT_IN), dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(tree_files(dir + "/" + tree) == expected) << tree;
    // What the first run made is told as sound documents.
    const std::string text = read_file(dir + "/" + records);
    EXPECT_EQ(text.find("\"well_formed\":false"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"status\":\"failed\""), std::string::npos) << text;
    EXPECT_EQ(schema_verdict(dir, records), "91 records\n") << text;
  }
  EXPECT_GT(interrupted, 0);

  // The parts of a tree, each run on its own with its records, make the
  // same documents; their records join into one file with a record per
  // input.
  make_text_tree(dir + "/parts");
  std::string joined;
  for (int k = 0; k < 7; ++k) {
    const std::string records = "part" + std::to_string(k) + ".jsonl";
    run = qtd(plus({"pack", "-r", "parts", "--shard", std::to_string(k) + "/7", "--records", records}, BUILT_IN),
              dir);
    EXPECT_EQ(run.status, 0) << run.err;
    joined += read_file(dir + "/" + records);
  }
  EXPECT_TRUE(tree_files(dir + "/parts") == expected);
  write_file(dir + "/joined.jsonl", joined);
  EXPECT_EQ(schema_verdict(dir, "joined.jsonl"), "97 records\n");
  size_t packed = 0;
  for (size_t at = 0; (at = joined.find("\"status\":\"packed\"", at)) != std::string::npos; ++at) ++packed;
  EXPECT_EQ(packed, 90u);
}

}  // namespace
