// The reading commands and unpack: each text decoded once, straight into
// its output, and any number of jobs printing what one job prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "qtd_documents.h"

namespace {


std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The SIZEUNPACK of a converted document rewritten in place (`digits` as
// long as the old value).
std::string with_size(std::string document, const std::string& digits) {
  document.replace(SIZEUNPACK_AT, digits.size(), digits);
  return document;
}

// A document of `text` packed by qtd, as `name` in `dir`.
std::string packed(const std::string& dir, const std::string& name, const std::string& text) {
  write_file(dir + "/" + name + ".in", text);
  const RunResult run = qtd({"pack", "-q", "-o", name, name + ".in"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  return read_file(dir + "/" + name);
}

TEST(QtdReading, ATextIsCheckedAsItIsDecodedForItsOutput) {
  const std::string dir = make_scratch_dir();
  // Each text one byte longer than its SIZEUNPACK says: the fault shows at
  // its very end, once the rest is decoded.
  const std::string small = random_bytes(1001, 3, 16);
  const std::string big = random_bytes(2 << 20, 5, 16);
  write_file(dir + "/small.qtd", with_size(packed(dir, "s.qtd", small), "1000"));
  write_file(dir + "/big.qtd", with_size(packed(dir, "b.qtd", big), "2097151"));
  packed(dir, "good.qtd", "golf");
  const std::string small_fault = "small.qtd: malformed: SIZEUNPACK: 1000, but the text holds more than 1000 bytes\n";
  const std::string big_fault =
      "big.qtd: malformed: SIZEUNPACK: 2097151, but the text holds more than 2097151 bytes\n";

  // Standard output: a text of up to 1 MiB is written only once it proves
  // sound and the next one follows; a longer one is written as it is
  // decoded, and its fault ends the run there.
  struct Row {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  for (const Row& row : std::vector<Row>{
           {{"cat", "small.qtd", "good.qtd"}, "golf", "qtd: " + small_fault},
           {{"unpack", "-c", "small.qtd", "good.qtd"}, "golf", "qtd: " + small_fault},
           {{"cat", "big.qtd", "good.qtd"}, big.substr(0, 2097151), "qtd: " + big_fault},
           {{"unpack", "-c", "big.qtd", "good.qtd"}, big.substr(0, 2097151), "qtd: " + big_fault},
           {{"cat", "-j", "4", "big.qtd", "small.qtd", "good.qtd"}, big.substr(0, 2097151), "qtd: " + big_fault},
       }) {
    const RunResult run = qtd(row.args, dir);
    EXPECT_EQ(run.status, 1) << row.args[0];
    EXPECT_TRUE(run.out == row.out) << row.args[0] << ": " << run.out.size() << " bytes";
    EXPECT_EQ(run.err, row.err) << row.args[0];
  }
  for (const char* name : {"small.qtd", "big.qtd"}) {
    RunResult run = run_program(QTDCAT_BIN, {name}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out == (name[0] == 's' ? "" : big.substr(0, 2097151))) << name;
    EXPECT_EQ(run.err, "qtdcat: " + (name[0] == 's' ? small_fault : big_fault));

    // A file is written whole or not at all.
    run = run_program(QTDCAT_BIN, {"-o", "q.txt", name}, dir);
    EXPECT_EQ(run.status, 1);
    run = qtd({"cat", "-o", "c.txt", name}, dir);
    EXPECT_EQ(run.status, 1);
    run = qtd({"unpack", name}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "qtd: " + (name[0] == 's' ? small_fault : big_fault));
  }
  EXPECT_EQ(sorted(list_dir(dir)), sorted({"b.qtd", "b.qtd.in", "big.qtd", "good.qtd", "good.qtd.in", "s.qtd",
                                           "s.qtd.in", "small.qtd"}));

  // Sound, the long text comes back whole by every way out.
  write_file(dir + "/big.qtd", read_file(dir + "/b.qtd"));
  EXPECT_TRUE(qtd({"cat", "big.qtd"}, dir).out == big);
  EXPECT_TRUE(run_program(QTDCAT_BIN, {"big.qtd"}, dir).out == big);
  EXPECT_EQ(qtd({"unpack", "big.qtd"}, dir).status, 0);
  EXPECT_TRUE(read_file(dir + "/big") == big);
}

// A tree of documents for the jobs: some long enough to be decoded on
// threads of their own, one malformed, one unreadable name, one link.
std::vector<std::string> make_documents(const std::string& dir) {
  std::vector<std::string> texts;
  EXPECT_EQ(mkdir((dir + "/t").c_str(), 0755), 0);
  EXPECT_EQ(mkdir((dir + "/t/z").c_str(), 0755), 0);
  for (int k = 0; k < 40; ++k) {
    const size_t size = k % 10 == 3 ? (1u << 20) + 7 : 100 + static_cast<size_t>(k);
    texts.push_back(random_bytes(size, static_cast<uint32_t>(k + 1), 8));
    const std::string name = (k < 20 ? "t/" : "t/z/") + std::string(1, static_cast<char>('a' + k % 20)) + ".qtd";
    write_file(dir + "/" + name, lzw_document(texts.back()));
  }
  write_file(dir + "/t/z/zz.qtd", "not a document");
  EXPECT_EQ(symlink("a.qtd", (dir + "/t/link.qtd").c_str()), 0);
  return texts;
}

TEST(QtdReading, AnyNumberOfJobsPrintsWhatOneDoes) {
  const std::string dir = make_scratch_dir();
  const std::vector<std::string> texts = make_documents(dir);
  std::string all;
  for (const std::string& text : texts) all += text;

  // The texts in the order of the walk, whatever the jobs.
  RunResult run = qtd({"cat", "-r", "-j", "8", "t"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out == all);
  EXPECT_EQ(run.err,
            "qtd: t/link.qtd: warning: is a symbolic link, left out; --follow-links takes it\n"
            "qtd: t/z/zz.qtd: malformed: offset 0: file of 14 bytes is shorter than its header\n");

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cat", "-r", "t"},
           {"info", "-r", "t"},
           {"info", "--json", "-r", "t"},
           {"check", "-r", "t"},
           {"check", "--json", "-r", "t", "nowhere.qtd"},
           {"list", "-r", "t", "nowhere.qtd"},
           {"list", "--json", "-r", "t"},
           {"unpack", "-c", "-r", "t"},
       }) {
    const RunResult one = qtd(plus(args, {"-j", "1"}), dir);
    for (const char* jobs : {"3", "16"}) {
      run = qtd(plus(args, {"-j", jobs}), dir);
      EXPECT_EQ(run.status, one.status) << args[0] << " -j " << jobs;
      EXPECT_TRUE(run.out == one.out) << args[0] << " -j " << jobs;
      EXPECT_EQ(run.err, one.err) << args[0] << " -j " << jobs;
    }
  }

  // unpack: the same texts, messages and status on any number of jobs.
  RunResult first;
  for (const char* jobs : {"1", "5"}) {
    const std::string out = std::string("out") + jobs;
    run = qtd({"unpack", "-r", "-j", jobs, "--output-dir", out, "t"}, dir);
    if (jobs[0] == '1') first = run;
    EXPECT_EQ(run.status, first.status);
    EXPECT_EQ(run.err, first.err);
    for (int k = 0; k < 40; ++k) {
      // Under the tree's own name, each document's name less .qtd.
      const std::string name = (k < 20 ? "/t/" : "/t/z/") + std::string(1, static_cast<char>('a' + k % 20));
      EXPECT_TRUE(read_file(dir + "/" + out + name) == texts[static_cast<size_t>(k)]) << out << name;
    }
  }
  EXPECT_EQ(first.status, 1);
}

// A document of more than 1 MiB is decoded as it is read: a fault found
// late still leaves no output file (and an old one as it was), and a fault
// of its layout, found before any of its text goes out, leaves standard
// output empty, whether the document is a file or comes down a pipe.
TEST(QtdReading, ALongDocumentReadAsItIsDecodedKeepsItsGuarantees) {
  const std::string dir = make_scratch_dir();
  const std::string text = random_bytes(3 << 20, 9, 16);
  std::vector<RefCode> codes = reference_codes(text);
  // Code 100 of the last full segment made 511, 9 bits as it was, where the
  // next entry is 357: the code no encoder writes, past 1.5 MB.
  std::vector<size_t> clears;
  for (size_t k = 0; k < codes.size(); ++k)
    if (codes[k].code == 256) clears.push_back(k);
  ASSERT_GE(clears.size(), 3u);
  RefCode& damaged = codes[clears[clears.size() - 2] + 100];
  ASSERT_EQ(damaged.width, 9);
  damaged.code = 511;
  const std::string late = expected_document(pack_codes(codes), size_slot(std::to_string(text.size())), true);
  ASSERT_GT(late.size(), 1500000u);
  write_file(dir + "/late.qtd", late);
  const std::string fault = "late.qtd: malformed: offset 409: CONTENT: LZW stream holds an impossible code\n";
  write_file(dir + "/old.txt", "old");
  write_file(dir + "/late", "old");
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string output;
    std::string err;
  } files[] = {
      {QTD_BIN, {"cat", "-o", "c.txt", "late.qtd"}, "c.txt",
       "qtd: " + fault + "qtd: c.txt: not written, since a document could not be read\n"},
      {QTD_BIN, {"cat", "-o", "old.txt", "late.qtd"}, "old.txt",
       "qtd: " + fault + "qtd: old.txt: not written, since a document could not be read\n"},
      {QTD_BIN, {"unpack", "-f", "late.qtd"}, "late", "qtd: " + fault},
      {QTDCAT_BIN, {"-o", "q.txt", "late.qtd"}, "q.txt", "qtdcat: " + fault},
  };
  for (const auto& row : files) {
    const RunResult run = run_program(row.program, row.args, dir);
    EXPECT_EQ(run.status, 1) << row.args[0];
    EXPECT_EQ(run.err, row.err);
    if (row.output == "c.txt" || row.output == "q.txt") EXPECT_FALSE(file_exists(dir + "/" + row.output));
    else EXPECT_EQ(read_file(dir + "/" + row.output), "old") << row.output;
  }

  // The layout: one byte after the trailing zero byte, and a document cut in
  // chunk 18, whose head lies at 403 + 18 * 65541.
  const std::string sound = lzw_document(text);
  write_file(dir + "/longer.qtd", sound + "x");
  write_file(dir + "/cut.qtd", sound.substr(0, 1200000));
  const std::string longer_fault =
      ": malformed: offset " + std::to_string(sound.size()) + ": 1 bytes after the trailing zero byte\n";
  const std::string cut_fault =
      ": malformed: offset 1180143: Record[0] FieldData[25] (CONTENT) len: 65535 bytes run past the end of the file "
      "(1200000 bytes)\n";
  const struct {
    std::string command;
    std::string err;
  } pipes[] = {
      {"exec \"$0\" cat longer.qtd", "qtd: longer.qtd" + longer_fault},
      {"exec \"$0\" unpack -c longer.qtd", "qtd: longer.qtd" + longer_fault},
      {"exec \"$1\" longer.qtd", "qtdcat: longer.qtd" + longer_fault},
      {"exec \"$0\" cat cut.qtd", "qtd: cut.qtd" + cut_fault},
      {"cat cut.qtd | exec \"$0\" cat", "qtd: -" + cut_fault},
      {"cat cut.qtd | exec \"$0\" unpack -", "qtd: -" + cut_fault},
      {"cat cut.qtd | exec \"$1\" -", "qtdcat: -" + cut_fault},
  };
  for (const auto& row : pipes) {
    const RunResult run = run_program("/bin/sh", {"-c", row.command, QTD_BIN, QTDCAT_BIN}, dir);
    EXPECT_EQ(run.status, 1) << row.command;
    EXPECT_EQ(run.err, row.err) << row.command;
    EXPECT_EQ(run.out, "") << row.command;
  }
}

TEST(QtdReading, JobsAreANumberFrom1To1024) {
  const std::string dir = make_scratch_dir();
  for (const char* command : {"unpack", "cat", "info", "check", "list"})
    for (const char* value : {"0", "1025", "x", "2x", ""}) {
      const RunResult run = qtd({command, "-j", value, "a.qtd"}, dir);
      EXPECT_EQ(run.status, 2) << command << " -j " << value;
      EXPECT_EQ(run.err, std::string("qtd: -j: '") + value + "' is not a number of jobs from 1 to 1024\nTry 'qtd " +
                             command + " --help'.\n");
    }
}

}  // namespace
