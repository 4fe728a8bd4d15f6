// qtd as a user runs it: argument forms, exit statuses and console texts,
// the bytes it writes, its JSON, batches and standard streams.
#include <gtest/gtest.h>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qtd_documents.h"

namespace {

// Runs the built programs in scratch directories and compares exit status, both console streams
// and the written files with expectations made without qtd. Expected documents come from the
// reference codec, and with_values then patches single values at their fixed offsets. Rows of a
// case table run from top to bottom in one directory, so a later row may need what an earlier one
// wrote. Status 1 stands for a bad document, a refused output or lack of memory, 2 for a wrong
// command line and 3 for failed reading or writing; a batch ends with the highest.
const std::string A_TEXT = "alpha text";
// 2023-11-14 22:13:20 UTC.
constexpr time_t SOME_TIME = 1700000000;
// The date has no seconds, so the 20 seconds of SOME_TIME are dropped.
const char SOME_DATE[] = "202311142213";

// qtd, with pack given LZW and the short names (a.txt gives a.qtd) where
// the arguments choose neither: the fixtures here are LZW documents of
// those names. The defaults (auto, the whole names) have tests of their
// own in qtd_tree_test.cpp.
RunResult qtd_run(std::vector<std::string> args, const std::string& dir, const RunOptions& options = {}) {
  const auto given = [&](const char* option) { return std::find(args.begin(), args.end(), option) != args.end(); };
  const bool storage = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg == "--text" || arg.rfind("--storage", 0) == 0;
  });
  if (!args.empty() && args[0] == "pack") {
    if (!storage) args.insert(args.begin() + 1, {"--storage", "lzw"});
    if (!given("--keep-extension")) args.insert(args.begin() + 1, "--replace-extension");
  }
  return run_program(QTD_BIN, args, dir, options);
}

// An ASSERT in a helper returns from the helper alone, so after a failure here the calling test
// goes on with the wrong time. ASSERT also requires the void return type.
void set_mtime(const std::string& path, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A document with the values a default run gives instead of the built-in
// ones: each value fills a zeroed slot.
std::string with_values(std::string document, const std::string& docname, const std::string& date) {
  return with_slot(with_slot(document, DOCNAME_AT, docname), DATE_AT, date);
}

TEST(Qtd, CommandLine) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/a.txt", A_TEXT);
  set_mtime(dir + "/a.txt", SOME_TIME);
  write_file(dir + "/b.txt", "bb");
  write_file(dir + "/-dash.txt", "dash");
  set_mtime(dir + "/-dash.txt", SOME_TIME);
  write_file(dir + "/bad.qtd", "not a document");
  write_file(dir + "/a.qtd", "an older file");
  write_file(dir + "/doc.qtd", lzw_document(A_TEXT));
  const std::string a_document = with_values(lzw_document(A_TEXT), "a", SOME_DATE);
  const std::string bad = "qtd: bad.qtd: malformed: offset 0: file of 14 bytes is shorter than its header\n";
  const std::string full = "qtd: standard output: cannot write: No space left on device\n";

  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    const char* input = "/dev/null";
    const char* output = "";
  } cases[] = {
      {{}, 2, "", "qtd: no command given\nTry 'qtd help'.\n"},
      {{"frob"}, 2, "", "qtd: unknown command 'frob'\nTry 'qtd help'.\n"},
      {{"-x"}, 2, "", "qtd: unknown option '-x'\nTry 'qtd help'.\n"},
      {{"--version"}, 0, "qtd 3.1.0 (libqtd 3.1.0)\n", ""},
      {{"-V"}, 0, "qtd 3.1.0 (libqtd 3.1.0)\n", ""},
      {{"pack", "--d", "x", "a.txt"}, 2, "",
       "qtd: option '--d' is ambiguous: --docname, --date\nTry 'qtd pack --help'.\n"},
      {{"pack", "-o", "x.qtd", "--output=y.qtd", "a.txt"}, 2, "",
       "qtd: option '--output' is given twice\nTry 'qtd pack --help'.\n"},
      {{"pack", "--docname", "a\tb", "a.txt"}, 2, "",
       "qtd: option '--docname': the value holds a control character\nTry 'qtd pack --help'.\n"},
      {{"pack", "-fn", "a.txt"}, 2, "", "qtd: -f and -n contradict each other\nTry 'qtd pack --help'.\n"},
      // No file named: standard input, when it is no terminal, to standard output.
      {{"pack", "--date", "199905051010"}, 0, lzw_document(A_TEXT), "", "a.txt"},
      {{"pack", "-q", "--date=199905051010", "--"}, 0, lzw_document(""), ""},
      {{"check"}, 0, "-: ok\n", "", "doc.qtd"},
      {{"pack", "-x", "a.txt"}, 2, "", "qtd: unknown option '-x'\nTry 'qtd pack --help'.\n"},
      {{"pack", "-qx", "a.txt"}, 2, "", "qtd: unknown option '-x'\nTry 'qtd pack --help'.\n"},
      {{"pack", "--text=1", "a.txt"}, 2, "", "qtd: option '--text=1' takes no value\nTry 'qtd pack --help'.\n"},
      {{"pack", "a.txt", "-o"}, 2, "", "qtd: option '-o' needs a value\nTry 'qtd pack --help'.\n"},
      {{"pack", "-o", "x.qtd", "a.txt", "b.txt"}, 2, "", "qtd: -o takes one FILE only\nTry 'qtd pack --help'.\n"},
      {{"pack", "-c", "a.txt", "b.txt"}, 2, "", "qtd: -c takes one FILE only\nTry 'qtd pack --help'.\n"},
      // "-" as gzip takes it: standard input to standard output.
      {{"pack", "--date", "199905051010", "-"}, 0, lzw_document(A_TEXT), "", "a.txt"},
      {{"pack", "--json", "-"}, 2, "",
       "qtd: --json and the document cannot both go to standard output\nTry 'qtd pack --help'.\n"},
      // The spellings of gzip: -d unpack, -t check, -l list, -c cat.
      {{"-c", "doc.qtd"}, 0, A_TEXT, ""},
      {{"--test", "doc.qtd"}, 0, "doc.qtd: ok\n", ""},
      {{"-t", "bad.qtd"}, 1, bad.substr(5), ""},
      {{"-l", "--json", "missing.qtd"}, 3, R"({"schema":1,"record":"document","file":"missing.qtd","file_size":null,)"
       R"("well_formed":null,"error":{"offset":null,"field":null,"message":"cannot read: No such file or directory"}})"
       "\n{\"schema\":1,\"record\":\"total\",\"documents\":0,\"chunk_count\":0,\"payload_size\":0,\"text_size\":0,"
       "\"compression_ratio\":null}\n",
       "qtd: missing.qtd: cannot read: No such file or directory\n"},
      {{"-d", "-c", "doc.qtd"}, 0, A_TEXT, ""},
      {{"pack", "-j", "0", "a.txt"}, 2, "",
       "qtd: -j: '0' is not a number of jobs from 1 to 1024\nTry 'qtd pack --help'.\n"},
      {{"pack", "--date", "20240301", "a.txt"}, 2, "",
       "qtd: --date: '20240301' is not a date and time YYYYMMDDhhmm\nTry 'qtd pack --help'.\n"},
      {{"pack", "--date", "202302291200", "a.txt"}, 2, "",
       "qtd: --date: '202302291200' is not a date and time YYYYMMDDhhmm\nTry 'qtd pack --help'.\n"},
      {{"pack", "--date", "202403011260", "a.txt"}, 2, "",
       "qtd: --date: '202403011260' is not a date and time YYYYMMDDhhmm\nTry 'qtd pack --help'.\n"},
      {{"pack", "--author", "an author of 21 bytes", "a.txt"}, 2, "",
       "qtd: --author: 'an author of 21 bytes' is longer than 20 bytes\nTry 'qtd pack --help'.\n"},
      // An existing output is refused and left, then replaced with -f.
      {{"pack", "a.txt"}, 1, "", "qtd: a.qtd: exists already; -f overwrites it\n"},
      {{"pack", "-n", "a.txt"}, 0, "", ""},
      {{"pack", "--force", "--quiet", "--keep", "a.txt"}, 0, "", ""},
      {{"pack", "-f", "doc.qtd"}, 1, "", "qtd: doc.qtd: its output doc.qtd is the input itself\n"},
      {{"pack", "-c", "a.txt"}, 0, a_document, ""},
      {{"pack", "a.txt", "-o", "-"}, 0, a_document, ""},
      {{"pack", "--std", "-k", "a.txt"}, 0, a_document, ""},
      {{"pack", "--date", "199905051010", "-o", "-", "-"}, 0, lzw_document(A_TEXT), "", "a.txt"},
      {{"pack", "--", "-dash.txt"}, 0, "", ""},
      {{"pack", "-c", "a.txt"}, 3, "", full, "/dev/null", "/dev/full"},
      {{"pack", "-o", "/dev/full", "a.txt"}, 3, "", "qtd: /dev/full: cannot write: No space left on device\n"},
      {{"pack", "missing.txt"}, 3, "", "qtd: missing.txt: cannot read: No such file or directory\n"},
      {{"cat", "doc.qtd", "doc.qtd"}, 0, A_TEXT + A_TEXT, ""},
      {{"cat", "-"}, 0, A_TEXT, "", "doc.qtd"},
      {{"cat", "-o", "-", "doc.qtd"}, 0, A_TEXT, ""},
      {{"cat", "bad.qtd"}, 1, "", bad},
      {{"cat", "doc.qtd", "missing.qtd", "bad.qtd", "doc.qtd"}, 3, A_TEXT + A_TEXT,
       "qtd: missing.qtd: cannot read: No such file or directory\n" + bad},
      {{"cat", "-o", "out.txt", "doc.qtd", "bad.qtd"}, 1, "",
       bad + "qtd: out.txt: not written, since a document could not be read\n"},
      {{"cat", "-o", "doc.qtd", "doc.qtd"}, 2, "",
       "qtd: doc.qtd: the output is the document doc.qtd itself\nTry 'qtd cat --help'.\n"},
      {{"cat", "doc.qtd"}, 3, "", full, "/dev/null", "/dev/full"},
      {{"check", "doc.qtd", "bad.qtd", "-"}, 1, "doc.qtd: ok\n" + bad.substr(5) + "-: ok\n", "", "doc.qtd"},
      {{"check", "-q", "doc.qtd", "bad.qtd", "missing.qtd"}, 3, "", ""},
      {{"info", "doc.qtd"}, 3, "", full, "/dev/null", "/dev/full"},
      {{"list", "--json", "doc.qtd"}, 3, "", full, "/dev/null", "/dev/full"},
      {{"--version"}, 3, "", full, "/dev/null", "/dev/full"},
      {{"list", "doc.qtd", "a.qtd", "bad.qtd"}, 1,
       "Storage Chunks     Payload        Text  Ratio  DOCNAME               DATE          Document\n"
       "LZW          1          13          10  1.300  DUMMY_DOCNAME         199905051010  doc.qtd\n"
       "LZW          1          13          10  1.300  a                     202311142213  a.qtd\n"
       "total        2          26          20  1.300                                      2 documents\n",
       bad},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.input = c.input;
    options.output = c.output;
    const RunResult run = qtd_run(c.args, dir, options);
    std::string call = "qtd";
    for (const std::string& arg : c.args) call += " " + arg;
    EXPECT_EQ(run.status, c.status) << call;
    EXPECT_TRUE(run.out == c.out) << call << ": got\n" << run.out;
    EXPECT_EQ(run.err, c.err) << call;
  }
  EXPECT_EQ(read_file(dir + "/a.qtd"), a_document);
  EXPECT_EQ(read_file(dir + "/-dash.qtd"), with_values(lzw_document("dash"), "-dash", SOME_DATE));
  EXPECT_EQ(read_file(dir + "/doc.qtd"), lzw_document(A_TEXT));
  EXPECT_FALSE(file_exists(dir + "/x.qtd"));
  EXPECT_FALSE(file_exists(dir + "/out.txt"));
  EXPECT_FALSE(file_exists(dir + "/b.qtd"));
}

// Every command the general help lists (the seven known among them) has
// its own help, the same through `help COMMAND`.
TEST(Qtd, HelpForEveryCommand) {
  const std::string dir = make_scratch_dir();
  const RunResult general = qtd_run({"help"}, dir);
  EXPECT_EQ(general.status, 0);
  EXPECT_EQ(general.out.rfind("Usage: qtd COMMAND [OPTION]... FILE...\n", 0), 0u);
  std::vector<std::string> listed;
  std::istringstream lines(general.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  help ", 0) == 0) break;
    if (line.size() > 2 && line.rfind("  ", 0) == 0 && line[2] != ' ')
      listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  for (const char* known : {"pack", "unpack", "cat", "info", "check", "list", "set"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), known), listed.end()) << known << "\n" << general.out;
  for (const std::string& command : listed) {
    const RunResult help = qtd_run({command, "--help"}, dir);
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.out.rfind("Usage: qtd " + command + " ", 0), 0u) << help.out;
    EXPECT_EQ(qtd_run({"help", command}, dir).out, help.out) << command;
  }
  // Run from a build tree, no prefix: no installed place is named (the
  // docs test runs an installed qtd and finds them under its prefix).
  EXPECT_EQ(general.out.find("qtd-viewer.html"), std::string::npos) << general.out;
  EXPECT_EQ(qtd_run({"--help"}, dir).out, general.out);
  EXPECT_EQ(qtd_run({"help", "frob"}, dir).status, 2);
  RunOptions full;
  full.output = "/dev/full";
  EXPECT_EQ(qtd_run({"help"}, dir, full).status, 3);
}

// With the values qtdpack writes, qtd pack writes qtdpack's bytes, which
// are the documents worked out by hand.
TEST(Qtd, BuiltInValuesGiveTheBytesOfQtdpack) {
  const std::vector<std::string> texts = {
      "",
      A_TEXT,
      random_bytes(300000, 21),      // LZW: five chunks
      random_bytes(2 * 65535, 22),   // TEXT: two full chunks and an empty one
      random_bytes(3 * 65535 + 7, 23, 40),
  };
  for (const std::string& text : texts) {
    const std::string dir = make_scratch_dir();
    write_file(dir + "/in.txt", text);
    for (const bool lzw : {true, false}) {
      const std::string payload = lzw ? pack_codes(reference_codes(text)) : text;
      const std::string expected = expected_document(payload, size_slot(std::to_string(text.size())), lzw);
      ASSERT_EQ(run_program(QTDPACK_BIN, {lzw ? "C" : "CT", "in.txt", "old.qtd"}, dir).status, 0);
      EXPECT_TRUE(read_file(dir + "/old.qtd") == expected) << text.size();
      std::vector<std::string> args = plus({"pack", "-f", "-o", "new.qtd"}, BUILT_IN);
      if (!lzw) args.push_back("--text");
      args.push_back("in.txt");
      const RunResult run = qtd_run(args, dir);
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(read_file(dir + "/new.qtd") == expected) << text.size() << (lzw ? " LZW" : " TEXT");
      // qtdpack's "Data Too Large" line: two full chunks or more.
      const size_t full_chunks = payload.size() / 65535;
      const std::string warning = "qtd: in.txt: warning: the payload of " + std::to_string(payload.size()) +
                                  " bytes takes " + std::to_string(full_chunks + 1) +
                                  " chunks of at most 65535 bytes; a viewer that reads one chunk shows only "
                                  "the first\n";
      EXPECT_EQ(run.err, full_chunks >= 2 ? warning : "") << text.size();
    }
  }
}

// A batch stopped halfway is run again with -n: the documents written
// stay as they are, the rest are made, and nothing is said.
TEST(Qtd, NoClobberResumesABatch) {
  const std::string dir = make_scratch_dir();
  for (const char* name : {"a", "b", "c"}) {
    write_file(dir + "/" + name + ".txt", A_TEXT);
    set_mtime(dir + "/" + name + ".txt", SOME_TIME);
  }
  write_file(dir + "/b.qtd", "written before the stop");
  const std::vector<std::string> batch = {"pack", "-n", "a.txt", "b.txt", "c.txt"};
  for (int run = 0; run < 2; ++run) {
    const RunResult resumed = qtd_run(batch, dir);
    EXPECT_EQ(resumed.status, 0);
    EXPECT_EQ(resumed.err, "");
    EXPECT_EQ(read_file(dir + "/b.qtd"), "written before the stop");
    EXPECT_EQ(read_file(dir + "/a.qtd"), with_values(lzw_document(A_TEXT), "a", SOME_DATE));
    EXPECT_EQ(read_file(dir + "/c.qtd"), with_values(lzw_document(A_TEXT), "c", SOME_DATE));
  }
  const RunResult again = qtd_run({"pack", "a.txt", "b.txt"}, dir);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "qtd: a.qtd: exists already; -f overwrites it\nqtd: b.qtd: exists already; -f overwrites it\n");
}

// A batch sums its chunk warnings up in one line; --no-warnings silences
// them and nothing else.
TEST(Qtd, ChunkWarnings) {
  const std::string dir = make_scratch_dir();
  // Stored as they are: 140000 bytes take three chunks, 10 bytes one; a
  // document is 410 bytes, 6 more for each chunk after the first, and its
  // payload.
  write_file(dir + "/long1.txt", random_bytes(140000, 8));
  write_file(dir + "/short.txt", A_TEXT);
  write_file(dir + "/long2.txt", random_bytes(140000, 9));
  const std::string end = "a viewer that reads one chunk shows only the first";
  const std::string one =
      "qtd: long1.txt: warning: the payload of 140000 bytes takes 3 chunks of at most 65535 bytes; " + end + "\n";
  const std::string batch =
      "qtd: warning: 2 documents take several chunks of at most 65535 bytes; " + end + " of each";
  const std::string long_line =
      ": text 140000 bytes, payload 140000 bytes (TEXT, ratio 1.000), document 140422 bytes\n";
  const std::string short_line =
      "qtd: short.txt -> short.qtd: text 10 bytes, payload 10 bytes (TEXT, ratio 1.000), document 420 bytes\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"long1.txt"}, one},
      {{"--no-warnings", "long1.txt"}, ""},
      {{"long1.txt", "short.txt", "long2.txt"}, batch + "; -v names them\n"},
      {{"-q", "long1.txt", "short.txt", "long2.txt"}, ""},
      {{"--no-warnings", "-v", "short.txt"}, short_line},
      {{"-j", "3", "-v", "long2.txt", "short.txt", "long1.txt"},
       "qtd: long2.txt -> long2.qtd" + long_line + short_line + "qtd: long1.txt -> long1.qtd" + long_line + batch +
           ": long2.txt, long1.txt\n"},
  };
  for (const auto& c : cases) {
    const RunResult run = qtd_run(plus({"pack", "-f", "--text"}, c.args), dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err) << c.args.back();
  }
}

TEST(Qtd, ValuesAndTheirDefaults) {
  const std::string dir = make_scratch_dir();
  // 22 bytes of two-byte characters, and 19 ASCII bytes before one: each
  // is cut where a whole character ends.
  const std::string e = "\xC3\xA9";
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += e;
  const std::string nineteen = "nineteen-characters";
  const struct {
    std::string file;
    std::string docname;
  } names[] = {
      {eleven + ".txt", eleven.substr(0, 20)},
      {nineteen + e + ".txt", nineteen},
      {"archive.tar.gz", "archive.tar"},
      {".hidden", ".hidden"},
  };
  for (const auto& n : names) {
    write_file(dir + "/" + n.file, A_TEXT);
    set_mtime(dir + "/" + n.file, SOME_TIME);
    const RunResult run = qtd_run({"pack", "-c", n.file}, dir);
    EXPECT_EQ(run.status, 0) << n.file << ": " << run.err;
    EXPECT_TRUE(run.out == with_values(lzw_document(A_TEXT), n.docname, SOME_DATE)) << n.file;
  }
  EXPECT_EQ(qtd_run({"pack", "archive.tar.gz", ".hidden"}, dir).status, 0);
  EXPECT_TRUE(file_exists(dir + "/archive.tar.qtd"));
  EXPECT_TRUE(file_exists(dir + "/.hidden.qtd"));

  // Values given on the command line, up to the full 20 bytes, and a leap day.
  const RunResult run = qtd_run(
                                    {"pack", "-c", "--docname", "Field notes", "--author", "twenty bytes exactly",
                                     "--publisher", "P", "--date", "202402291200", ".hidden"},
                                    dir);
  EXPECT_EQ(run.status, 0) << run.err;
  std::string expected = with_values(lzw_document(A_TEXT), "Field notes", "202402291200");
  expected.replace(AUTHOR_AT, 21, padded("twenty bytes exactly", 21));
  expected.replace(PUBLISHER_AT, 21, padded("P", 21));
  EXPECT_TRUE(run.out == expected);
}

TEST(Qtd, SourceDateEpochMakesRunsReproducible) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/in.txt", random_bytes(100000, 5, 20));
  RunOptions options;
  options.env = {"SOURCE_DATE_EPOCH=1700000000"};
  set_mtime(dir + "/in.txt", 1);
  ASSERT_EQ(qtd_run({"pack", "in.txt"}, dir, options).status, 0);
  const std::string first = read_file(dir + "/in.qtd");
  set_mtime(dir + "/in.txt", 2000000000);
  ASSERT_EQ(qtd_run({"pack", "-f", "in.txt"}, dir, options).status, 0);
  EXPECT_TRUE(read_file(dir + "/in.qtd") == first);
  EXPECT_EQ(first.substr(DATE_AT, 21), padded(SOME_DATE, 21));
  // Standard input too; --date still wins.
  options.input = "in.txt";
  EXPECT_EQ(qtd_run({"pack", "-c", "-"}, dir, options).out.substr(DATE_AT, 12), SOME_DATE);
  EXPECT_EQ(qtd_run({"pack", "-c", "--date", "200001010000", "-"}, dir, options).out.substr(DATE_AT, 12),
            "200001010000");
  for (const char* bad : {"SOURCE_DATE_EPOCH=yesterday", "SOURCE_DATE_EPOCH=-5", "SOURCE_DATE_EPOCH=253402300800"}) {
    options.env = {bad};
    const RunResult run = qtd_run({"pack", "-f", "in.txt"}, dir, options);
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_NE(run.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << run.err;
  }
}

TEST(Qtd, PipeRoundTrip) {
  const std::string dir = make_scratch_dir();
  const std::string text = random_bytes(200000, 31, 50);
  write_file(dir + "/x", text);
  // pipefail makes the pipeline fail when any of its programs does; otherwise only the status of
  // the last one, qtd cat, would count and a failed pack could pass unnoticed.
  const RunResult run = run_program("/bin/bash",
                                    {"-c", "set -o pipefail; cat x | '" QTD_BIN "' pack - -o - | '" QTD_BIN "' cat -"},
                                    dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == text);
  // Only the input may be there: neither command has a named output, and no temporary file may
  // stay behind.
  EXPECT_EQ(list_dir(dir).size(), 1u);
}

TEST(Qtd, ParallelBatchInOneDirectory) {
  const std::string dir = make_scratch_dir();
  std::vector<std::string> files;
  std::vector<std::string> documents;
  std::string all_texts;
  for (uint32_t i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "t%03u.txt", i);
    // Mostly small texts; every 40th one fills several chunks.
    const size_t size = i % 40 == 7 ? 200000 : (i * 997) % 5000;
    const std::string text = random_bytes(size, i, 2 + static_cast<int>(i % 60));
    write_file(dir + "/" + name, text);
    files.push_back(name);
    documents.push_back(std::string(name, 4) + ".qtd");
    all_texts += text;
  }
  const RunResult run = qtd_run(plus({"pack", "-v", "-j", "8"}, files), dir);
  EXPECT_EQ(run.status, 0) << run.err;
  // One -v line per file, in input order, whichever worker finished first
  // (the large ones also get their warning).
  std::vector<std::string> verbose;
  for (size_t at = 0, end; (end = run.err.find('\n', at)) != std::string::npos; at = end + 1)
    if (run.err.find(": warning: ", at) > end) verbose.push_back(run.err.substr(at, end - at));
  ASSERT_EQ(verbose.size(), files.size()) << run.err;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string head = "qtd: " + files[i] + " -> " + documents[i] + ": text ";
    EXPECT_EQ(verbose[i].rfind(head, 0), 0u) << verbose[i];
  }
  EXPECT_EQ(list_dir(dir).size(), 400u);
  const RunResult check = qtd_run(plus({"check"}, documents), dir);
  EXPECT_EQ(check.status, 0);
  std::string oks;
  for (const std::string& document : documents) oks += document + ": ok\n";
  EXPECT_EQ(check.out, oks);
  const RunResult cat = qtd_run(plus({"cat"}, documents), dir);
  EXPECT_EQ(cat.status, 0);
  EXPECT_TRUE(cat.out == all_texts);
}

// Parses the JSON Lines `json` with python3's json module and gives
// EXPRESSION of the list of records `d` back as compact JSON, so that the
// JSON is checked by a reader other than our own.
std::string json_query(const std::string& dir, const std::string& json, const std::string& expression) {
  write_file(dir + "/query.json", json);
  const RunResult run = run_program(
      PYTHON3_BIN,
      {"-c", "import json, sys\nd = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]\n"
             "print(json.dumps(" + expression + ", separators=(',', ':'), ensure_ascii=False))",
       "query.json"},
      dir);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// Checks the JSON Lines `json` against the schema with the script that
// holds it as man qtd describes it; returns the script's verdict.
std::string json_verdict(const std::string& dir, const std::string& json) {
  write_file(dir + "/records.json", json);
  RunOptions options;
  options.input = dir + "/records.json";
  const RunResult run =
      run_program(PYTHON3_BIN, {QTDPACK_SOURCE_DIR "/tests/cli/json_schema.py"}, dir, options);
  return run.out;
}

TEST(Qtd, JsonRecords) {
  const std::string dir = make_scratch_dir();
  const std::string odd = "we\"ird\\ name\n\x01.qtd";
  // Not UTF-8: U+FFFD for the byte, and the exact bytes in hexadecimal.
  const std::string latin1 = "caf\xE9.qtd";
  write_file(dir + "/" + latin1, lzw_document(A_TEXT));
  write_file(dir + "/" + odd, with_values(lzw_document(A_TEXT), "a \"quoted\" name", SOME_DATE));
  const std::string long_text = random_bytes(140000, 3);
  write_file(dir + "/long.qtd", text_document(long_text));
  write_file(dir + "/bad.qtd", "not a document");
  // Cut in AUTHOR's content: offset 295 lies in its FieldData.
  write_file(dir + "/cut.qtd", lzw_document(A_TEXT).substr(0, 300));
  ASSERT_EQ(run_program(QTDPACK_BIN, {"demo", "a", "b"}, dir).status, 0);

  // One document: its record on one line, members in this order.
  std::string fields;
  const char* names[] = {"VERSION", "MODE", "DOCNAME", "AUTHOR", "PUBLISHER", "DATE", "SIZEUNPACK", "CONTENT"};
  for (int id = 0; id < 8; ++id)
    fields += std::string(id == 0 ? "" : ",") + "{\"id\":" + std::to_string(id) + ",\"name\":\"" + names[id] +
              "\",\"type\":2}";
  const std::string record =
      "{\"schema\":1,\"record\":\"document\",\"file\":\"we\\\"ird\\\\ name\\n\\u0001.qtd\",\"file_size\":423,"
      "\"well_formed\":true,\"kind\":\"converted\",\"table_name\":\"QUINTAR_DOCUMENT\",\"fields\":[" +
      fields +
      "],\"secondary_key\":255,\"storage\":\"LZW\",\"chunk_count\":1,\"chunks\":[13],\"payload_size\":13,"
      "\"text_size\":10,\"compression_ratio\":1.3,\"metadata\":{\"version\":\"0.1 ALPHA\",\"mode\":\"LZW\","
      "\"docname\":\"a \\\"quoted\\\" name\",\"author\":\"DUMMY_AUTHOR\",\"publisher\":\"DUMMY_PUBLISHER\","
      "\"date\":\"202311142213\",\"sizeunpack\":10},\"date_iso8601\":\"2023-11-14T22:13:00Z\"}\n";
  for (const char* command : {"info", "list", "check"}) {
    const RunResult one = qtd_run({command, "--json", odd}, dir);
    EXPECT_EQ(one.status, 0);
    // list adds its totals.
    EXPECT_EQ(one.out.substr(0, record.size()), record) << command;
  }
  EXPECT_EQ(json_query(dir, record, "d[0]['file']"), "\"we\\\"ird\\\\ name\\n\\u0001.qtd\"\n");

  const RunResult replaced = qtd_run({"info", "--json", latin1}, dir);
  EXPECT_EQ(replaced.status, 0);
  EXPECT_EQ(json_query(dir, replaced.out, "[d[0]['file'], d[0]['file_hex']]"),
            "[\"caf\xEF\xBF\xBD.qtd\",\"636166e92e717464\"]\n");

  // Several documents: a record each, faults included, in order; the same
  // shape as for one.
  const RunResult many =
      qtd_run({"info", "--json", "long.qtd", "DUMMY.QTD", "bad.qtd", "cut.qtd", "missing.qtd"}, dir);
  EXPECT_EQ(many.status, 3);
  EXPECT_EQ(json_query(dir, many.out, "[len(d), d[0]['storage'], d[0]['chunks'], d[0]['compression_ratio']]"),
            "[5,\"TEXT\",[65535,65535,8930],1.0]\n");
  EXPECT_EQ(json_query(dir, many.out, "[d[1]['kind'], d[1]['field'], d[2], d[4]]"),
            "[\"demonstration\",{\"id\":0,\"type\":0,\"length\":4},"
            "{\"schema\":1,\"record\":\"document\",\"file\":\"bad.qtd\",\"file_size\":14,\"well_formed\":false,"
            "\"error\":{\"offset\":0,\"field\":null,"
            "\"message\":\"malformed: offset 0: file of 14 bytes is shorter than its header\"}},"
            "{\"schema\":1,\"record\":\"document\",\"file\":\"missing.qtd\",\"file_size\":null,\"well_formed\":null,"
            "\"error\":{\"offset\":null,\"field\":null,\"message\":\"cannot read: No such file or directory\"}}]\n");
  EXPECT_EQ(json_query(dir, many.out, "[d[3]['error']['offset'], d[3]['error']['field']]"),
            "[295,\"Record[0] FieldData[3] (AUTHOR)\"]\n");

  const RunResult list = qtd_run({"list", "--json", "long.qtd", odd}, dir);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(json_query(dir, list.out, "d[2]"),
            "{\"schema\":1,\"record\":\"total\",\"documents\":2,\"chunk_count\":4,\"payload_size\":140013,"
            "\"text_size\":140010,\"compression_ratio\":1.0}\n");

  // pack --json: a record per input, in order, whatever became of it.
  write_file(dir + "/a.txt", A_TEXT);
  write_file(dir + "/exists.txt", "x");
  write_file(dir + "/exists.qtd", "an older file");
  const RunResult pack = qtd_run({"pack", "--json", "-n", "a.txt", "exists.txt", "missing.txt"}, dir);
  EXPECT_EQ(pack.status, 3);
  // The digests: of "alpha text", and of the document as the file holds it.
  const RunResult document_digest = run_program(
      PYTHON3_BIN, {"-c", "import hashlib, sys; print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())", "a.qtd"},
      dir);
  ASSERT_EQ(document_digest.out.size(), 65u);
  EXPECT_EQ(pack.out,
            "{\"schema\":1,\"record\":\"pack\",\"input\":\"a.txt\",\"input_size\":10,\"output\":\"a.qtd\","
            "\"status\":\"packed\",\"file_size\":423,\"storage\":\"LZW\",\"chunk_count\":1,\"payload_size\":13,"
            "\"text_size\":10,\"compression_ratio\":1.3,"
            "\"text_sha256\":\"89a17ed624e1586515338bb4f8481788424c93f9836d1e1e382aeb7da5334b0f\","
            "\"document_sha256\":\"" + document_digest.out.substr(0, 64) + "\"}\n"
            "{\"schema\":1,\"record\":\"pack\",\"input\":\"exists.txt\",\"input_size\":null,\"output\":\"exists.qtd\","
            "\"status\":\"skipped\",\"existing\":{\"type\":\"file\",\"size\":13,\"well_formed\":false}}\n"
            "{\"schema\":1,\"record\":\"pack\",\"input\":\"missing.txt\",\"input_size\":null,"
            "\"output\":\"missing.qtd\",\"status\":\"failed\",\"error\":{\"offset\":null,\"field\":null,"
            "\"message\":\"cannot read: No such file or directory\"}}\n");
  EXPECT_EQ(qtd_run({"pack", "--json", "-c", "a.txt"}, dir).err,
            "qtd: --json and the document cannot both go to standard output\nTry 'qtd pack --help'.\n");

  // Every record of every command, of one file and of many, in the schema.
  const std::vector<std::string> all = {"long.qtd", odd, latin1, "DUMMY.QTD", "bad.qtd", "cut.qtd", "missing.qtd"};
  for (const char* command : {"info", "list", "check"}) {
    EXPECT_EQ(json_verdict(dir, qtd_run({command, "--json", "long.qtd"}, dir).out),
              std::string(command) == "list" ? "2 records\n" : "1 records\n")
        << command;
    EXPECT_EQ(json_verdict(dir, qtd_run(plus({command, "--json"}, all), dir).out),
              std::string(command) == "list" ? "8 records\n" : "7 records\n")
        << command;
  }
  EXPECT_EQ(json_verdict(dir, pack.out), "3 records\n");
  EXPECT_EQ(json_verdict(dir, qtd_run({"pack", "--json", "-o", "b.qtd", "a.txt"}, dir).out),
            "1 records\n");

  // The checker itself refuses records that break the schema.
  const std::string good = qtd_run({"info", "--json", "long.qtd"}, dir).out;
  const auto broken = [&good](const std::string& from, const std::string& to) {
    std::string record = good;
    const size_t at = record.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? record : record.replace(at, from.size(), to);
  };
  EXPECT_EQ(json_verdict(dir, broken("\"schema\":1,", "\"schema\":2,")).rfind("line 1: schema 2: ", 0), 0u);
  EXPECT_EQ(json_verdict(dir, broken("\"well_formed\":true,", "")).rfind("line 1: no 'well_formed': ", 0), 0u);
}

TEST(Qtd, InfoIsTheSummaryOfQtdcat) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/doc.qtd", lzw_document(A_TEXT));
  write_file(dir + "/bad.qtd", "not a document");
  // The summary of the 10-byte text's document, written out by hand.
  const std::string expected =
      "document: doc.qtd\n"
      "well formed: yes\n"
      "kind: converted document\n"
      "table name: QUINTAR_DOCUMENT\n"
      "field descriptors: 8\n"
      "  id   0  VERSION              type 2\n"
      "  id   1  MODE                 type 2\n"
      "  id   2  DOCNAME              type 2\n"
      "  id   3  AUTHOR               type 2\n"
      "  id   4  PUBLISHER            type 2\n"
      "  id   5  DATE                 type 2\n"
      "  id   6  SIZEUNPACK           type 2\n"
      "  id   7  CONTENT              type 2\n"
      "secondary key field: 0xFF\n"
      "metadata:\n"
      "  VERSION     0.1 ALPHA\n"
      "  MODE        LZW\n"
      "  DOCNAME     DUMMY_DOCNAME\n"
      "  AUTHOR      DUMMY_AUTHOR\n"
      "  PUBLISHER   DUMMY_PUBLISHER\n"
      "  DATE        199905051010\n"
      "  SIZEUNPACK  10\n"
      "payload chunks: 1 (13 bytes)\n"
      "payload size: 13 bytes\n"
      "text size: 10 bytes\n"
      "compression ratio: 1.300 (payload / text)\n";
  const RunResult summary = run_program(QTDCAT_BIN, {"-i", "doc.qtd"}, dir);
  ASSERT_EQ(summary.status, 0);
  EXPECT_EQ(summary.out, expected);
  const RunResult info = qtd_run({"info", "doc.qtd", "bad.qtd", "doc.qtd"}, dir);
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.out, expected + "\ndocument: bad.qtd\nwell formed: no\n\n" + expected);
}

// Control bytes of a name or a value reach the console escaped; the text
// itself is written as it is.
TEST(Qtd, ControlBytesAreEscapedOnTheConsole) {
  const std::string dir = make_scratch_dir();
  const std::string name = "a\nb.qtd";
  std::string document = with_values(lzw_document(A_TEXT), "\x1B]0;t\x07x\x7F", SOME_DATE);
  document.replace(AUTHOR_AT, 21, padded("\xC2\x9B" "2J caf\xC3\xA9", 21));  // U+009B, then an ordinary é
  write_file(dir + "/" + name, document);
  const std::string docname = "\\x1B]0;t\\x07x\\x7F";
  const std::string author = "\\xC2\\x9B2J caf\xC3\xA9";
  const std::string shown_name = "a\\x0Ab.qtd";

  for (const auto& [program, args] : {std::pair<std::string, std::vector<std::string>>{QTD_BIN, {"info", name}},
                                      {QTDCAT_BIN, {"-i", name}}}) {
    const RunResult run = run_program(program, args, dir);
    EXPECT_EQ(run.status, 0) << program;
    EXPECT_NE(run.out.find("document: " + shown_name + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  DOCNAME     " + docname + "\n  AUTHOR      " + author + "\n"), std::string::npos)
        << run.out;
  }
  const RunResult list = qtd_run({"list", name}, dir);
  EXPECT_EQ(list.status, 0);
  // The escaped DOCNAME, 17 bytes, padded to its column of 20.
  EXPECT_NE(list.out.find("  1.300  " + docname + "   " + "  " + SOME_DATE + "  " + shown_name + "\n"),
            std::string::npos)
      << list.out;
  const RunResult cat = qtd_run({"cat", name}, dir);
  EXPECT_EQ(cat.out, A_TEXT);

  // A fault that quotes the document's bytes: MODE (at offset 247) holds an ESC.
  document = lzw_document(A_TEXT);
  document.replace(DOCNAME_AT - 27, 21, padded("L\x1B[", 21));
  write_file(dir + "/mode.qtd", document);
  const std::string fault = "mode.qtd: malformed: offset 247: MODE: \"L\\x1B[\" is not a storage mode\n";
  EXPECT_EQ(qtd_run({"check", "mode.qtd"}, dir).out, fault);
  EXPECT_EQ(qtd_run({"cat", "mode.qtd"}, dir).err, "qtd: " + fault);
  EXPECT_EQ(run_program(QTDCAT_BIN, {"mode.qtd"}, dir).err, "qtdcat: " + fault);
}

// A DOCNAME taken from a file name holds no control byte: each becomes '_',
// so that qtd set takes the same value back; 0x9B, which a value may hold,
// stays and reaches the console escaped, as do the name's own bytes.
TEST(Qtd, ADocnameFromAFileNameIsOneQtdSetTakes) {
  const std::string dir = make_scratch_dir();
  const std::string name = "a\x1B[2J\n\x9B" "b";
  write_file(dir + "/" + name + ".txt", A_TEXT);
  set_mtime(dir + "/" + name + ".txt", SOME_TIME);
  const std::string docname = "a_[2J_\x9B" "b";
  const std::string document = with_values(lzw_document(A_TEXT), docname, SOME_DATE);
  const std::vector<std::string> values = {"--author", "DUMMY_AUTHOR", "--publisher", "DUMMY_PUBLISHER"};
  const RunResult pack = qtd_run(plus({"pack", name + ".txt"}, values), dir);
  ASSERT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(read_file(dir + "/" + name + ".qtd"), document);

  const RunResult set = qtd_run({"set", "--docname", docname, name + ".qtd"}, dir);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(read_file(dir + "/" + name + ".qtd"), document);

  const RunResult info = qtd_run({"info", name + ".qtd"}, dir);
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("document: a\\x1B[2J\\x0A\\x9Bb.qtd\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("  DOCNAME     a_[2J_\\x9Bb\n"), std::string::npos) << info.out;
}

// So do those of the file names in the messages of pack, unpack, set and
// of the walk over the names given.
TEST(Qtd, ControlBytesOfNamesAreEscapedInMessages) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/n\x1B[2Jame.txt", "abc");
  write_file(dir + "/bad\a.qtd", "junk");
  ASSERT_EQ(mkdir((dir + "/d\ar").c_str(), 0755), 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      // "abc": four codes of 9 bits, a stream of 5 bytes, a document of 415.
      {{"pack", "-v", "n\x1B[2Jame.txt"},
       0,
       "qtd: n\\x1B[2Jame.txt -> n\\x1B[2Jame.qtd: text 3 bytes, payload 5 bytes (LZW, ratio 1.667), "
       "document 415 bytes\n"},
      {{"pack", "n\x1B[2Jame.txt", "gone\n.txt"},
       3,
       "qtd: n\\x1B[2Jame.qtd: exists already; -f overwrites it\n"
       "qtd: gone\\x0A.txt: cannot read: No such file or directory\n"},
      {{"unpack", "--replace-extension", "n\x1B[2Jame.qtd", "bad\a.qtd"},
       1,
       "qtd: n\\x1B[2Jame.txt: exists already; -f overwrites it\n"
       "qtd: bad\\x07.qtd: malformed: offset 0: file of 4 bytes is shorter than its header\n"},
      {{"set", "--author", "X", "bad\a.qtd"},
       1,
       "qtd: bad\\x07.qtd: malformed: offset 0: file of 4 bytes is shorter than its header\n"},
      {{"check", "d\ar"}, 3, "qtd: d\\x07r: is a directory; -r takes the files under it\n"},
  };
  for (const auto& c : cases) {
    const RunResult run = qtd_run(c.args, dir);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
  }
}

// Memory that runs out, in a worker or while reading, is a message and
// status 1, never an abort.
TEST(Qtd, OutOfMemory) {
  if (!ADDRESS_LIMITS_WORK) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  const std::string dir = make_scratch_dir();
  write_file(dir + "/big.txt", random_bytes(11000000, 4));
  ASSERT_EQ(qtd_run({"pack", "-q", "-o", "big.qtd", "big.txt"}, dir).status, 0);
  RunOptions small;
  small.address_space = 40 << 20;  // the program, not a 15 MB stream and document besides
  // Standard output takes the document whole, built in memory.
  const RunResult pack = qtd_run({"pack", "-j", "2", "-c", "big.txt"}, dir, small);
  EXPECT_EQ(pack.status, 1);
  EXPECT_EQ(pack.err, "qtd: big.txt: out of memory\n");
  EXPECT_EQ(pack.out, "");
  // A file is written as its payload settles, in the same memory: the
  // document qtdpack C makes.
  ASSERT_EQ(run_program(QTDPACK_BIN, {"C", "big.txt", "reference.qtd"}, dir).status, 0);
  const std::vector<std::string> args = plus(plus({"pack", "-q", "-o", "again.qtd"}, BUILT_IN), {"big.txt"});
  const RunResult to_file = qtd_run(args, dir, small);
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_TRUE(read_file(dir + "/again.qtd") == read_file(dir + "/reference.qtd"));
  small.address_space = 16 << 20;  // the program, but not the 15 MB document besides
  // A file's text is decoded as the file is read, never held whole; from a
  // pipe the document is read whole first.
  const RunResult unpack = qtd_run({"unpack", "big.qtd"}, dir, small);
  EXPECT_EQ(unpack.status, 0) << unpack.err;
  EXPECT_TRUE(read_file(dir + "/big") == read_file(dir + "/big.txt"));
  const RunResult cat = run_program("/bin/sh", {"-c", "cat big.qtd | exec \"$0\" cat", QTD_BIN}, dir, small);
  EXPECT_EQ(cat.status, 1);
  EXPECT_EQ(cat.err.rfind("qtd: -: ", 0), 0u) << cat.err;
  EXPECT_NE(cat.err.find("memory"), std::string::npos) << cat.err;
  EXPECT_EQ(cat.out, "");
}

// qtd pack of one file with more and more memory (the library then reads
// and writes on threads of its own where the CPUs allow): at every limit
// the document is made or "out of memory" said with status 1, no file
// left, and once a limit is enough every larger one is too.
TEST(Qtd, MemoryThatRunsOutIsAMessage) {
  if (!ADDRESS_LIMITS_WORK) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  const std::string dir = make_scratch_dir();
  const std::string text = random_bytes(3000000, 82, 30);
  write_file(dir + "/in.txt", text);
  const std::string expected =
      expected_document(pack_codes(reference_codes(text)), size_slot(std::to_string(text.size())), true);
  bool failed = false;
  bool passed = false;
  for (uint64_t limit = 8 << 20; limit <= 72 << 20; limit += 2 << 20) {
    RunOptions options;
    options.address_space = limit;
    std::remove((dir + "/out.qtd").c_str());
    const std::vector<std::string> args = plus(plus({"pack", "-q", "-o", "out.qtd"}, BUILT_IN), {"in.txt"});
    const RunResult run = qtd_run(args, dir, options);
    const std::string at = std::to_string(limit >> 10) + " KiB";
    if (run.status == 0) {
      passed = true;
      EXPECT_TRUE(read_file(dir + "/out.qtd") == expected) << at;
    } else {
      failed = true;
      EXPECT_FALSE(passed) << at << " fails where a smaller limit was enough";
      EXPECT_EQ(run.status, 1) << at << ": " << run.err;
      EXPECT_NE(run.err.find("out of memory"), std::string::npos) << at << ": " << run.err;
    }
    const std::vector<std::string> left = run.status == 0 ? std::vector<std::string>{"in.txt", "out.qtd"}
                                                          : std::vector<std::string>{"in.txt"};
    std::vector<std::string> names = list_dir(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, left) << at;
  }
  EXPECT_TRUE(failed && passed);  // the limits reach from too little to enough
}

// A payload no document can hold is refused before anything is written,
// for an input that never ends too.
TEST(Qtd, TooLargeForAnyDocument) {
  const std::string dir = make_scratch_dir();
  const std::string limit = "16252679";  // 248 * 65535 - 1
  write_file(dir + "/big.txt", "");
  ASSERT_EQ(truncate((dir + "/big.txt").c_str(), 16252680), 0);
  write_file(dir + "/fits.txt", "");
  ASSERT_EQ(truncate((dir + "/fits.txt").c_str(), 16252679), 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"pack", "--text", "big.txt"}, 1,
       "qtd: big.txt: too large for a document: its payload would pass " + limit + " bytes\n"},
      {{"pack", "-o", "random.qtd", "/dev/urandom"}, 1,
       "qtd: /dev/urandom: too large for a document: its payload would pass " + limit + " bytes\n"},
      {{"pack", "-q", "--text", "fits.txt"}, 0, ""},
  };
  for (const auto& c : cases) {
    const RunResult run = qtd_run(c.args, dir);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(file_exists(dir + "/big.qtd"));
  EXPECT_FALSE(file_exists(dir + "/random.qtd"));
  EXPECT_EQ(read_file(dir + "/fits.qtd").size(), 410u + 6 * 247 + 16252679);
}


// list reads each document's head and chunk heads and decodes nothing: a
// damaged LZW payload gets its row (check finds the damage), while a fault
// of the layout, or a TEXT payload whose length is not SIZEUNPACK, is
// reported as check reports it and gets none.
TEST(Qtd, ListReadsTheLayoutAndCheckDecodes) {
  const std::string dir = make_scratch_dir();
  const std::string sound = lzw_document(A_TEXT);  // 423 bytes: a chunk of 13 at 409
  std::string payload = sound, head = sound, chunk_id = sound, chunk_len = sound;
  // Every payload byte 0xFF: the first code, 511, starts no stream.
  payload.replace(409, 13, std::string(13, '\xFF'));
  head[208] = 0;      // SecondarKeyField
  chunk_id[403] = 8;  // CONTENT's id
  chunk_len[405] = 14;  // a len that takes the closing zero byte
  write_file(dir + "/doc.qtd", sound);
  write_file(dir + "/payload.qtd", payload);
  write_file(dir + "/head.qtd", head);
  write_file(dir + "/id.qtd", chunk_id);
  write_file(dir + "/len.qtd", chunk_len);
  write_file(dir + "/size.qtd", expected_document("golf", size_slot("5"), false));
  const std::vector<std::string> faults = {
      "head.qtd: malformed: offset 208: SecondarKeyField: 0x00, expected 0xFF\n",
      "id.qtd: malformed: offset 403: Record[0] FieldData[7] (CONTENT) id: 8, expected 7\n",
      "len.qtd: malformed: offset 423: trailing zero byte: missing\n",
      "size.qtd: malformed: SIZEUNPACK: 5, but the text holds 4 bytes\n"};
  std::string layout_faults, checked;
  for (const std::string& fault : faults) {
    layout_faults += "qtd: " + fault;
    checked += fault;
  }
  const std::vector<std::string> all = {"doc.qtd", "payload.qtd", "head.qtd", "id.qtd", "len.qtd", "size.qtd"};

  RunResult run = qtd_run(plus({"list"}, all), dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "Storage Chunks     Payload        Text  Ratio  DOCNAME               DATE          Document\n"
            "LZW          1          13          10  1.300  DUMMY_DOCNAME         199905051010  doc.qtd\n"
            "LZW          1          13          10  1.300  DUMMY_DOCNAME         199905051010  payload.qtd\n"
            "total        2          26          20  1.300                                      2 documents\n");
  EXPECT_EQ(run.err, layout_faults);
  // From standard input too, read whole.
  RunOptions from_pipe;
  from_pipe.input = "payload.qtd";
  EXPECT_EQ(qtd_run({"list", "-"}, dir, from_pipe).status, 0);
  from_pipe.input = "id.qtd";
  EXPECT_EQ(qtd_run({"list", "-"}, dir, from_pipe).err,
            "qtd: -: malformed: offset 403: Record[0] FieldData[7] (CONTENT) id: 8, expected 7\n");

  // Its record: a sound layout, of the file's size.
  run = qtd_run({"list", "--json", "payload.qtd"}, dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind(R"({"schema":1,"record":"document","file":"payload.qtd","file_size":423,"well_formed":true,)", 0),
            0u)
      << run.out;

  run = qtd_run(plus({"check"}, all), dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "doc.qtd: ok\npayload.qtd: malformed: offset 409: CONTENT: LZW stream holds an impossible code\n" + checked);
}
}  // namespace
