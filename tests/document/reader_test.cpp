/*
 * Checks the document reader and the builder against documents from a shared helper. Intact
 * documents are read into a layout whose fields are compared; damaged ones are made by cutting,
 * extending or overwriting a good document, and the reader must refuse them with a message that
 * names the place. The offsets written out here follow from the format, so a change of the layout
 * changes them as well.
 */
#include <gtest/gtest.h>

#include "document/document.h"
#include "expected_document.h"
#include "support.h"

namespace {

bool read(const std::string& bytes, DocumentLayout* view, std::string* error) {
  return read_document(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), view, error);
}

std::string demo_file() { return expected_demo_document(); }

TEST(ReadDocument, AcceptsWhatTheWritersWrite) {
  DocumentLayout view;
  std::string error;
  const std::string payload = random_bytes(2 * 65535 + 7, 4);
  ASSERT_TRUE(read(expected_document(payload, size_slot("999"), true), &view, &error)) << error;
  EXPECT_FALSE(view.demo);
  EXPECT_EQ(view.table_name, "QUINTAR_DOCUMENT");
  EXPECT_EQ(view.field_infos.size(), 8u);
  EXPECT_EQ(view.mode, MODE_LZW);
  EXPECT_EQ(view.metadata[0], "0.1 ALPHA");
  EXPECT_EQ(view.size_unpack, 999u);
  ASSERT_EQ(view.chunks.size(), 3u);
  EXPECT_EQ(view.chunks[2].len, 7u);
  // The metadata ends at 403; three chunk heads of 6 bytes and two full chunks precede the last
  // chunk's data, which gives 131491.
  EXPECT_EQ(view.chunks[2].offset, 403u + 6 * 3 + 2 * 65535);
  EXPECT_EQ(view.payload_size, payload.size());

  ASSERT_TRUE(read(expected_document("", size_slot("0"), false), &view, &error)) << error;
  EXPECT_EQ(view.mode, MODE_TEXT);
  // An empty payload still has one chunk.
  EXPECT_EQ(view.chunks.size(), 1u);

  ASSERT_TRUE(read(demo_file(), &view, &error)) << error;
  EXPECT_TRUE(view.demo);
  EXPECT_EQ(view.chunks[0].len, 4u);
}

TEST(ReadDocument, RejectsEveryTruncation) {
  const std::string document = expected_document("hello", size_slot("5"), false);
  // Runs from the empty file to one byte short; the whole document is valid and left out.
  for (size_t cut = 0; cut < document.size(); ++cut) {
    DocumentLayout view;
    std::string error;
    EXPECT_FALSE(read(document.substr(0, cut), &view, &error)) << cut;
    EXPECT_NE(error.find("offset"), std::string::npos) << cut << ": " << error;
  }
}

TEST(ReadDocument, NamesTheFieldAtFault) {
  const std::string good = expected_document("hello", size_slot("5"), false);
  // Overwrites without changing the length, so the offsets after the edit still hold. Bytes with a
  // zero among them need the counted string form, or the literal would end at the zero.
  const auto edited = [&good](size_t at, const std::string& bytes) {
    std::string d = good;
    d.replace(at, bytes.size(), bytes);
    return d;
  };
  // Seven metadata items of 27 bytes, a 6-byte head and a 21-byte slot, begin at 214. MODE is item
  // 1, so its slot is at 214 + 27 + 6 = 247; SIZEUNPACK is item 6, at 214 + 162 + 6 = 382; CONTENT
  // begins at 403 with its length 2 bytes in. The good document has one chunk, hence 8 fields.
  const struct {
    std::string document;
    const char* names;
  } cases[] = {
      {edited(19, "X"), "offset 19: TableName"},
      {edited(20, le32(9)), "offset 20: NumberofFieldnInfos"},
      {edited(20, le32(0x7FFFFFFF)), "NumberofFieldnInfos"},
      {edited(209, le32(2)), "NumberOfRecords"},
      {edited(213, "\x09"), "NumberOfFields"},                // one chunk too many announced
      {edited(213, "\x07"), "NumberOfFields"},                // one too few
      {edited(403 + 2, le32(1000)), "FieldData[7] (CONTENT) len"},  // length enlarged past the end
      {edited(214 + 27 + 6, std::string("FOO\0", 4)), "MODE"},
      {edited(214 + 6 * 27 + 6, std::string("12x\0", 4)), "SIZEUNPACK"},
      // The slots of MODE and SIZEUNPACK hold what the writers leave after
      // the value's zero: zeros after "TEXT", the rest of "500000" after "5".
      {edited(247 + 5, "x"), "offset 252: MODE: slot byte 5 is 0x78"},
      {edited(247 + 20, "\x01"), "offset 267: MODE"},
      {edited(382 + 2, "9"), "offset 384: SIZEUNPACK: slot byte 2 is 0x39, but the writers leave 0x30"},
      {edited(382 + 2, std::string(4, '\0')), "offset 384: SIZEUNPACK"},
      {edited(382 + 6, "\x01"), "offset 388: SIZEUNPACK"},
      {good + std::string(1, '\0'), "after the trailing zero byte"},
      {good.substr(0, good.size() - 1), "trailing zero byte: missing"},
  };
  for (const auto& c : cases) {
    DocumentLayout view;
    std::string error;
    EXPECT_FALSE(read(c.document, &view, &error)) << c.names;
    EXPECT_NE(error.find(c.names), std::string::npos) << "want '" << c.names << "' in: " << error;
  }
}

TEST(ReadDocument, ModeFillOfAnLzwDocument) {
  // "LZW" over "TEXT" leaves zeros only: the byte after the zero too.
  std::string document = expected_document("x", size_slot("1"), true);
  DocumentLayout view;
  std::string error;
  ASSERT_TRUE(read(document, &view, &error)) << error;
  // The value still reads LZW; only the byte behind its zero, at 247 + 4 = 251, is wrong, and that
  // alone is refused.
  document[247 + 4] = 'T';
  EXPECT_FALSE(read(document, &view, &error));
  EXPECT_NE(error.find("offset 251: MODE"), std::string::npos) << error;
}

TEST(BuildDocument, LzwPayloadTypesFullChunksThreeAndTheFinalChunkTwo) {
  // Two full chunks and a final one of 10 bytes, so both chunk types occur.
  const std::string payload = random_bytes(2 * 65535 + 10, 9);
  const std::vector<uint8_t> document =
      build_document(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 123456, MODE_LZW);
  EXPECT_EQ(std::string(document.begin(), document.end()), expected_document(payload, size_slot("123456"), true));
}

}  // namespace
