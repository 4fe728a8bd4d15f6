// qtdcat on single-field edits of documents built by hand: every byte the
// writers fix is checked and a fault is named by its offset and field; the
// free texts and the pad bits after END_CODE may hold anything.
#include <gtest/gtest.h>

#include "expected_document.h"
#include "support.h"

namespace {

std::string edited(std::string document, size_t at, const std::string& bytes) {
  document.replace(at, bytes.size(), bytes);
  return document;
}

std::string lzw_document(const std::string& stream, size_t text_size) {
  return expected_document(stream, size_slot(std::to_string(text_size)), true);
}

// A segment of literal codes, END_CODE at the width of the last one.
std::vector<RefCode> literals_and_end(const std::string& bytes) {
  std::vector<RefCode> codes;
  for (size_t k = 1; k <= bytes.size(); ++k)
    codes.push_back({static_cast<unsigned char>(bytes[k - 1]), k <= 254 ? 9 : 10});
  codes.push_back({257, codes.empty() ? 9 : codes.back().width});
  return codes;
}

struct Row {
  const char* what;
  std::string document;
  std::string expected;  // the text given back, or the start of the fault
  bool accepted;
};

void expect_rows(const std::vector<Row>& rows) {
  const std::string dir = make_scratch_dir();
  for (const Row& row : rows) {
    write_file(dir + "/doc.qtd", row.document);
    const RunResult run = run_program(QTDCAT_BIN, {"doc.qtd"}, dir);
    if (row.accepted) {
      EXPECT_EQ(run.status, 0) << row.what << ": " << run.err;
      EXPECT_TRUE(run.out == row.expected) << row.what;
    } else {
      const std::string want = "qtdcat: doc.qtd: malformed: " + row.expected;
      EXPECT_EQ(run.status, 1) << row.what;
      EXPECT_EQ(run.err.substr(0, want.size()), want) << row.what;
      EXPECT_EQ(run.out, "") << row.what;
    }
  }
}

TEST(QtdcatStrict, ConvertedDocument) {
  const std::string text = "to be or not to be, that is the question";
  const std::string stream = pack_codes(reference_codes(text));
  const std::string good = lzw_document(stream, text.size());
  const size_t end = good.size() - 1;  // the closing zero byte
  // The stream's unused high bits of its last byte, all set.
  uint64_t bits = 0;
  for (const RefCode& c : reference_codes(text)) bits += static_cast<uint64_t>(c.width);
  std::string pad_set = stream;
  pad_set.back() = static_cast<char>(pad_set.back() | (0xFF << (bits % 8)));
  expect_rows({
      {"as written", good, text, true},
      {"DOCNAME", edited(good, 214 + 2 * 27 + 6, std::string("My notes\0", 9)), text, true},
      {"AUTHOR empty", edited(good, 214 + 3 * 27 + 6, std::string(1, '\0')), text, true},
      {"DATE", edited(good, 214 + 5 * 27 + 6, "202612221200"), text, true},
      {"PUBLISHER, past its zero", edited(good, 214 + 4 * 27 + 6 + 18, "xy"), text, true},
      {"VERSION", edited(good, 214 + 6, std::string("2.0\0", 4)), text, true},
      {"pad bits set", lzw_document(pad_set, text.size()), text, true},
      {"TableName", edited(good, 0, "q"), "offset 0: TableName", false},
      {"TableName fill", edited(good, 16, "S"), "offset 16: TableName", false},
      {"FieldInfo id", edited(good, 24 + 2 * 23, "\x09"), "offset 70: FieldInfo[2] id", false},
      {"FieldInfo zeroed", edited(good, 24 + 23, std::string(23, '\0')), "offset 47: FieldInfo[1] id", false},
      {"FieldInfo name", edited(good, 24 + 3 * 23 + 1, "a"), "offset 94: FieldInfo[3] name", false},
      {"FieldInfo name fill", edited(good, 24 + 5 * 23 + 6, "X"), "offset 145: FieldInfo[5] name", false},
      {"FieldInfo type", edited(good, 24 + 7 * 23 + 22, "\x09"), "offset 207: FieldInfo[7] type", false},
      {"SecondarKeyField", edited(good, 208, std::string(1, '\0')), "offset 208: SecondarKeyField", false},
      {"NumberOfRecords", edited(good, 209, le32(0)), "offset 209: NumberOfRecords", false},
      {"metadata id", edited(good, 214 + 2 * 27, "\x05"), "offset 268: Record[0] FieldData[2] (DOCNAME) id", false},
      {"metadata type", edited(good, 214 + 5 * 27 + 1, "\x03"), "offset 350: Record[0] FieldData[5] (DATE) type", false},
      {"metadata len", edited(good, 214 + 3 * 27 + 2, le32(22)), "offset 297: Record[0] FieldData[3] (AUTHOR) len",
       false},
      {"MODE", edited(good, 214 + 27 + 6, std::string("ZIP\0", 4)), "offset 247: MODE", false},
      {"SIZEUNPACK leading zero", edited(good, 214 + 6 * 27 + 6, std::string("040\0", 4)), "offset 382: SIZEUNPACK",
       false},
      // After their zero MODE and SIZEUNPACK keep what the writers leave:
      // zeros after "LZW", the rest of "500000" after "40".
      {"MODE fill", edited(good, 214 + 27 + 6 + 10, "x"), "offset 257: MODE", false},
      {"SIZEUNPACK fill", edited(good, 214 + 6 * 27 + 6 + 3, "7"), "offset 385: SIZEUNPACK", false},
      {"chunk id", edited(good, 403, "\x08"), "offset 403: Record[0] FieldData[7] (CONTENT) id", false},
      {"chunk type", edited(good, 404, "\x03"), "offset 404: Record[0] FieldData[7] (CONTENT) type", false},
      {"chunk len", edited(good, 405, le32(1u << 30)), "offset 405: Record[0] FieldData[7] (CONTENT) len", false},
      {"closing zero byte", edited(good, end, "\x01"), "offset " + std::to_string(end) + ": trailing zero byte",
       false},
      {"a byte after the stream", lzw_document(stream + std::string(1, '\0'), text.size()), "offset 409: CONTENT",
       false},
  });
}

TEST(QtdcatStrict, StreamEnds) {
  // 254 literals: END_CODE is written with 9 bits and read with 10, ending
  // the 2295 bits of the stream's 287 bytes; its one pad bit may be set.
  const std::string bytes = random_bytes(254, 17);
  std::string wider = pack_codes(literals_and_end(bytes));
  ASSERT_EQ(wider.size(), 287u);
  wider[286] = static_cast<char>(wider[286] | 0x80);
  // 7 literals and END_CODE: 72 bits, so the length rule adds a whole byte.
  const std::string seven = pack_codes(literals_and_end("abcdefg"));
  ASSERT_EQ(seven.size(), 10u);
  // A final chunk of 65536 bytes, SIZEUNPACK to match.
  std::string big = expected_document(std::string(65534, 'a'), size_slot("65536"), false);
  big = edited(big, 405, le32(65536)).insert(409, "aa");
  expect_rows({
      {"END_CODE read one bit wider, pad bit set", lzw_document(wider, 254), bytes, true},
      {"a byte after it", lzw_document(wider + "x", 254), "offset 409: CONTENT", false},
      {"the length rule's last byte missing", lzw_document(seven.substr(0, 9), 7), "offset 409: CONTENT", false},
      {"the length rule's last byte", lzw_document(seven, 7), "abcdefg", true},
      {"a chunk of 65536 bytes", big, "offset 405: Record[0] FieldData[7] (CONTENT) len: 65536", false},
  });
}

TEST(QtdcatStrict, DemonstrationDocument) {
  const std::string demo = expected_header() + "\x01" + std::string("\x00\x00", 2) + le32(4) + "TEST";
  expect_rows({
      {"as written", demo, "TEST", true},
      {"TableName", edited(demo, 3, "T"), "offset 3: TableName", false},
      {"FieldInfo type", edited(demo, 24 + 4 * 23 + 22, "\x09"), "offset 138: FieldInfo[4] type", false},
      {"SecondarKeyField", edited(demo, 208, std::string(1, '\0')), "offset 208: SecondarKeyField", false},
      {"NumberOfRecords", edited(demo, 209, le32(2)), "offset 209: NumberOfRecords", false},
      {"field id", edited(demo, 214, "\x01"), "offset 214: Record[0] FieldData[0] (demonstration) id", false},
      {"field type", edited(demo, 215, "\x02"), "offset 215: Record[0] FieldData[0] (demonstration) type", false},
      {"field len", edited(demo, 216, le32(3)), "offset 216: Record[0] FieldData[0] (demonstration) len", false},
      {"content", edited(demo, 221, "A"), "offset 221: Record[0] FieldData[0] (demonstration) content", false},
      {"a byte after it", demo + "x", "offset 224: ", false},
  });
}

}  // namespace
