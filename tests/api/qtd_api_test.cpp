// The C interface as a caller sees it: results, statuses and the bytes of
// the documents it builds, against hand-worked expectations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "expected_document.h"
#include "qtd.h"
#include "support.h"

namespace {

// Runs the library through its C functions and holds the results against byte strings and offsets
// worked out in the tests. build makes a document in memory and text_of opens one and collects its
// text through append, so many tests build, change some bytes at a known offset and read back.
// PieceReader with read_piece feeds the streaming builders, and PlacedBytes with place_bytes takes
// what they write; both can be told to fail partway. The offsets rest on one layout: seven
// metadata items of 27 bytes from 214, then the content from 403.
int append(void* context, const void* data, size_t size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
  return 1;
}

// Passes no options and copies the result before releasing it. A failed build gives an empty
// string, so tests look at *status for the reason.
std::string build(const std::string& text, int storage, const std::vector<qtd_value>& values, qtd_status* status) {
  void* bytes = nullptr;
  size_t size = 0;
  *status = qtd_document_build(text.data(), text.size(), storage, values.data(), values.size(), nullptr, &bytes,
                               &size);
  std::string document = bytes != nullptr ? std::string(static_cast<const char*>(bytes), size) : "";
  qtd_free(bytes);
  return document;
}

// The text of a document, or the status that stopped it.
qtd_status text_of(const std::string& document, std::string* text, std::string* message = nullptr) {
  qtd_document* doc = nullptr;
  char error[256];
  qtd_status status = qtd_document_open(document.data(), document.size(), &doc, error, sizeof error);
  if (message != nullptr) *message = error;
  // Without an open document there is nothing to decode or free. Past this point the document is
  // freed whether or not decoding succeeds, and the text decoded before a fault stays in *text.
  if (status != QTD_OK) return status;
  status = qtd_document_text(doc, nullptr, append, text, nullptr);
  qtd_document_free(doc);
  return status;
}

TEST(LibraryCodec, CompressesAndDecompressesTheWorkedExample) {
  char stream[16];
  size_t size = 0;
  ASSERT_EQ(qtd_lzw_compress("ab", 2, stream, sizeof stream, &size), QTD_OK);
  EXPECT_EQ(std::string(stream, size), AB_STREAM);
  // The same input with room for 3 bytes must be refused, as the stream is longer than that.
  EXPECT_EQ(qtd_lzw_compress("ab", 2, stream, 3, &size), QTD_ERROR_BUFFER_TOO_SMALL);
  // Even an empty text makes a stream, so the bound for 0 bytes is not 0.
  EXPECT_GE(qtd_lzw_compress_bound(0), 2u);

  std::string text;
  uint64_t text_size = 0;
  EXPECT_EQ(qtd_lzw_decompress(AB_STREAM.data(), AB_STREAM.size(), nullptr, append, &text, &text_size), QTD_OK);
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(text_size, 2u);
  // A stream cut after 2 bytes is reported as truncated, not as corrupt. The last argument may be
  // null when the size is not wanted.
  EXPECT_EQ(qtd_lzw_decompress(AB_STREAM.data(), 2, nullptr, append, &text, nullptr), QTD_ERROR_TRUNCATED);

  void* decoded = nullptr;
  size_t decoded_size = 0;
  // A limit of 2 is exactly the size of the text and is enough, so the limit is inclusive.
  ASSERT_EQ(qtd_lzw_decompress_alloc(AB_STREAM.data(), AB_STREAM.size(), nullptr, 2, &decoded, &decoded_size), QTD_OK);
  EXPECT_EQ(std::string(static_cast<char*>(decoded), decoded_size), "ab");
  qtd_free(decoded);
  // decoded still holds the address freed above, so finding it null afterwards shows that a
  // failing call resets it. The limit of SIZE_MAX leaves the bytes themselves as the cause of the
  // failure.
  EXPECT_EQ(qtd_lzw_decompress_alloc("\xFF\xFF\xFF", 3, nullptr, SIZE_MAX, &decoded, &decoded_size), QTD_ERROR_CORRUPT);
  EXPECT_EQ(decoded, nullptr);
  // One byte more than the limit allows is refused.
  EXPECT_EQ(qtd_lzw_decompress_alloc(AB_STREAM.data(), AB_STREAM.size(), nullptr, 1, &decoded, &decoded_size),
            QTD_ERROR_LIMIT);
  EXPECT_EQ(decoded, nullptr);
  EXPECT_EQ(decoded_size, 0u);
}

TEST(LibraryCodec, BoundHoldsForTheWorstInputs) {
  for (const std::string& text : {random_bytes(100000, 1), std::string(), std::string(1, 'x')}) {
    // The buffer is exactly as large as the bound, so a bound that is one byte short for one of
    // these texts makes the compression fail with QTD_ERROR_BUFFER_TOO_SMALL.
    std::string stream(qtd_lzw_compress_bound(text.size()), '\0');
    size_t size = 0;
    ASSERT_EQ(qtd_lzw_compress(text.data(), text.size(), stream.data(), stream.size(), &size), QTD_OK);
    std::string back;
    ASSERT_EQ(qtd_lzw_decompress(stream.data(), size, nullptr, append, &back, nullptr), QTD_OK);
    EXPECT_EQ(back, text);
  }
}

TEST(LibraryDocument, DefaultsGiveTheBytesQtdpackWrites) {
  qtd_status status;
  EXPECT_EQ(build("abc", QTD_STORAGE_TEXT, {}, &status), expected_document("abc", size_slot("3"), false));
  EXPECT_EQ(status, QTD_OK);
  const std::string lzw = build("ab", QTD_STORAGE_LZW, {}, &status);
  EXPECT_EQ(lzw, expected_document(AB_STREAM, size_slot("2"), true));
}

TEST(LibraryDocument, ChosenMetadataFillsZeroedSlotsAndIsNeverCut) {
  qtd_status status;
  const std::string document =
      build("x", QTD_STORAGE_TEXT, {{"DOCNAME", "Poem"}, {"AUTHOR", "A. Writer"}, {"DATE", "202612221200"}}, &status);
  ASSERT_EQ(status, QTD_OK);
  // An item is a 6-byte head and a 21-byte value, so the value of item k starts at 220 + 27 * k:
  // DOCNAME, item 2, at 274 and DATE, item 5, at 355.
  const size_t value = 214 + 6;  // metadata item 0's value
  EXPECT_EQ(document.substr(value + 2 * 27, 21), padded("Poem", 21));
  EXPECT_EQ(document.substr(value + 3 * 27, 21), padded("A. Writer", 21));
  EXPECT_EQ(document.substr(value + 4 * 27, 21), padded("DUMMY_PUBLISHER", 21));
  EXPECT_EQ(document.substr(value + 5 * 27, 21), padded("202612221200", 21));

  const std::string twenty(20, 'a');
  // 20 bytes are the longest value a slot of 21 takes, as one byte stays zero after it. A value of
  // 21 bytes is refused, not shortened.
  build("x", QTD_STORAGE_LZW, {{"DOCNAME", twenty.c_str()}}, &status);
  EXPECT_EQ(status, QTD_OK);
  const std::string twenty_one(21, 'a');
  EXPECT_EQ(build("x", QTD_STORAGE_LZW, {{"PUBLISHER", twenty_one.c_str()}}, &status), "");
  EXPECT_EQ(status, QTD_ERROR_VALUE_TOO_LONG);
}

TEST(LibraryDocument, SetMetadataChangesOnlyTheSlotsGiven) {
  const size_t value = 214 + 6;  // metadata item 0's value
  const std::string original = expected_document(AB_STREAM, size_slot("2"), true);
  std::string document = original;
  // The old value is longer than the new one: no byte of it may remain.
  const std::vector<qtd_value> metadata = {{"DOCNAME", "new"}, {"PUBLISHER", "Press"}};
  ASSERT_EQ(qtd_document_set_metadata(document.data(), document.size(), metadata.data(), metadata.size()), QTD_OK);
  std::string expected = original;
  expected.replace(value + 2 * 27, 21, padded("new", 21));
  expected.replace(value + 4 * 27, 21, padded("Press", 21));
  EXPECT_EQ(document, expected);

  // Refusals change nothing.
  const std::string twenty_one(21, 'a');
  // The first value would fit and the second is a byte too long. DOCNAME must stay as it was, so
  // the values have to be checked before the first one is written.
  const std::vector<qtd_value> too_long = {{"DOCNAME", "fine"}, {"AUTHOR", twenty_one.c_str()}};
  const std::vector<qtd_value> formed = {{"SIZEUNPACK", "1"}};
  // Dropping the last byte takes away the zero byte that ends the document, which is enough to
  // make it malformed.
  std::string damaged = original.substr(0, original.size() - 1);
  std::string demo = expected_demo_document();
  const struct {
    std::string* bytes;
    const std::vector<qtd_value>* values;
    qtd_status status;
  } refusals[] = {
      {&document, &too_long, QTD_ERROR_VALUE_TOO_LONG},
      {&damaged, &metadata, QTD_ERROR_MALFORMED},
      {&demo, &metadata, QTD_ERROR_INVALID_ARGUMENT},
      {&document, &formed, QTD_ERROR_NOT_SETTABLE},
  };
  for (const auto& r : refusals) {
    // The copy is taken in each round because document already carries the new names from the
    // successful call above and no longer equals original.
    const std::string before = *r.bytes;
    EXPECT_EQ(qtd_document_set_metadata(r.bytes->data(), r.bytes->size(), r.values->data(), r.values->size()),
              r.status);
    EXPECT_EQ(*r.bytes, before);
  }
  EXPECT_EQ(qtd_document_set_metadata(nullptr, 0, metadata.data(), metadata.size()), QTD_ERROR_INVALID_ARGUMENT);
}

TEST(LibraryDocument, ReadsBackInfoChunksAndText) {
  // 131077 bytes fill two chunks of 65535 and leave 7 for a third, so both full chunks and a short
  // last one are read back.
  const std::string text = random_bytes(2 * 65535 + 7, 4, 3);
  qtd_status status;
  const std::string document = build(text, QTD_STORAGE_TEXT, {}, &status);
  qtd_document* doc = nullptr;
  ASSERT_EQ(qtd_document_open(document.data(), document.size(), &doc, nullptr, 0), QTD_OK);
  const qtd_document_info* info = qtd_document_get_info(doc);
  EXPECT_EQ(info->demo, 0);
  EXPECT_EQ(info->storage, QTD_STORAGE_TEXT);
  EXPECT_STREQ(info->table_name, "QUINTAR_DOCUMENT");
  EXPECT_EQ(info->field_count, 8u);
  qtd_field field;
  ASSERT_EQ(qtd_document_get_field(doc, 7, &field), QTD_OK);
  EXPECT_EQ(field.id, 7);
  EXPECT_STREQ(field.name, "CONTENT");
  EXPECT_EQ(field.type, 2);
  EXPECT_STREQ(qtd_document_value(doc, 2), "DUMMY_DOCNAME");
  EXPECT_EQ(info->text_size, text.size());
  EXPECT_EQ(info->chunk_count, 3u);
  qtd_chunk chunk;
  ASSERT_EQ(qtd_document_get_chunk(doc, 2, &chunk), QTD_OK);
  // The content starts at 214 + 7 * 27 = 403. Two full chunks with their heads take 131082 bytes,
  // and the third chunk's own head 6 more, so its bytes start at 131491. Its id is 7 + 2 = 9,
  // counting on from CONTENT's id 7.
  EXPECT_EQ(chunk.offset, 403u + 2 * (6 + 65535) + 6);
  EXPECT_EQ(chunk.length, 7u);
  EXPECT_EQ(chunk.id, 9);
  EXPECT_EQ(qtd_document_get_chunk(doc, 3, &chunk), QTD_ERROR_INVALID_ARGUMENT);
  qtd_document_free(doc);

  std::string back;
  EXPECT_EQ(text_of(document, &back), QTD_OK);
  EXPECT_EQ(back, text);
}

TEST(LibraryDocument, FaultsAreReturned) {
  qtd_status status;
  std::string document = build("abc", QTD_STORAGE_TEXT, {}, &status);
  std::string text;
  std::string message;
  // 100 bytes end inside the fourth field descriptor, which runs from 93 to 116. The message must
  // begin with the offset of the fault.
  EXPECT_EQ(text_of(document.substr(0, 100), &text, &message), QTD_ERROR_MALFORMED);
  EXPECT_EQ(message.rfind("offset ", 0), 0u) << message;

  // The offset is 382, the first byte of item 6's value, where the digit '3' stands.
  document[214 + 6 * 27 + 6] = '2';  // SIZEUNPACK 2 for a text of 3 bytes
  text.clear();
  EXPECT_EQ(text_of(document, &text), QTD_ERROR_SIZE_MISMATCH);
  EXPECT_EQ(text, "ab");  // never more than the document says

  // The stream starts at 409, so the byte changed is its third, at 411. The status differs from
  // the one for a wrong size because decoding itself fails.
  std::string lzw = build("ab", QTD_STORAGE_LZW, {}, &status);
  lzw[403 + 6 + 2] = '\xFF';  // a code no encoder writes there
  EXPECT_EQ(text_of(lzw, &text), QTD_ERROR_CORRUPT);
  EXPECT_STREQ(qtd_status_text(QTD_ERROR_CORRUPT), "LZW stream holds an impossible code");
  // Numbers on both sides of the known statuses, the lowest int among them, must give a text and
  // not read outside a table.
  for (const int unknown : {16, -1, 99, INT32_MIN}) EXPECT_STREQ(qtd_status_text(unknown), "unknown status");

  // The check of qtd check, in its words: the text's length against
  // SIZEUNPACK, or the offset of CONTENT's first chunk (403 + 6).
  const std::string good = build("abc", QTD_STORAGE_TEXT, {}, &status);
  const struct {
    const std::string* document;
    qtd_status status;
    const char* message;
  } checks[] = {
      {&good, QTD_OK, ""},
      {&document, QTD_ERROR_SIZE_MISMATCH, "SIZEUNPACK: 2, but the text holds more than 2 bytes"},
      {&lzw, QTD_ERROR_CORRUPT, "offset 409: CONTENT: LZW stream holds an impossible code"},
  };
  for (const auto& check : checks) {
    qtd_document* opened = nullptr;
    ASSERT_EQ(qtd_document_open(check.document->data(), check.document->size(), &opened, nullptr, 0), QTD_OK);
    // Filled beforehand so that the successful check must be seen to write an empty message, not
    // to leave the buffer alone.
    char message[80] = "not written";
    EXPECT_EQ(qtd_document_check(opened, nullptr, message, sizeof message), check.status);
    EXPECT_STREQ(message, check.message);
    qtd_document_free(opened);
  }
}

// A document's parts as "name offset length", each on a line.
std::string parts_of(const std::string& bytes) {
  qtd_part* parts = nullptr;
  // Starts at a wrong count, so the empty list for an empty input shows that the library itself
  // sets it to 0.
  size_t count = 99;
  EXPECT_EQ(qtd_document_parts(bytes.data(), bytes.size(), &parts, &count), QTD_OK);
  std::string listed;
  for (size_t k = 0; k < count; ++k)
    listed += std::string(parts[k].name) + " " + std::to_string(parts[k].offset) + " " +
              std::to_string(parts[k].length) + "\n";
  qtd_free(parts);
  return listed;
}

TEST(LibraryDocument, PartsLieWhereTheLayoutPutsThem) {
  // The header's fields, 8 descriptors of 23 bytes from 24, the record's
  // count at 213 and 7 items of 6 + 21 bytes from 214: the same for every
  // converted document.
  std::string head = "TableName 0 20\nNumberofFieldnInfos 20 4\n";
  for (int k = 0; k < 8; ++k) head += "FieldInfo[" + std::to_string(k) + "] " + std::to_string(24 + 23 * k) + " 23\n";
  head += "SecondarKeyField 208 1\nNumberOfRecords 209 4\nRecord[0] NumberOfFields 213 1\n";
  const char* names[] = {"VERSION", "MODE", "DOCNAME", "AUTHOR", "PUBLISHER", "DATE", "SIZEUNPACK"};
  for (int i = 0; i < 7; ++i)
    head += "Record[0] FieldData[" + std::to_string(i) + "] (" + names[i] + ") " + std::to_string(214 + 27 * i) + " 27\n";
  qtd_status status;
  std::string hello = build("hello", QTD_STORAGE_TEXT, {}, &status);
  // 403 bytes before the content, a head of 6, the 5 bytes of "hello" and the closing zero make
  // 415.
  ASSERT_EQ(hello.size(), 415u);
  EXPECT_EQ(parts_of(hello), head + "Record[0] FieldData[7] (CONTENT) 403 11\ntrailing zero byte 414 1\n");

  // Two chunks: 65535 bytes and the rest, each after its 6-byte head.
  const std::string wide = build(std::string(65536, 'a'), QTD_STORAGE_TEXT, {}, &status);
  EXPECT_EQ(parts_of(wide), head + "Record[0] FieldData[7] (CONTENT) 403 65541\nRecord[0] FieldData[8] (CONTENT) 65944 "
                                   "7\ntrailing zero byte 65951 1\n");

  // Cut short: the walk ends in the part the bytes end in, within an item's
  // head (295 + 5 of 6 bytes) or within a chunk's content.
  const size_t third_item = head.find("Record[0] FieldData[3]");
  EXPECT_EQ(parts_of(hello.substr(0, 300)), head.substr(0, third_item) + "Record[0] FieldData[3] (AUTHOR) 295 5\n");
  EXPECT_EQ(parts_of(hello.substr(0, 405)), head + "Record[0] FieldData[7] (CONTENT) 403 2\n");

  // A chunk's len of 3 for its 5 bytes: the chunk as its len says, then
  // the next byte taken for the trailing zero and the rest after it.
  std::string short_len = hello;
  // The low byte of the chunk's len is at 405. With 3 in place of 5 the chunk ends at 403 + 6 + 3
  // = 412, so the second 'l' of... the byte at 412 is listed as the trailing zero and 2 of the 415
  // bytes are left over.
  short_len[403 + 2] = 3;
  EXPECT_EQ(parts_of(short_len), head + "Record[0] FieldData[7] (CONTENT) 403 9\ntrailing zero byte 412 1\n"
                                        "bytes after the document 413 2\n");

  // The demonstration document: one item of 6 + 4 bytes, no trailing zero.
  const std::string demo = expected_demo_document();
  // The demonstration document shares the parts up to 214 with the converted ones, so head is cut
  // before its first FieldData line.
  const std::string demo_head = head.substr(0, head.find("Record[0] FieldData"));
  EXPECT_EQ(parts_of(demo + "xy"),
            demo_head + "Record[0] FieldData[0] (demonstration) 214 10\nbytes after the document 224 2\n");

  EXPECT_EQ(parts_of(""), "");
  EXPECT_EQ(parts_of("QUINTAR"), "TableName 0 7\n");
  // An address that is not null and a count that is not 0, so that both are seen to be reset on
  // failure. The pointer is not followed.
  qtd_part* parts = reinterpret_cast<qtd_part*>(&status);
  size_t count = 5;
  EXPECT_EQ(qtd_document_parts(nullptr, 1, &parts, &count), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(parts, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(qtd_document_parts("x", 1, nullptr, &count), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qtd_document_parts("x", 1, &parts, nullptr), QTD_ERROR_INVALID_ARGUMENT);
}

// A reader that hands out `text` in pieces of at most `piece` bytes, then
// `endless` bytes of 'x' without end, or fails after `fail_after` bytes.
struct PieceReader {
  // Not read when endless is set. Otherwise at is the position in it, while handed counts the
  // bytes given out in either mode.
  std::string text;
  size_t piece;
  bool endless;
  size_t fail_after;
  size_t at;
  uint64_t handed;
};

// The failure is tested before a piece is given, so the count can pass fail_after by part of a
// piece. With pieces of 100 and a fail_after of 1000, given room for each, ten pieces go out and
// the eleventh call returns -1. SIZE_MAX in fail_after means no failure in practice.
ptrdiff_t read_piece(void* context, void* buffer, size_t capacity) {
  auto* r = static_cast<PieceReader*>(context);
  if (r->handed >= r->fail_after) return -1;
  // An endless reader has no remaining length to respect, so piece stands in for it. For a text
  // the remainder falls to 0 at the end, and so does the result.
  size_t n = std::min({capacity, r->piece, r->endless ? r->piece : r->text.size() - r->at});
  if (r->endless) {
    std::memset(buffer, 'x', n);
  } else {
    std::memcpy(buffer, r->text.data() + r->at, n);
    r->at += n;
  }
  r->handed += n;
  return static_cast<ptrdiff_t>(n);
}

TEST(LibraryDocument, BuiltFromPiecesAsFromMemory) {
  const std::string text = random_bytes(200000, 12, 30);
  for (const int storage : {QTD_STORAGE_LZW, QTD_STORAGE_TEXT}) {
    // Single bytes, pieces that do not line up with the chunks (16 of 4093 are 65488, 47 short of
    // 65535), and a piece larger than the whole text.
    for (const size_t piece : {size_t{1}, size_t{4093}, size_t{1} << 20}) {
      PieceReader reader = {text, piece, false, SIZE_MAX, 0, 0};
      void* bytes = nullptr;
      size_t size = 0;
      ASSERT_EQ(qtd_document_build_from(read_piece, &reader, storage, nullptr, 0, nullptr, &bytes, &size), QTD_OK);
      const std::string payload = storage == QTD_STORAGE_LZW ? pack_codes(reference_codes(text)) : text;
      // Comparing inside EXPECT_TRUE keeps a failure from printing two binary strings of some
      // 200000 bytes; the piece size is printed in their place.
      EXPECT_TRUE(std::string(static_cast<const char*>(bytes), size) ==
                  expected_document(payload, size_slot(std::to_string(text.size())), storage == QTD_STORAGE_LZW))
          << piece;
      qtd_free(bytes);
    }
  }
}

TEST(LibraryDocument, BuildFromStopsOnFailuresAndAtTheLimit) {
  // Not null at the start, so the check after the failed call shows that the library cleared it.
  void* bytes = reinterpret_cast<void*>(1);
  size_t size = 0;
  PieceReader failing = {"", 100, true, 1000, 0, 0};
  EXPECT_EQ(qtd_document_build_from(read_piece, &failing, QTD_STORAGE_LZW, nullptr, 0, nullptr, &bytes, &size),
            QTD_ERROR_INPUT);
  EXPECT_EQ(bytes, nullptr);
  const qtd_value long_author = {"AUTHOR", "an author of 21 bytes"};
  PieceReader untouched = {"abc", 100, false, SIZE_MAX, 0, 0};
  EXPECT_EQ(qtd_document_build_from(read_piece, &untouched, QTD_STORAGE_TEXT, &long_author, 1, nullptr, &bytes, &size),
            QTD_ERROR_VALUE_TOO_LONG);
  // No byte was asked for, so the values are checked before the input is read. A refused value
  // therefore leaves the caller's input where it was.
  EXPECT_EQ(untouched.handed, 0u);
  // An endless input ends within a piece of the limit (for LZW, qtd pack on
  // /dev/urandom shows it).
  PieceReader endless = {"", 65536, true, SIZE_MAX, 0, 0};
  EXPECT_EQ(qtd_document_build_from(read_piece, &endless, QTD_STORAGE_TEXT, nullptr, 0, nullptr, &bytes, &size),
            QTD_ERROR_TOO_LARGE);
  // Together the two checks fix where reading stops: after the limit has been passed, but by no
  // more than one piece of 65536 bytes.
  EXPECT_LE(endless.handed, QTD_PAYLOAD_MAX + 65536);
  EXPECT_GT(endless.handed, QTD_PAYLOAD_MAX);
  EXPECT_EQ(bytes, nullptr);
}

// A sink that lays each write at its offset, or refuses the write at
// `fail_at` bytes.
struct PlacedBytes {
  std::string bytes;
  // Measured against the sum of the accepted sizes in taken, not against an offset, so writes that
  // go back to earlier places count too.
  size_t fail_at;
  size_t taken;
};

// A refused write returns 0 and changes neither the bytes nor the count.
int place_bytes(void* context, uint64_t offset, const void* data, size_t size) {
  auto* placed = static_cast<PlacedBytes*>(context);
  if (placed->taken + size > placed->fail_at) return 0;
  placed->taken += size;
  // Gaps are filled with 0x55 and not with zeros. A range the library forgot to write then differs
  // from the expected document even where zeros belong.
  if (placed->bytes.size() < offset + size) placed->bytes.resize(offset + size, '\x55');
  placed->bytes.replace(offset, size, static_cast<const char*>(data), size);
  return 1;
}

// Texts whose payloads span several settled blocks, each ending inside a
// chunk: the hand-laid documents, and the info that opening them gives; on
// the calling thread and with the reading and writing on threads of the
// library's (where the machine has the CPUs), also when they fail.
TEST(LibraryDocument, WrittenAsItSettlesAsBuilt) {
  const std::string text = random_bytes(3000000, 13, 30);
  for (const unsigned threads : {1u, 4u}) {
    // The record starts with its own size, followed by the number of threads.
    const qtd_options options = {sizeof(qtd_options), threads};
    for (const int storage : {QTD_STORAGE_LZW, QTD_STORAGE_TEXT}) {
      PieceReader reader = {text, 65536, false, SIZE_MAX, 0, 0};
      PlacedBytes placed = {"", SIZE_MAX, 0};
      qtd_document_info info;
      ASSERT_EQ(qtd_document_write_from(read_piece, &reader, storage, nullptr, 0, &options, place_bytes, &placed,
                                        &info),
                QTD_OK);
      const std::string payload = storage == QTD_STORAGE_LZW ? pack_codes(reference_codes(text)) : text;
      // Guards the test itself: a payload of 2 MiB or less would no longer span the several blocks
      // this test is about.
      ASSERT_GT(payload.size(), size_t{2} << 20);
      EXPECT_TRUE(placed.bytes ==
                  expected_document(payload, size_slot(std::to_string(text.size())), storage == QTD_STORAGE_LZW))
          << threads;
      EXPECT_EQ(QTD_DOCUMENT_SIZE(info.payload_size), placed.bytes.size());
      qtd_document* opened = nullptr;
      ASSERT_EQ(qtd_document_open(placed.bytes.data(), placed.bytes.size(), &opened, nullptr, 0), QTD_OK);
      const qtd_document_info& read = *qtd_document_get_info(opened);
      // The info returned by the writing call must agree with what a reader finds in the bytes.
      // table_name is left out here and compared as text below, since std::tie would not be
      // certain to compare its characters.
      EXPECT_EQ(std::tie(info.demo, info.storage, info.field_count, info.secondary_key, info.text_size,
                         info.payload_size, info.chunk_count),
                std::tie(read.demo, read.storage, read.field_count, read.secondary_key, read.text_size,
                         read.payload_size, read.chunk_count));
      EXPECT_STREQ(info.table_name, read.table_name);
      qtd_document_free(opened);
    }
    PieceReader reader = {text, 65536, false, SIZE_MAX, 0, 0};
    // Takes 1 MiB in all and then refuses, which is well before the end of a payload of more than
    // 2 MiB.
    PlacedBytes refusing = {"", 1 << 20, 0};
    qtd_document_info info;
    // Set to 1 so that the 0 expected after the failure must come from the library.
    info.payload_size = 1;
    EXPECT_EQ(qtd_document_write_from(read_piece, &reader, QTD_STORAGE_LZW, nullptr, 0, &options, place_bytes,
                                      &refusing, &info),
              QTD_ERROR_OUTPUT);
    EXPECT_EQ(info.payload_size, 0u);
    PieceReader failing = {"", 100, true, 1000, 0, 0};
    EXPECT_EQ(qtd_document_write_from(read_piece, &failing, QTD_STORAGE_LZW, nullptr, 0, &options, place_bytes,
                                      &refusing, nullptr),
              QTD_ERROR_INPUT);
    // An endless input ends within a few blocks of the limit.
    PieceReader endless = {"", 65536, true, SIZE_MAX, 0, 0};
    PlacedBytes taking = {"", SIZE_MAX, 0};
    EXPECT_EQ(qtd_document_write_from(read_piece, &endless, QTD_STORAGE_TEXT, nullptr, 0, &options, place_bytes,
                                      &taking, nullptr),
              QTD_ERROR_TOO_LARGE);
    // The allowance is 2 MiB here, against one piece for the in-memory build, as input may be read
    // in whole blocks before the limit is noticed.
    EXPECT_LE(endless.handed, QTD_PAYLOAD_MAX + (size_t{2} << 20));
    // The failing reader has already used up its 1000 bytes and would return -1 at once. Getting
    // QTD_ERROR_INVALID_ARGUMENT and not QTD_ERROR_INPUT shows that the missing sink is found
    // before reading.
    EXPECT_EQ(qtd_document_write_from(read_piece, &failing, QTD_STORAGE_LZW, nullptr, 0, &options, nullptr, nullptr,
                                      nullptr),
              QTD_ERROR_INVALID_ARGUMENT);
  }
}

// The header and the library linked against the project's version as the
// build names it, the number worked out here from its three parts.
TEST(LibraryVersion, MatchesTheHeader) {
  unsigned major = 0, minor = 0, patch = 0;
  // All three numbers must be read before they are used; with fewer, the later checks would run on
  // zeros.
  ASSERT_EQ(std::sscanf(QTD_PROJECT_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  EXPECT_STREQ(QTD_VERSION_STRING, QTD_PROJECT_VERSION);
  EXPECT_STREQ(qtd_version_string(), QTD_PROJECT_VERSION);
  EXPECT_EQ(std::make_tuple(QTD_VERSION_MAJOR, QTD_VERSION_MINOR, QTD_VERSION_PATCH),
            std::make_tuple(int(major), int(minor), int(patch)));
  // Two decimal digits each for minor and patch: 1.2.3 would give 10203. The numbers keep the
  // order of versions as long as both stay below 100.
  EXPECT_EQ(qtd_version_number(), major * 10000 + minor * 100 + patch);
}

}  // namespace
