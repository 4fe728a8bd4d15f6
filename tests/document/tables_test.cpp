// The field table, the storage-mode table and the chunk rule, against the
// values of the format worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "document/document.h"
#include "support.h"

namespace {

TEST(FieldTable, RowsInIdOrderWithTheirDefaultsAndWhoSetsThem) {
  const struct {
    const char* name;
    const char* default_value;
    bool settable;
  } expected[] = {
      {"VERSION", "0.1 ALPHA", false},      {"MODE", "TEXT", false},      {"DOCNAME", "DUMMY_DOCNAME", true},
      {"AUTHOR", "DUMMY_AUTHOR", true},     {"PUBLISHER", "DUMMY_PUBLISHER", true},
      {"DATE", "199905051010", true},       {"SIZEUNPACK", "500000", false},
      {"CONTENT", "REAL CONTENTs here.", false},
  };
  ASSERT_EQ(BUILTIN_FIELD_COUNT, std::size(expected));
  for (uint32_t id = 0; id < BUILTIN_FIELD_COUNT; ++id) {
    const FieldDefinition& row = FIELD_DEFINITIONS[id];
    // A row's position is its id, so the table can be indexed with an id directly.
    EXPECT_EQ(row.id, id);
    EXPECT_STREQ(row.name, expected[id].name);
    EXPECT_STREQ(row.default_value, expected[id].default_value);
    EXPECT_EQ(row.settable, expected[id].settable) << row.name;
    EXPECT_EQ(find_field(expected[id].name), &row);
  }
  // Names match by exact case.
  EXPECT_EQ(find_field("docname"), nullptr);
}

TEST(FieldTable, ValuesOnlyForSettableFieldsAndWithinTheirSlot) {
  DocumentValues values = {};
  EXPECT_EQ(check_values(nullptr), VALUES_OK);
  EXPECT_EQ(check_values(&values), VALUES_OK);
  // Twenty characters and the closing zero fill a 21-byte slot exactly; one more has no room.
  const std::string twenty(20, 'n');
  values.text[FIELD_DOCNAME] = twenty.c_str();
  values.text[FIELD_DATE] = "202612221200";
  EXPECT_EQ(check_values(&values), VALUES_OK);
  const std::string twenty_one(21, 'a');
  values.text[FIELD_AUTHOR] = twenty_one.c_str();
  EXPECT_EQ(check_values(&values), VALUE_TOO_LONG);
  values.text[FIELD_AUTHOR] = nullptr;
  for (const uint32_t fixed : {FIELD_VERSION, FIELD_MODE, FIELD_SIZEUNPACK}) {
    DocumentValues one = {};
    // The value is short, so only the field itself can be the reason for the refusal.
    one.text[fixed] = "1";
    EXPECT_EQ(check_values(&one), VALUE_NOT_SETTABLE) << fixed;
  }
}

TEST(ChunkRule, CountsAndSizesAtTheEdges) {
  // The final chunk is never full, so the count is size / 65535 + 1: 65534 bytes take one chunk,
  // while 65535 fill one and need an empty second to end the payload.
  EXPECT_EQ(chunk_count(0), 1u);
  EXPECT_EQ(chunk_count(65534), 1u);
  EXPECT_EQ(chunk_count(65535), 2u);
  EXPECT_EQ(chunk_count(2 * 65535 - 1), 2u);
  EXPECT_EQ(chunk_count(2 * 65535), 3u);
  // NumberOfFields (one byte) counts 7 metadata items and the chunks.
  EXPECT_EQ(MAX_PAYLOAD_SIZE, 248u * 65535 - 1);
  // The largest payload fills 247 chunks and leaves the 248th, the last that 255 - 7 allows, one
  // byte short; one more byte would call for a 249th.
  EXPECT_EQ(chunk_count(MAX_PAYLOAD_SIZE), 248u);
  // 403 bytes up to the end of the metadata, one 6-byte chunk head and the closing zero make 410.
  // Each further chunk adds 6, so the largest document adds 247 of them.
  EXPECT_EQ(document_size(0), 410u);
  EXPECT_EQ(document_size(3), 413u);
  EXPECT_EQ(document_size(65535), 410u + 6 + 65535);
  EXPECT_EQ(MAX_DOCUMENT_SIZE, 410u + 6 * 247 + MAX_PAYLOAD_SIZE);
}

bool append_bytes(void* context, const uint8_t* data, size_t size) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  return true;
}

// A row's encoder over `text` in pieces of `piece` bytes.
std::string encode(const StorageModeRow& row, const std::string& text, size_t piece) {
  // The calls come in this order: create, update for each piece, finish, payload, destroy. An
  // empty text makes no update at all.
  void* state = row.encoder.create();
  EXPECT_NE(state, nullptr);
  for (size_t at = 0; at < text.size(); at += piece)
    EXPECT_TRUE(row.encoder.update(state, reinterpret_cast<const uint8_t*>(text.data()) + at,
                                   std::min(piece, text.size() - at)));
  EXPECT_TRUE(row.encoder.finish(state));
  size_t size = 0;
  const uint8_t* payload = row.encoder.payload(state, &size);
  // Copied before destroy, because the payload is a pointer obtained from the state.
  std::string bytes(reinterpret_cast<const char*>(payload), size);
  row.encoder.destroy(state);
  return bytes;
}

PayloadResult decode(const StorageModeRow& row, const std::string& payload, std::string* text) {
  // The reader is given the address of this local, which must live until decode has returned.
  const MemoryStream memory = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
  return row.decode(memory_reader(&memory), payload.size(), {append_bytes, text}, 1);
}

TEST(StorageModes, RowsNamesAndChunkTypes) {
  ASSERT_EQ(STORAGE_MODE_COUNT, 2u);
  EXPECT_STREQ(STORAGE_MODES[MODE_TEXT].name, "TEXT");
  EXPECT_STREQ(STORAGE_MODES[MODE_LZW].name, "LZW");
  EXPECT_EQ(STORAGE_MODES[MODE_TEXT].full_chunk_type, 2);
  EXPECT_EQ(STORAGE_MODES[MODE_LZW].full_chunk_type, 3);
  EXPECT_EQ(find_storage_mode("LZW"), &STORAGE_MODES[MODE_LZW]);
  EXPECT_EQ(find_storage_mode("TEXT"), &STORAGE_MODES[MODE_TEXT]);
  EXPECT_EQ(find_storage_mode("lzw"), nullptr);
  EXPECT_EQ(find_storage_mode(""), nullptr);
}

TEST(StorageModes, EachCodecGivesItsPayloadAndTheTextBack) {
  EXPECT_EQ(encode(STORAGE_MODES[MODE_TEXT], "ab", 1), "ab");
  EXPECT_EQ(encode(STORAGE_MODES[MODE_LZW], "ab", 1), AB_STREAM);
  // Random bytes hardly compress and the run of one letter compresses well, so the LZW codec meets
  // both extremes. Pieces of 7001 do not divide the 300000 bytes evenly, so the last is shorter.
  const std::string text = random_bytes(200000, 3) + std::string(100000, 'z');
  for (const StorageModeRow& row : STORAGE_MODES) {
    const std::string payload = encode(row, text, 7001);
    std::string back;
    const PayloadResult result = decode(row, payload, &back);
    EXPECT_EQ(result.status, LZW_OK) << row.name;
    EXPECT_TRUE(result.exact) << row.name;
    EXPECT_TRUE(back == text) << row.name;
  }
}

TEST(StorageModes, LzwPayloadWithABytePastItsStreamIsNotExact) {
  std::string text;
  // The stream decodes to its end, so the status is good, but the payload has one byte left over.
  const PayloadResult result = decode(STORAGE_MODES[MODE_LZW], AB_STREAM + std::string(1, '\0'), &text);
  EXPECT_EQ(result.status, LZW_OK);
  EXPECT_FALSE(result.exact);
  text.clear();
  // Two bytes end inside the stream, which shows in the status and not just in `exact`.
  EXPECT_EQ(decode(STORAGE_MODES[MODE_LZW], AB_STREAM.substr(0, 2), &text).status, LZW_TRUNCATED);
}

}  // namespace
