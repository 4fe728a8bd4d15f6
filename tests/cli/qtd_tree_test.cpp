// qtd on whole trees and lists of names: -r, --files-from, --output-dir,
// the names of outputs, the storage choice, unpack and set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "qtd_documents.h"

namespace {



// A failed ASSERT returns from this helper alone, so the calling test runs on and fails again at
// its next step. mkdir makes one level and no parents, so callers make the upper directory first.
void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// Both warnings come in the order of the walk: the link inside t/a is met before t/link.txt. The
// paths are as the run prints them when it is started in the parent of t with t as its operand, so
// a test that names the tree otherwise cannot compare with this text.
const char LINKS_LEFT_OUT[] =
    "qtd: t/a/loop: warning: is a symbolic link, left out; --follow-links takes it\n"
    "qtd: t/link.txt: warning: is a symbolic link, left out; --follow-links takes it\n";

// A small tree: files in the order of their names, one without an
// extension, one whose name is not UTF-8, a link to a file and a link
// that leads back up the tree (both left out of walks, with a warning).
void make_tree(const std::string& t) {
  make_dir(t);
  make_dir(t + "/a");
  write_file(t + "/a/x.txt", "xray");
  // The target is resolved from the directory that holds the link, so ".." inside t/a means t
  // itself. A walk that followed it would come back to t/a/loop without end.
  ASSERT_EQ(symlink("..", (t + "/a/loop").c_str()), 0);
  write_file(t + "/b.txt", "bravo");
  // The byte E9 opens a sequence of three bytes in UTF-8, and the dot cannot continue it, so the
  // name is invalid there. In the literal, the dot also ends the hex escape; a hex digit in its
  // place would be taken into it.
  write_file(t + "/caf\xE9.txt", "cafe");
  ASSERT_EQ(symlink("b.txt", (t + "/link.txt").c_str()), 0);
  write_file(t + "/n", "november");
}

TEST(QtdTree, PackTakesEveryFileOfATreeAndTheReadersItsDocuments) {
  const std::string dir = make_scratch_dir();
  make_tree(dir + "/t");
  // The expectations below rest on BUILT_IN bringing short names and LZW storage: x.txt becomes
  // x.qtd, and "xray" is stored as a stream although the automatic choice would keep so short a
  // text as it is.
  RunResult run = qtd(plus({"pack", "-r", "t"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, LINKS_LEFT_OUT);
  EXPECT_EQ(read_file(dir + "/t/a/x.qtd"), lzw_document("xray"));
  EXPECT_EQ(read_file(dir + "/t/b.qtd"), lzw_document("bravo"));
  EXPECT_EQ(read_file(dir + "/t/caf\xE9.qtd"), lzw_document("cafe"));
  // Had the link been followed, link.txt would have been packed as link.qtd.
  EXPECT_FALSE(file_exists(dir + "/t/link.qtd"));
  EXPECT_EQ(read_file(dir + "/t/n.qtd"), lzw_document("november"));

  // Again over the tree, to resume: the documents there are left.
  run = qtd(plus({"pack", "-rn", "--no-warnings", "t"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The second run finds x.qtd in place and skips it without a message and with status 0. The
  // listing shows that it left no further file, such as a temporary one, behind.
  EXPECT_EQ(sorted_dir(dir + "/t/a"), (std::vector<std::string>{"loop", "x.qtd", "x.txt"}));

  // The reading commands take the documents, in any case of the suffix,
  // and nothing else, in the order of their names; the link up the tree
  // is never entered.
  write_file(dir + "/t/up.QTD", lzw_document("upper"));
  ASSERT_EQ(symlink("b.qtd", (dir + "/t/link.qtd").c_str()), 0);
  run = qtd({"check", "-r", "t"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "t/a/x.qtd: ok\nt/b.qtd: ok\nt/caf\xE9.qtd: ok\nt/n.qtd: ok\nt/up.QTD: ok\n");
  EXPECT_EQ(run.err, "qtd: t/link.qtd: warning: is a symbolic link, left out; --follow-links takes it\n");
  run = qtd({"check", "-r", "--follow-links", "t"}, dir);
  // Following links adds t/link.qtd in its place between caf\xE9.qtd and n.qtd. The missing
  // t/a/loop/... lines show that the loop is not entered even with the option.
  EXPECT_EQ(run.out,
            "t/a/x.qtd: ok\nt/b.qtd: ok\nt/caf\xE9.qtd: ok\nt/link.qtd: ok\nt/n.qtd: ok\nt/up.QTD: ok\n");
  EXPECT_EQ(qtd({"cat", "--recursive", "t/a", "t/up.QTD"}, dir).out, "xrayupper");

  // One table and one total, however many documents.
  run = qtd({"list", "-r", "t"}, dir);
  EXPECT_EQ(run.status, 0);
  // rfind with position 0 can match only at the very start, so this asks whether the output begins
  // with the heading. The search from position 1 on the next line then rules out a second heading.
  EXPECT_EQ(run.out.rfind("Storage", 0), 0u);
  EXPECT_EQ(run.out.find("Storage", 1), std::string::npos);
  EXPECT_NE(run.out.find("5 documents\n"), std::string::npos) << run.out;
  // One heading, five documents and the total make seven lines.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 7);
}

TEST(QtdTree, DirectoriesWithoutRecursiveAreRefused) {
  const std::string dir = make_scratch_dir();
  make_tree(dir + "/t");
  write_file(dir + "/f.txt", "foxtrot");
  for (const char* command : {"pack", "check", "list", "cat", "info"}) {
    // The directory comes first, so f.txt is reached only if the refusal does not stop the run.
    // BUILT_IN is left out here, which is why the names checked below are whole ones, f.txt.qtd
    // and not f.qtd.
    const RunResult run = qtd({command, "t", "f.txt"}, dir);
    EXPECT_EQ(run.status, 3) << command;
    // The message is searched for and not compared whole, because f.txt is no document and the
    // reading commands may have something to say about it as well. The status has to be 3 all the
    // same.
    EXPECT_NE(run.err.find("qtd: t: is a directory; -r takes the files under it\n"), std::string::npos)
        << command << ": " << run.err;
  }
  EXPECT_TRUE(file_exists(dir + "/f.txt.qtd"));  // the other input goes on
  EXPECT_FALSE(file_exists(dir + "/t/b.txt.qtd"));
}

TEST(QtdTree, WhatCannotBeReadInATreeIsReportedAndTheRestGoesOn) {
  const std::string dir = make_scratch_dir() + "/w";
  make_dir(dir);
  // The run below gives up its privileges and must still create files here and in the tree. chmod
  // sets the bits exactly, while the mode passed to mkdir is cut by the umask.
  chmod(dir.c_str(), 0777);
  make_tree(dir + "/t");
  chmod((dir + "/t").c_str(), 0777);
  chmod((dir + "/t/a").c_str(), 0777);
  write_file(dir + "/t/secret.txt", "sierra");
  // Mode 0 stops an ordinary user, but root reads such a file anyway. The test therefore needs the
  // unprivileged run, or it would pass or fail depending on who starts it.
  chmod((dir + "/t/secret.txt").c_str(), 0);
  make_dir(dir + "/t/locked");
  write_file(dir + "/t/locked/l.txt", "lima");
  chmod((dir + "/t/locked").c_str(), 0);
  RunOptions options;
  options.unprivileged = true;
  const RunResult run = run_program(QTD_BIN, plus({"pack", "-r", "--no-warnings", "t"}, BUILT_IN), dir, options);
  EXPECT_EQ(run.status, 3);
  // The two errors come in the order of the walk, locked before secret.txt. --no-warnings removes
  // the lines about the links but not these, which are errors.
  EXPECT_EQ(run.err,
            "qtd: t/locked: cannot read: Permission denied\n"
            "qtd: t/secret.txt: cannot read: Permission denied\n");
  EXPECT_EQ(read_file(dir + "/t/a/x.qtd"), lzw_document("xray"));
  EXPECT_EQ(read_file(dir + "/t/n.qtd"), lzw_document("november"));
  EXPECT_FALSE(file_exists(dir + "/t/secret.qtd"));
  // An ordinary user cannot list or empty a directory of mode 0, so the access is given back to
  // let the scratch directory be removed later.
  chmod((dir + "/t/locked").c_str(), 0755);
}

TEST(QtdTree, OutputDirectoryMirrorsEachTree) {
  const std::string dir = make_scratch_dir();
  make_tree(dir + "/t");
  write_file(dir + "/f.txt", "foxtrot");
  make_dir(dir + "/sub");
  write_file(dir + "/sub/g.txt", "golf");
  write_file(dir + "/h.txt", "hotel");
  // Neither out nor out/deep exists yet, so the run has to make both. The slash after t must not
  // change the name of its tree. "../work/f.txt" leads back to f.txt only as long as the last
  // component of the scratch directory is "work".
  RunResult run = qtd(plus({"pack", "-r", "--no-warnings", "--output-dir", "out/deep", "t/", "f.txt", "sub/g.txt",
                            dir + "/h.txt", "../work/f.txt"},
                           BUILT_IN),
                      dir);
  // One clash is enough for status 1, although the other outputs are all written, as the listings
  // below show.
  EXPECT_EQ(run.status, 1) << run.err;
  // Each tree under its own name, a relative name under its own path, an
  // absolute one by its last component; one that climbs with ".." goes
  // flat too, and meets f.txt there.
  EXPECT_EQ(sorted_dir(dir + "/out/deep"), (std::vector<std::string>{"f.qtd", "h.qtd", "sub", "t"}));
  EXPECT_EQ(sorted_dir(dir + "/out/deep/t"), (std::vector<std::string>{"a", "b.qtd", "caf\xE9.qtd", "n.qtd"}));
  EXPECT_EQ(list_dir(dir + "/out/deep/t/a"), std::vector<std::string>{"x.qtd"});
  EXPECT_EQ(read_file(dir + "/out/deep/t/a/x.qtd"), lzw_document("xray"));
  EXPECT_EQ(read_file(dir + "/out/deep/f.qtd"), lzw_document("foxtrot"));
  EXPECT_EQ(read_file(dir + "/out/deep/sub/g.qtd"), lzw_document("golf"));
  EXPECT_EQ(read_file(dir + "/out/deep/h.qtd"), lzw_document("hotel"));
  EXPECT_EQ(run.err, "qtd: ../work/f.txt: its output out/deep/f.qtd is the output of f.txt too; one of them needs "
                     "a run of its own\n");
  // With an output directory nothing is written beside the inputs.
  EXPECT_FALSE(file_exists(dir + "/t/b.qtd"));

  // Two trees of one name cannot share one directory.
  make_dir(dir + "/u");
  make_dir(dir + "/u/t");
  write_file(dir + "/u/t/b.txt", "other");
  // -f allows files from earlier runs to be overwritten, but not an output that this same run has
  // already claimed. The tree t comes first and so keeps out/t/b.qtd.
  run = qtd(plus({"pack", "-rf", "--no-warnings", "--output-dir", "out", "t", "u/t"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 1);
  // The advice is a run of its own, because whole names would not help here: both inputs would
  // give out/t/b.txt.qtd. Compare the message for README.Debian and README.gz, where dropping the
  // short names is enough.
  EXPECT_EQ(run.err, "qtd: u/t/b.txt: its output out/t/b.qtd is the output of t/b.txt too; one of them needs a run "
                     "of its own\n");
  EXPECT_EQ(read_file(dir + "/out/t/b.qtd"), lzw_document("bravo"));
}

TEST(QtdTree, NamesThatMeetAndTheOptionThatKeepsThemApart) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/README.Debian", "debian");
  write_file(dir + "/README.gz", "gzip");
  write_file(dir + "/.hidden", "hidden");
  // Cut at the last dot, both names become README, so both ask for README.qtd. The first operand
  // gets it and the second is refused.
  RunResult run = qtd(plus({"pack", "README.Debian", "README.gz"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "qtd: README.gz: its output README.qtd is the output of README.Debian too; without "
                     "--replace-extension they are kept apart\n");
  EXPECT_EQ(read_file(dir + "/README.qtd"), lzw_document("debian"));

  // The whole names, the default (and --keep-extension over the short ones).
  run = qtd(plus({"pack", "--keep-extension", "README.Debian", "README.gz", ".hidden"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/README.Debian.qtd"), lzw_document("debian"));
  EXPECT_EQ(read_file(dir + "/README.gz.qtd"), lzw_document("gzip"));
  EXPECT_EQ(read_file(dir + "/.hidden.qtd"), lzw_document("hidden"));
}

TEST(QtdTree, NamesFromAList) {
  const std::string dir = make_scratch_dir();
  make_tree(dir + "/t");
  // A file really named "-" shows the difference between a dash inside a list, which is a plain
  // name, and a dash as an operand or as the value of --files-from, which is standard input.
  write_file(dir + "/-", "dash");
  // The last name has no newline after it and must still be taken.
  write_file(dir + "/lines", "t/b.txt\nt/n\n-");
  // The length is given because the bytes hold NULs, at the first of which the string would
  // otherwise end. 9 bytes and a NUL, then 10 bytes and a NUL, make 21; change the count along
  // with the names.
  write_file(dir + "/nul", std::string("t/a/x.txt\0t/caf\xE9.txt\0", 21));
  RunResult run = qtd(plus({"pack", "--files-from", "lines"}, BUILT_IN), dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/t/b.qtd"), lzw_document("bravo"));
  EXPECT_EQ(read_file(dir + "/t/n.qtd"), lzw_document("november"));
  EXPECT_EQ(read_file(dir + "/-.qtd"), lzw_document("dash"));  // "-" in a list is a file's name
  RunOptions from_input;
  from_input.input = "nul";
  // Here "-" makes standard input the list, and -0 makes NUL the separator in place of the
  // newline.
  run = qtd(plus({"pack", "-0", "--files-from", "-"}, BUILT_IN), dir, from_input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/t/a/x.qtd"), lzw_document("xray"));
  EXPECT_EQ(read_file(dir + "/t/caf\xE9.qtd"), lzw_document("cafe"));

  // A list and a tree together, in one table.
  write_file(dir + "/docs", "t/b.qtd\nt/n.qtd\n");
  // Two documents from the list and one from the tree give a total of 3, and with the heading and
  // the total line five lines in all.
  run = qtd({"list", "--files-from", "docs", "-r", "t/a"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("t/a/x.qtd\n"), std::string::npos);
  EXPECT_NE(run.out.find("3 documents\n"), std::string::npos) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 5);

  run = qtd({"check", "--files-from", "missing"}, dir);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "qtd: missing: cannot read: No such file or directory\n");

  // An empty name ends the list, so that an endless run of separators
  // ends the run.
  write_file(dir + "/empty", "t/b.qtd\n\nt/n.qtd\n");
  // Name 1 is t/b.qtd and name 2 is the nothing between the two newlines. t/n.qtd stands after it
  // and is not checked, while the result for t/b.qtd still appears.
  run = qtd({"check", "--files-from", "empty"}, dir);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "t/b.qtd: ok\n");
  EXPECT_EQ(run.err, "qtd: empty: name 2 is empty; the rest of the list is not read\n");
  // With NUL as separator, each byte of /dev/zero ends an empty name. If empty names were merely
  // skipped, this run would not finish.
  run = qtd({"check", "-0", "--files-from", "/dev/zero"}, dir);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "qtd: /dev/zero: name 1 is empty; the rest of the list is not read\n");

  // A name longer than any path is skipped, not gathered without end.
  write_file(dir + "/long", std::string(5000, 'a') + "\nt/b.qtd\n");
  run = qtd({"check", "--files-from", "long"}, dir);
  // The 5000 bytes pass the limit of 4096, so the name is dropped up to its newline and reading
  // goes on with t/b.qtd. The skipped name still costs the run its status: 3 and not 0.
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "t/b.qtd: ok\n");
  EXPECT_EQ(run.err, "qtd: long: a name longer than 4096 bytes, skipped\n");
}

TEST(QtdTree, OptionsThatContradict) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/f.txt", "foxtrot");
  // A valid document is there so that the unpack and list cases can fail only because of their
  // options, not because of their input.
  write_file(dir + "/f.qtd", lzw_document("foxtrot"));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"pack", "-0", "f.txt"}, "qtd: -0 needs --files-from\nTry 'qtd pack --help'.\n"},
      {{"list", "--null", "f.qtd"}, "qtd: -0 needs --files-from\nTry 'qtd list --help'.\n"},
      {{"pack", "-c", "--output-dir", "out", "f.txt"},
       "qtd: -c and --output-dir name two places\nTry 'qtd pack --help'.\n"},
      {{"pack", "-o", "x.qtd", "--output-dir", "out", "f.txt"},
       "qtd: -o and --output-dir name two places\nTry 'qtd pack --help'.\n"},
      {{"unpack", "-c", "--output-dir", "out", "f.qtd"},
       "qtd: -c and --output-dir name two places\nTry 'qtd unpack --help'.\n"},
      {{"check", "--files-from", "-", "-"},
       "qtd: standard input cannot be both the list of names and an input\nTry 'qtd check --help'.\n"},
  };
  // Contradictions are usage errors: status 2, nothing on standard output, and a hint that names
  // the command that was run.
  for (const auto& c : cases) {
    const RunResult run = qtd(c.args, dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // No out directory, x.qtd or f.txt.qtd may appear, so the options have to be judged before any
  // output is begun.
  EXPECT_EQ(sorted_dir(dir), (std::vector<std::string>{"f.qtd", "f.txt"}));
}

TEST(QtdTree, StorageChoice) {
  const std::string dir = make_scratch_dir();
  // Ten letters without a repeated pair: their stream (11 codes of 9 bits,
  // 13 bytes) is longer than they are. The repeated pairs shrink.
  const std::string plain = "abcdefghij";
  // Plain LZW covers these 20 bytes with 8 strings: a, b, ab, aba, ba, bab, abab, abab. With the
  // one extra code that the ten letters above also need, 9 codes of 9 bits take 11 bytes, fewer
  // than 20, so auto picks the stream.
  const std::string repeated = "abababababababababab";
  write_file(dir + "/plain.txt", plain);
  write_file(dir + "/repeated.txt", repeated);
  // Each row holds the options and then the document expected for either text. The two texts
  // differ only under auto, so a row that forces a storage shows that the size no longer counts.
  const struct {
    std::vector<std::string> storage;
    std::string plain_document;
    std::string repeated_document;
  } cases[] = {
      {{}, text_document(plain), lzw_document(repeated)},  // auto, the default
      {{"--storage", "lzw"}, lzw_document(plain), lzw_document(repeated)},
      {{"--storage=text"}, text_document(plain), text_document(repeated)},
      {{"--storage", "auto"}, text_document(plain), lzw_document(repeated)},
  };
  for (const auto& c : cases) {
    // The rows write the same two outputs again and again, hence -f. BUILT_IN_VALUES stands here
    // instead of BUILT_IN so that the storage is left to the row, and the short names are asked
    // for explicitly.
    const RunResult run = qtd(plus(plus({"pack", "-f", "--replace-extension", "plain.txt", "repeated.txt"}, c.storage),
                                   BUILT_IN_VALUES), dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir + "/plain.qtd"), c.plain_document);
    EXPECT_EQ(read_file(dir + "/repeated.qtd"), c.repeated_document);
  }
  const RunResult run = qtd({"pack", "--storage", "zip", "plain.txt"}, dir);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "qtd: --storage: 'zip' is not lzw, text or auto\nTry 'qtd pack --help'.\n");
}

TEST(QtdTree, StorageAutoStoresAsTextWhatFitsOnlyAsText) {
  const std::string dir = make_scratch_dir();
  // 13,000,000 random bytes fit a document as they are (16,252,679 at
  // most), but their stream, about 12 bits a byte, does not.
  const std::string noise = random_bytes(13000000, 7);
  write_file(dir + "/noise.bin", noise);
  // At about 12 bits a byte the stream would take some 19,500,000 bytes, past the limit of
  // 16,252,679. When lzw is demanded this is an error, not a reason to fall back to text.
  RunResult run = qtd({"pack", "--storage", "lzw", "noise.bin"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "qtd: noise.bin: too large for a document: its payload would pass 16252679 bytes\n");
  RunOptions from_noise;
  from_noise.input = "noise.bin";
  // The same bytes go in once as a named file and once through standard input, whose size need not
  // be known beforehand. Standard input has no name to derive an output from, so -o supplies it.
  // Its redirection is set in both turns but matters only in the second.
  for (const auto& args : {std::vector<std::string>{"noise.bin"}, std::vector<std::string>{"-", "-o", "noise.qtd"}}) {
    run = qtd(plus(plus({"pack", "-f", "--no-warnings", "--replace-extension", "--storage", "auto"}, args),
                   BUILT_IN_VALUES), dir, from_noise);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // EXPECT_TRUE over == is used because EXPECT_EQ would print both 13 MB strings when they
    // differ.
    EXPECT_TRUE(read_file(dir + "/noise.qtd") == text_document(noise));
  }
}

std::string dated(std::string document, const std::string& date) {
  // The field is replaced by exactly as many bytes as it has, 21, so nothing behind it moves. A
  // string that ends before DATE_AT makes replace throw. The document is passed by value, so the
  // caller's copy stays as it was.
  document.replace(DATE_AT, 21, padded(date, 21));
  return document;
}

struct stat status_of(const std::string& path) {
  // lstat describes a link itself and not its target. The check is an EXPECT because ASSERT cannot
  // be used in a function that returns a value; after a failure the caller gets a zeroed struct.
  struct stat info = {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(QtdUnpack, TextsBackUnderTheirNamesWithModeAndTime) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/notes.txt.qtd", lzw_document("november"));
  write_file(dir + "/plain.qtd", dated(text_document("papa"), "202001020304"));
  write_file(dir + "/UP.QTD", lzw_document("uniform"));
  chmod((dir + "/plain.qtd").c_str(), 0640);
  write_file(dir + "/bare", lzw_document("bare"));
  RunResult run = qtd({"unpack", "notes.txt.qtd", "plain.qtd", "UP.QTD", "bare"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  // Joining the two streams checks in one line that a successful run prints nothing on either.
  EXPECT_EQ(run.out + run.err, "");
  // The name less .qtd, in any case; .txt added to a name without it.
  EXPECT_EQ(read_file(dir + "/notes.txt"), "november");
  EXPECT_EQ(read_file(dir + "/plain"), "papa");
  EXPECT_EQ(read_file(dir + "/UP"), "uniform");
  EXPECT_EQ(read_file(dir + "/bare.txt"), "bare");
  // 2020-01-02 03:04 UTC, and the document's bits.
  EXPECT_EQ(status_of(dir + "/plain").st_mtime, 1577934240);
  // The mask drops the bits for the file type and keeps the permissions with setuid, setgid and
  // sticky.
  EXPECT_EQ(status_of(dir + "/plain").st_mode & 07777, 0640u);
  // The built-in DATE, 1999-05-05 10:10 UTC.
  EXPECT_EQ(status_of(dir + "/UP").st_mtime, 925899000);
  // The short names: .txt where no extension is left.
  run = qtd({"unpack", "--replace-extension", "plain.qtd", "UP.QTD"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/plain.txt"), "papa");
  EXPECT_EQ(read_file(dir + "/UP.txt"), "uniform");

  // A DATE that is no real minute leaves the time of the writing.
  write_file(dir + "/odd.qtd", dated(lzw_document("oscar"), "202002301200"));
  // The 30th of February has the right digits but is no date. The clock is read before the run, so
  // a file time at or after it, less a second, can only come from the writing itself.
  const time_t before = time(nullptr);
  EXPECT_EQ(qtd({"unpack", "--keep-extension", "odd.qtd"}, dir).status, 0);
  EXPECT_GE(status_of(dir + "/odd").st_mtime, before - 1);  // file times lag the clock a little
  EXPECT_EQ(read_file(dir + "/odd"), "oscar");

  // To standard output, in order, from a file or standard input.
  EXPECT_EQ(qtd({"unpack", "-c", "plain.qtd", "UP.QTD"}, dir).out, "papauniform");
  RunOptions from_input;
  from_input.input = "plain.qtd";
  // Without any operand the document is read from standard input and its text goes to standard
  // output.
  run = qtd({"unpack"}, dir, from_input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "papa");
}

TEST(QtdUnpack, OutputsAreNoMoreReadableThanTheirInputs) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/private.txt", "private");
  // The mode is narrower than what new files commonly get, so an output that ignored its input's
  // bits would show at once.
  chmod((dir + "/private.txt").c_str(), 0600);
  ASSERT_EQ(qtd({"pack", "--replace-extension", "private.txt"}, dir).status, 0);
  EXPECT_EQ(status_of(dir + "/private.qtd").st_mode & 07777, 0600u);
  ASSERT_EQ(qtd({"unpack", "--replace-extension", "--output-dir", "out", "private.qtd"}, dir).status, 0);
  EXPECT_EQ(status_of(dir + "/out/private.txt").st_mode & 07777, 0600u);
  ASSERT_EQ(qtd({"cat", "-o", "cat.txt", "private.qtd"}, dir).status, 0);
  EXPECT_EQ(read_file(dir + "/cat.txt"), "private");
  EXPECT_EQ(status_of(dir + "/cat.txt").st_mode & 07777, 0600u);
  // The texts of several documents: the bits that each of them has.
  write_file(dir + "/public.qtd", lzw_document("public"));
  write_file(dir + "/group.qtd", lzw_document("group"));
  chmod((dir + "/public.qtd").c_str(), 0644);
  chmod((dir + "/group.qtd").c_str(), 0640);
  // The result is the AND of the modes: 0644 and 0600 leave 0600. The private document comes
  // second, so the first input's bits alone must not decide.
  ASSERT_EQ(qtd({"cat", "-o", "both.txt", "public.qtd", "private.qtd"}, dir).status, 0);
  EXPECT_EQ(read_file(dir + "/both.txt"), "publicprivate");
  EXPECT_EQ(status_of(dir + "/both.txt").st_mode & 07777, 0600u);
  // 0644 and 0640 leave 0640: the group can read both inputs, others only one of them.
  ASSERT_EQ(qtd({"cat", "-o", "shared.txt", "public.qtd", "group.qtd"}, dir).status, 0);
  EXPECT_EQ(status_of(dir + "/shared.txt").st_mode & 07777, 0640u);
  RunOptions from_private;
  from_private.input = "private.qtd";
  // Even through standard input the bits count, since the redirected descriptor still refers to a
  // file with a mode of its own.
  ASSERT_EQ(qtd({"cat", "-o", "standard.txt", "-"}, dir, from_private).status, 0);
  EXPECT_EQ(read_file(dir + "/standard.txt"), "private");
  EXPECT_EQ(status_of(dir + "/standard.txt").st_mode & 07777, 0600u);
}

TEST(QtdUnpack, RefusalsWriteNothing) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/bad.qtd", "not a document");
  write_file(dir + "/doc.bin", lzw_document("bravo"));
  write_file(dir + "/notes.qtd", lzw_document("one"));
  write_file(dir + "/notes.txt.qtd", lzw_document("two"));
  write_file(dir + "/kept.qtd", lzw_document("new"));
  write_file(dir + "/kept.txt", "old");
  // The rows run in this order in one directory and build on each other. kept.txt must stay "old"
  // until the last row, whose --force changes it, so a new row that expects "old" belongs before
  // that one.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string kept_text;
  } cases[] = {
      {{"bad.qtd"}, 1, "qtd: bad.qtd: malformed: offset 0: file of 14 bytes is shorter than its header\n", "old"},
      {{"doc.bin"}, 1, "qtd: doc.bin: not named NAME.qtd, so its text has no short name; -c writes it\n", "old"},
      {{"notes.qtd", "notes.txt.qtd"}, 1,
       "qtd: notes.txt.qtd: its output notes.txt is the output of notes.qtd too; without --replace-extension "
       "they are kept apart\n",
       "old"},
      {{"kept.qtd"}, 1, "qtd: kept.txt: exists already; -f overwrites it\n", "old"},
      {{"-n", "kept.qtd"}, 0, "", "old"},
      // Standard input's text goes to standard output, as gzip -d - does.
      {{"-"}, 1, "qtd: -: malformed: offset 0: file of 0 bytes is shorter than its header\n", "old"},
      {{"-fn", "kept.qtd"}, 2, "qtd: -f and -n contradict each other\nTry 'qtd unpack --help'.\n", "old"},
      {{"--force", "kept.qtd"}, 0, "", "new"},
  };
  // The short names, which can meet; the whole names never do.
  for (const auto& c : cases) {
    const RunResult run = qtd(plus({"unpack", "--replace-extension"}, c.args), dir);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(dir + "/kept.txt"), c.kept_text);
  }
  EXPECT_EQ(read_file(dir + "/notes.txt"), "one");  // the first of the two that meet
  EXPECT_EQ(sorted_dir(dir), (std::vector<std::string>{"bad.qtd", "doc.bin", "kept.qtd", "kept.txt", "notes.qtd",
                                                        "notes.txt", "notes.txt.qtd"}));
  // With whole names notes.qtd gives notes and notes.txt.qtd gives notes.txt, so the two no longer
  // meet. -f is needed because notes.txt is there from the loop above. doc.bin, refused under the
  // short names, now gets .txt added.
  const RunResult run = qtd({"unpack", "-f", "notes.qtd", "notes.txt.qtd", "doc.bin"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir + "/notes"), "one");
  EXPECT_EQ(read_file(dir + "/notes.txt"), "two");
  EXPECT_EQ(read_file(dir + "/doc.bin.txt"), "bravo");
  RunOptions from_document;
  from_document.input = "notes.qtd";
  // Each input finds its own destination within one run: the text of kept.qtd goes to the file
  // kept, that of "-" to standard output.
  const RunResult mixed = qtd({"unpack", "-f", "kept.qtd", "-"}, dir, from_document);
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_EQ(mixed.out, "one");
  EXPECT_EQ(read_file(dir + "/kept"), "new");
}

// unpack takes -v, -q and --json as pack does: a line per text, nothing
// but errors, a record per document (of the schema's own kind).
TEST(QtdUnpack, VerboseQuietAndJsonAsPackHasThem) {
  const std::string dir = make_scratch_dir();
  make_dir(dir + "/t");
  write_file(dir + "/t/a.txt.qtd", lzw_document("alpha"));
  write_file(dir + "/t/bad.qtd", "not a document");
  write_file(dir + "/t/kept.qtd", lzw_document("kept"));
  write_file(dir + "/t/kept", "there already");
  ASSERT_EQ(symlink("a.txt.qtd", (dir + "/t/link.qtd").c_str()), 0);
  RunResult run = qtd({"unpack", "-r", "-v", "-n", "t"}, dir);
  EXPECT_EQ(run.status, 1);
  // kept.qtd is passed over because of -n and gets no line, not even with -v. The status of 1
  // comes from bad.qtd.
  EXPECT_EQ(run.err,
            "qtd: t/a.txt.qtd -> t/a.txt: text 5 bytes\n"
            "qtd: t/bad.qtd: malformed: offset 0: file of 14 bytes is shorter than its header\n"
            "qtd: t/link.qtd: warning: is a symbolic link, left out; --follow-links takes it\n");
  // The text written by the last run has to go, or -n would skip a.txt.qtd in the next one and the
  // run would no longer unpack anything.
  unlink((dir + "/t/a.txt").c_str());
  run = qtd({"unpack", "-r", "-q", "-n", "t"}, dir);
  // -q silences the line for each text and the warning about the link, and leaves the error.
  EXPECT_EQ(run.err, "qtd: t/bad.qtd: malformed: offset 0: file of 14 bytes is shorter than its header\n");
  unlink((dir + "/t/a.txt").c_str());
  RunOptions to_file;
  to_file.output = "records.jsonl";
  run = qtd({"unpack", "-r", "-n", "--json", "t"}, dir, to_file);
  EXPECT_EQ(run.status, 1);
  const std::string records = read_file(dir + "/records.jsonl");
  // The closing brace in the pattern shows that a successful record ends after text_size. A failed
  // one goes on with an error and a skipped link with a reason, as the patterns below require.
  EXPECT_NE(records.find(R"("input":"t/a.txt.qtd","output":"t/a.txt","status":"unpacked","text_size":5})"),
            std::string::npos) << records;
  EXPECT_NE(records.find(R"("input":"t/bad.qtd","output":"t/bad","status":"failed","text_size":null,"error")"),
            std::string::npos) << records;
  EXPECT_NE(records.find(R"("input":"t/kept.qtd","output":"t/kept","status":"skipped","text_size":null})"),
            std::string::npos) << records;
  EXPECT_NE(records.find(R"("input":"t/link.qtd","output":"","status":"skipped","text_size":null,"reason")"),
            std::string::npos) << records;
  RunOptions checked;
  checked.input = "records.jsonl";
  // The script reads the records from standard input and counts them. Four are due, one for each
  // entry of the tree: a.txt.qtd, bad.qtd, kept.qtd and link.qtd.
  EXPECT_EQ(run_program(PYTHON3_BIN, {QTDPACK_SOURCE_DIR "/tests/cli/json_schema.py"}, dir, checked).out,
            "4 records\n");
  // -c would send the text to standard output, where the records go too, so the pair is refused as
  // a usage error.
  EXPECT_EQ(qtd({"unpack", "-c", "--json", "t/a.txt.qtd"}, dir).status, 2);
}

// A small tree packed and unpacked again, beside itself and under another
// directory: every file back with its bytes, name and permission bits.
TEST(QtdUnpack, TreeRoundTrip) {
  const std::string dir = make_scratch_dir();
  make_dir(dir + "/t");
  make_dir(dir + "/t/sub");
  write_file(dir + "/t/README", "no extension");
  write_file(dir + "/t/notes.txt", "some notes, some notes");
  write_file(dir + "/t/sub/.hidden", "hidden");
  write_file(dir + "/t/sub/data.tar.gz", random_bytes(3000, 7));
  write_file(dir + "/t/sub/empty", "");
  write_file(dir + "/t/caf\xE9", "not UTF-8");
  chmod((dir + "/t/README").c_str(), 0600);
  // An unusual mode, so that it cannot come back by chance from a default.
  chmod((dir + "/t/sub/data.tar.gz").c_str(), 0751);
  const std::vector<std::string> files = {"README", "caf\xE9", "notes.txt", "sub/.hidden", "sub/data.tar.gz",
                                          "sub/empty"};
  // The copies are compared with the originals under t, which therefore must stay untouched
  // through both halves of the test. st_mode is compared whole, so the file type has to match as
  // well.
  const auto expect_same = [&](const std::string& copy) {
    for (const std::string& name : files) {
      EXPECT_EQ(read_file(copy + "/" + name), read_file(dir + "/t/" + name)) << name;
      EXPECT_EQ(status_of(copy + "/" + name).st_mode, status_of(dir + "/t/" + name).st_mode) << name;
    }
  };
  // No option at all: each tree under its own name, each name back.
  RunResult run = qtd({"pack", "-r", "--output-dir", "packed", "t"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(file_exists(dir + "/packed/t/sub/data.tar.gz.qtd"));
  // The operand packed/t is a tree known by its last component, so its texts land in back/t and
  // not in back/packed/t.
  run = qtd({"unpack", "-r", "--output-dir", "back", "packed/t"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  expect_same(dir + "/back/t");
  EXPECT_EQ(sorted_dir(dir + "/back/t/sub"), (std::vector<std::string>{".hidden", "data.tar.gz", "empty"}));

  // Beside the documents: those of a run beside the texts, moved.
  make_dir(dir + "/moved");
  make_dir(dir + "/moved/sub");
  run = qtd({"pack", "-r", "t"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  // The documents are moved away from the texts they were made of. Unpacked beside those, they
  // would meet existing files and be refused, and the comparison would look at the originals.
  // rename makes no directories, which is why moved/sub is made first.
  for (const std::string& name : files) ASSERT_EQ(rename((dir + "/t/" + name + ".qtd").c_str(),
                                                         (dir + "/moved/" + name + ".qtd").c_str()), 0);
  run = qtd({"unpack", "-r", "moved"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  expect_same(dir + "/moved");
}

TEST(QtdSet, OnlyTheValuesGivenChange) {
  const std::string dir = make_scratch_dir();
  make_dir(dir + "/t");
  const std::string original = lzw_document("some text");
  write_file(dir + "/t/one.qtd", original);
  // This document differs from the first in its storage and in the case of its suffix; set has to
  // take both in the walk and pass over skip.txt.
  write_file(dir + "/t/two.QTD", text_document("other"));
  write_file(dir + "/t/skip.txt", "not a document");
  chmod((dir + "/t/one.qtd").c_str(), 0640);
  RunResult run = qtd({"set", "--docname", "Renamed", "--date", "202412311159", "-r", "t"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  // The expected file is the old one with two fields of 21 bytes overwritten at their offsets.
  // Comparing all the bytes shows that the text and the other values did not change.
  std::string expected = original;
  expected.replace(DOCNAME_AT, 21, padded("Renamed", 21));
  expected.replace(DATE_AT, 21, padded("202412311159", 21));
  EXPECT_EQ(read_file(dir + "/t/one.qtd"), expected);
  EXPECT_EQ(status_of(dir + "/t/one.qtd").st_mode & 07777, 0640u);
  std::string other = text_document("other");
  other.replace(DOCNAME_AT, 21, padded("Renamed", 21));
  other.replace(DATE_AT, 21, padded("202412311159", 21));
  EXPECT_EQ(read_file(dir + "/t/two.QTD"), other);
  EXPECT_EQ(read_file(dir + "/t/skip.txt"), "not a document");

  // A malformed document is refused and left as it is; the others change.
  std::string damaged = original;
  // One flipped bit close to the end leaves the header and the size as they were, so set notices
  // the damage only if it examines the stream and not merely the fields it writes.
  damaged[damaged.size() - 3] ^= 0x40;  // a code of the stream
  write_file(dir + "/damaged.qtd", damaged);
  run = qtd({"set", "--author", "Someone", "damaged.qtd", "t/one.qtd"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("qtd: damaged.qtd: malformed: ", 0), 0u) << run.err;
  EXPECT_EQ(read_file(dir + "/damaged.qtd"), damaged);
  // The author goes on top of the name and date set before, so expected follows the file through
  // the whole test. The damaged document came first and did not stop this change.
  expected.replace(AUTHOR_AT, 21, padded("Someone", 21));
  EXPECT_EQ(read_file(dir + "/t/one.qtd"), expected);
  write_file(dir + "/demo.qtd", expected_demo_document());
  run = qtd({"set", "--author", "Someone", "demo.qtd"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "qtd: demo.qtd: the demonstration document holds no values\n");
  EXPECT_EQ(read_file(dir + "/demo.qtd"), expected_demo_document());
  // A FIFO would be read from and written to, if anyone wrote to it at all.
  ASSERT_EQ(mkfifo((dir + "/pipe.qtd").c_str(), 0644), 0);
  // Opening a FIFO for reading waits until someone writes to it. The command has to look at the
  // kind of file first, or this run would hang instead of failing.
  run = qtd({"set", "--author", "Someone", "pipe.qtd"}, dir);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "qtd: pipe.qtd: not a regular file, so it cannot be changed in place\n");

  const std::string help = "\nTry 'qtd set --help'.\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } usage[] = {
      {{"t/one.qtd"}, "qtd: no value given: --docname, --author, --publisher or --date" + help},
      {{"--author", "an author of 21 bytes", "t/one.qtd"},
       "qtd: --author: 'an author of 21 bytes' is longer than 20 bytes" + help},
      {{"--date", "202402301200", "t/one.qtd"},
       "qtd: --date: '202402301200' is not a date and time YYYYMMDDhhmm" + help},
      {{"--docname", "x", "-"}, "qtd: standard input (-) cannot be changed in place" + help},
  };
  for (const auto& c : usage) {
    run = qtd(plus({"set"}, c.args), dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
  }
  // After four usage errors the document is still as the last successful set left it.
  EXPECT_EQ(read_file(dir + "/t/one.qtd"), expected);
}

// A batch keeps little for each name besides the jobs in hand: the peak
// memory of pack and unpack over 24,000 files lies within 400 bytes a name
// of that over 2,000 (a job kept per name from the walk to the end of the
// run takes more than a kilobyte).
TEST(QtdTree, BatchMemoryGrowsLittleWithTheNames) {
  const std::string dir = make_scratch_dir();
  const auto make = [&](const std::string& tree, int files) {
    make_dir(dir + "/" + tree);
    // The files are spread over directories of 1000 each. The division drops a remainder, so the
    // number of files must be a multiple of 1000.
    for (int d = 0; d < files / 1000; ++d) {
      const std::string sub = dir + "/" + tree + "/d" + std::to_string(d);
      make_dir(sub);
      for (int f = 0; f < 1000; ++f) write_file(sub + "/file" + std::to_string(f) + ".txt", "text " + std::to_string(f));
    }
  };
  make("small", 2000);
  make("large", 24000);
  // 22,000 names more at 400 bytes each are 8,800,000 bytes, 8593 KiB in whole numbers. A kilobyte
  // kept for each name would add about 22,000 KiB and clearly fail.
  const long allowed_kib = (24000 - 2000) * 400 / 1024;
  for (const char* command : {"pack", "unpack"}) {
    long peak[2];
    for (int k = 0; k < 2; ++k) {
      const std::string tree = k == 0 ? "small" : "large";
      // unpack runs inside pack-out, on the trees that pack has just written there, so pack must
      // stay first in the list. Two workers in each run keep their share of the memory alike, and
      // it drops out of the difference.
      const RunResult run = qtd({command, "-r", "-q", "-j", "2", "--output-dir", std::string(command) + "-out", tree},
                                std::string(command) == "pack" ? dir : dir + "/pack-out");
      ASSERT_EQ(run.status, 0) << command << " " << tree << ": " << run.err;
      peak[k] = run.peak_rss_kib;
    }
    EXPECT_LT(peak[1] - peak[0], allowed_kib) << command << ": " << peak[0] << " KiB, then " << peak[1] << " KiB";
  }
}

// Workers take runs of documents: what unpack prints is still in the order
// of the walk, the same on six jobs as on one, a malformed document's
// message among the others in its turn.
TEST(QtdUnpack, RunsOfDocumentsPrintInTheirTurn) {
  const std::string dir = make_scratch_dir();
  make_dir(dir + "/t");
  std::string expected;
  for (int d = 0; d < 3; ++d) {
    const std::string sub = "t/d" + std::to_string(d);
    make_dir(dir + "/" + sub);
    for (int f = 0; f < 400; ++f) {
      char name[16];
      // Three digits make the order of the names the order of the numbers; without the zeros f10
      // would come before f2. The text is as many bytes long as its number, so each line of the
      // output tells which document it belongs to.
      std::snprintf(name, sizeof name, "/f%03d", f);
      write_file(dir + "/" + sub + name, std::string(static_cast<size_t>(f), 'a'));
    }
  }
  ASSERT_EQ(qtd({"pack", "-r", "-q", "t"}, dir).status, 0);
  // The name sorts right after f200.qtd, because '.' comes before 'a', and before f201.qtd. It is
  // written after the packing, so that pack does not take it for one more input.
  write_file(dir + "/t/d1/f200a.qtd", "not a document");
  for (int d = 0; d < 3; ++d)
    for (int f = 0; f < 400; ++f) {
      char name[64];
      std::snprintf(name, sizeof name, "t/d%d/f%03d", d, f);
      expected += std::string("qtd: ") + name + ".qtd -> out/" + name + ": text " + std::to_string(f) + " bytes\n";
      if (d == 1 && f == 200)
        expected += "qtd: t/d1/f200a.qtd: malformed: offset 0: file of 14 bytes is shorter than its header\n";
    }
  for (const char* jobs : {"1", "6"}) {
    const RunResult run = qtd({"unpack", "-r", "-v", "-j", jobs, "--output-dir", "out", "t"}, dir);
    EXPECT_EQ(run.status, 1) << jobs;
    EXPECT_EQ(run.err, expected) << jobs;
    // The outputs of the first turn are removed, because the second would refuse to overwrite them
    // without -f and its messages would differ.
    ASSERT_EQ(std::system(("rm -rf '" + dir + "/out'").c_str()), 0);
  }
}

}  // namespace
