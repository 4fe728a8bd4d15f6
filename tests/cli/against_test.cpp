// qtd check --against: documents checked against the records of qtd pack
// --json, which catch the damage that leaves a document well formed.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "qtd_documents.h"
#include "support.h"

namespace {

// Words from a small vocabulary, so that LZW finds repeats in them.
std::string some_text(size_t size) {
  static const char* const WORDS[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot\n", "golf, "};
  std::string text;
  uint32_t state = 12345;
  while (text.size() < size) text += WORDS[next_random(&state) % 7];
  text.resize(size);
  return text;
}

// The record with its output renamed.
std::string renamed(std::string record, const std::string& from, const std::string& to) {
  const std::string key = "\"output\":\"" + from + "\"";
  const size_t at = record.find(key);
  EXPECT_NE(at, std::string::npos) << record;
  if (at != std::string::npos) record.replace(at, key.size(), "\"output\":\"" + to + "\"");
  return record;
}

uint64_t number_in(const std::string& record, const std::string& key) {
  const size_t at = record.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  return std::stoull(record.substr(at + key.size() + 3));
}

// 300 single bits flipped in the payload of a TEXT and of an LZW document:
// the text's digest tells every one, where the well-formed check alone
// passes some (all, for TEXT, whose payload is the text itself).
TEST(Against, EveryFlippedBitOfThePayloadIsCaught) {
  for (const char* storage : {"text", "lzw"}) {
    SCOPED_TRACE(storage);
    const std::string dir = make_scratch_dir();
    write_file(dir + "/notes.txt", some_text(20000));
    const RunResult pack = qtd({"pack", "--json", "--storage", storage, "-o", "base.qtd", "notes.txt"}, dir);
    ASSERT_EQ(pack.status, 0) << pack.err;
    const std::string record = pack.out.substr(0, pack.out.find('\n'));
    // One chunk: the payload is the end of the file.
    ASSERT_EQ(number_in(record, "chunk_count"), 1u) << record;
    const std::string document = read_file(dir + "/base.qtd");
    const uint64_t payload = number_in(record, "payload_size");
    ASSERT_GT(payload, 0u);
    const size_t start = document.size() - payload;

    std::string records = record + "\n";
    std::vector<std::string> damaged;
    std::set<uint64_t> bits;
    for (uint32_t state = 99; bits.size() < 300;) bits.insert(next_random(&state) % (payload * 8));
    for (const uint64_t bit : bits) {
      // (Built in steps: GCC 12 warns of "d" + std::to_string(bit) in error.)
      std::string name = std::to_string(bit);
      name.insert(0, 1, 'd');
      name += ".qtd";
      std::string copy = document;
      copy[start + bit / 8] = static_cast<char>(copy[start + bit / 8] ^ (1 << (bit % 8)));
      write_file(dir + "/" + name, copy);
      records += renamed(record, "base.qtd", name) + "\n";
      damaged.push_back(name);
    }
    write_file(dir + "/records.jsonl", records);

    const RunResult against = qtd({"check", "--against", "records.jsonl"}, dir);
    EXPECT_EQ(against.status, 1);
    const std::vector<std::string> lines = lines_of(against.out);
    ASSERT_EQ(lines.size(), 301u);
    EXPECT_EQ(lines[0], "base.qtd: ok");
    size_t failed = 0;
    for (size_t k = 1; k < lines.size(); ++k) {
      const std::string name = damaged[k - 1] + ": ";
      EXPECT_EQ(lines[k].rfind(name, 0), 0u) << lines[k];
      const std::string verdict = lines[k].substr(std::min(name.size(), lines[k].size()));
      EXPECT_TRUE(verdict == "FAILED" || verdict.rfind("malformed: ", 0) == 0) << lines[k];
      failed += verdict == "FAILED";
    }
    EXPECT_EQ(against.err, "qtd: " + std::to_string(failed) + " of 301 texts did not match their records\n");

    // What check alone calls ok among the same documents.
    const RunResult plain = run_program(QTD_BIN, [&] {
      std::vector<std::string> args = {"check"};
      args.insert(args.end(), damaged.begin(), damaged.end());
      return args;
    }(), dir);
    size_t missed = 0;
    for (const std::string& line : lines_of(plain.out)) missed += line.size() > 4 && line.ends_with(": ok");
    EXPECT_GE(missed, 1u);
    if (std::string(storage) == "text") {
      EXPECT_EQ(missed, 300u);
    }
  }
}

TEST(Against, RecordsAndTheirFaults) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/a.txt", "alpha text");
  const RunResult pack = qtd({"pack", "--json", "-o", "a.qtd", "a.txt"}, dir);
  ASSERT_EQ(pack.status, 0) << pack.err;
  const std::string record = pack.out.substr(0, pack.out.find('\n'));
  write_file(dir + "/caf\xE9.qtd", read_file(dir + "/a.qtd"));
  const std::string odd = renamed(record, "a.qtd", "caf\xEF\xBF\xBD.qtd");
  const std::string hex_named = odd.substr(0, odd.size() - 1) + ",\"output_hex\":\"636166e92e717464\"}";
  // "alpha text" with its last letter changed.
  std::string other = record;
  const std::string digest = "89a17ed624e1586515338bb4f8481788424c93f9836d1e1e382aeb7da5334b0f";
  ASSERT_NE(other.find(digest), std::string::npos);
  other.replace(other.find(digest), 64, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string torn = R"({"schema":1,"record":"pack","input":"a.t)";
  const std::string kinds =
      R"({"schema":1,"record":"pack","input":"b.txt","input_size":null,"output":"b.qtd","status":"skipped"})"
      "\n"
      R"({"schema":1,"record":"document","file":"a.qtd","file_size":423,"well_formed":true})"
      "\n";
  const struct {
    std::string records;
    int status;
    std::string out, err;
  } cases[] = {
      {record + "\n", 0, "a.qtd: ok\n", ""},
      // The same in upper case, and a name that is not UTF-8.
      {hex_named + "\n", 0, "caf\xE9.qtd: ok\n", ""},
      {other + "\n", 1, "a.qtd: FAILED\n", "qtd: 1 of 1 texts did not match their records\n"},
      {renamed(record, "a.qtd", "missing.qtd") + "\n" + record + "\n", 3, "a.qtd: ok\n",
       "qtd: missing.qtd: cannot read: No such file or directory\n"},
      // Records of other kinds and inputs not packed are passed over.
      {kinds + record + "\n", 0, "a.qtd: ok\n", ""},
      {kinds, 2, "", "qtd: records.jsonl: holds no record of a packed document\n"},
      // A run that ended while writing its records: the last line is torn.
      {record + "\n" + torn, 2, "a.qtd: ok\n",
       "qtd: records.jsonl:2: not a JSON record: offset 40: the text ends inside a string\n"},
      {"not json\n" + record + "\n", 2, "a.qtd: ok\n",
       "qtd: records.jsonl:1: not a JSON record: offset 0: not a JSON value\n"},
      {R"({"schema":2,"record":"pack"})" "\n", 2, "", "qtd: records.jsonl:1: a record of schema 2, not 1\n"},
      {R"({"schema":1,"record":"pack","status":"packed","output":"a.qtd"})" "\n", 2, "",
       "qtd: records.jsonl:1: a packed record without a text_sha256\n"},
      {renamed(record, "a.qtd", "") + "\n", 2, "",
       "qtd: records.jsonl:1: a document written to standard output: no file to check\n"},
      {std::string(1 << 21, ' ') + "\n" + record + "\n", 2, "a.qtd: ok\n",
       "qtd: records.jsonl:1: a line longer than any record\n"},
  };
  for (const auto& c : cases) {
    write_file(dir + "/records.jsonl", c.records);
    const RunResult run = qtd({"check", "--against", "records.jsonl"}, dir);
    EXPECT_EQ(run.status, c.status) << c.records.substr(0, 200);
    EXPECT_EQ(run.out, c.out) << c.records.substr(0, 200);
    EXPECT_EQ(run.err, c.err) << c.records.substr(0, 200);
    const RunResult quiet = qtd({"check", "-q", "--against", "records.jsonl"}, dir);
    EXPECT_EQ(quiet.status, c.status);
    EXPECT_EQ(quiet.out + quiet.err, "");
  }

  // From standard input, on one job as on several.
  write_file(dir + "/records.jsonl", record + "\n" + other + "\n" + record + "\n");
  RunOptions from_input;
  from_input.input = "records.jsonl";
  for (const char* jobs : {"1", "4"}) {
    const RunResult run = qtd({"check", "-j", jobs, "--against", "-"}, dir, from_input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "a.qtd: ok\na.qtd: FAILED\na.qtd: ok\n");
  }

  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } refused[] = {
      {{"check", "--against", "records.jsonl", "a.qtd"}, 2,
       "qtd: --against takes no documents: its records name them\nTry 'qtd check --help'.\n"},
      {{"check", "--against", "records.jsonl", "-r", "."}, 2,
       "qtd: --against takes no documents: its records name them\nTry 'qtd check --help'.\n"},
      {{"check", "--json", "--against", "records.jsonl"}, 2,
       "qtd: --against and --json contradict each other\nTry 'qtd check --help'.\n"},
      {{"check", "--against", "records.jsonl", "--records", "out.jsonl"}, 2,
       "qtd: --against takes no --records, --shard or --base\nTry 'qtd check --help'.\n"},
      {{"check", "--against", "missing.jsonl"}, 3, "qtd: missing.jsonl: cannot read: No such file or directory\n"},
      {{"check", "--against", "."}, 3, "qtd: .: cannot read: Is a directory\n"},
  };
  for (const auto& c : refused) {
    const RunResult run = qtd(c.args, dir);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_EQ(run.out, "") << c.args.back();
    EXPECT_EQ(run.err, c.err) << c.args.back();
  }
}

// The SHA-256 of each file in `names`, as python's hashlib gives it: one a line.
std::string digests_of(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> args = {"-c",
                                   "import hashlib, sys\n"
                                   "for name in sys.argv[1:]: print(hashlib.sha256(open(name, 'rb').read()).hexdigest())"};
  args.insert(args.end(), names.begin(), names.end());
  return run_program(PYTHON3_BIN, args, dir).out;
}

// The values of `key` in the records of `out`, one a line.
std::string values_in(const std::string& out, const std::string& key) {
  std::string values;
  for (const std::string& line : lines_of(out)) {
    const size_t at = line.find("\"" + key + "\":\"");
    values += (at == std::string::npos ? "none" : line.substr(at + key.size() + 4, 64)) + "\n";
  }
  return values;
}

// The digests are of the text as read and of the document as the file
// holds it: for one long input read ahead on a thread of the library's,
// for a batch, for auto's TEXT, and for a device written from memory.
TEST(Against, DigestsAreOfTheTextReadAndTheDocumentWritten) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/long.txt", some_text(3 << 20));
  write_file(dir + "/short.txt", "short");
  write_file(dir + "/noise.bin", random_bytes(100000, 7));
  const std::vector<std::string> date = {"--date", "202401010000"};
  const struct {
    std::vector<std::string> args, texts, documents;
  } cases[] = {
      {{"long.txt"}, {"long.txt"}, {"long.txt.qtd"}},
      {{"long.txt", "short.txt", "noise.bin"}, {"long.txt", "short.txt", "noise.bin"},
       {"long.txt.qtd", "short.txt.qtd", "noise.bin.qtd"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"pack", "--json", "-f"};
    args.insert(args.end(), date.begin(), date.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult pack = qtd(args, dir);
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(values_in(pack.out, "text_sha256"), digests_of(dir, c.texts));
    EXPECT_EQ(values_in(pack.out, "document_sha256"), digests_of(dir, c.documents));
  }
  // The records of --records carry them too, and check --against reads
  // that file, its summary passed over.
  const RunResult records = qtd({"pack", "-f", "--date", "202401010000", "--records", "r.jsonl", "short.txt"}, dir);
  ASSERT_EQ(records.status, 0) << records.err;
  EXPECT_EQ(values_in(read_file(dir + "/r.jsonl"), "text_sha256"), digests_of(dir, {"short.txt"}) + "none\n");
  EXPECT_EQ(qtd({"check", "--against", "r.jsonl"}, dir).out, "short.txt.qtd: ok\n");
  // A device takes the document from memory: the same bytes as the file.
  const RunResult device = qtd({"pack", "--json", "--date", "202401010000", "-o", "/dev/null", "noise.bin"}, dir);
  ASSERT_EQ(device.status, 0) << device.err;
  EXPECT_EQ(values_in(device.out, "document_sha256"), digests_of(dir, {"noise.bin.qtd"}));
}

}  // namespace
