// qtd_document_open_from: a document read through the caller's positional
// read function, its layout from the bytes around the payload and its
// payload as the text is decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "expected_document.h"
#include "qtd.h"
#include "support.h"

namespace {

// A document's bytes as a read_at sees them: a read that takes byte
// `fail_at` fails, the input ends at `end`, and every read is counted.
struct Source {
  const std::string* bytes;
  uint64_t fail_at = UINT64_MAX;
  uint64_t end = UINT64_MAX;
  std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  uint64_t read = 0;
  bool elsewhere = false;
  size_t most_threads = 0;
  std::vector<std::pair<uint64_t, size_t>> calls;  // each read asked for: offset and size
};

ptrdiff_t read_source(void* context, uint64_t offset, void* buffer, size_t size) {
  auto* source = static_cast<Source*>(context);
  const uint64_t end = std::min<uint64_t>(source->end, source->bytes->size());
  const size_t n = offset < end ? static_cast<size_t>(std::min<uint64_t>(size, end - offset)) : 0;
  {
    const std::lock_guard<std::mutex> lock(source->mutex);
    if (std::this_thread::get_id() != source->caller) source->elsewhere = true;
    source->most_threads = std::max(source->most_threads, threads_now());
    source->read += n;
    source->calls.emplace_back(offset, size);
  }
  if (offset <= source->fail_at && source->fail_at - offset < n) return -1;
  std::memcpy(buffer, source->bytes->data() + offset, n);
  return static_cast<ptrdiff_t>(n);
}

int append(void* context, const void* data, size_t size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
  return 1;
}

std::string built(const std::string& text, int storage, const std::vector<qtd_value>& values = {}) {
  void* bytes = nullptr;
  size_t size = 0;
  EXPECT_EQ(qtd_document_build(text.data(), text.size(), storage, values.data(), values.size(), nullptr, &bytes, &size),
            QTD_OK);
  std::string document(static_cast<const char*>(bytes), size);
  qtd_free(bytes);
  return document;
}

std::string edited(std::string bytes, size_t at, const std::string& with) { return bytes.replace(at, with.size(), with); }

// Each chunk's head is 6 bytes, after the 403 of the head: chunk n's head
// lies at 403 + n * 65541, the trailing zero byte after the last chunk.
TEST(LibraryDocumentFrom, TheLayoutFromItsHeadsAloneWithTheSameVerdict) {
  const std::string payload = random_bytes(2 * 65535 + 7, 5);
  const std::string good = expected_document(payload, size_slot("131077"), false);
  ASSERT_EQ(good.size(), 403u + 3 * 6 + payload.size() + 1);
  const size_t end = good.size() - 1;  // 131498
  const struct {
    std::string document;
    qtd_status status;
    const char* message;
  } cases[] = {
      {good, QTD_OK, ""},
      {expected_demo_document(), QTD_OK, ""},
      {edited(good, 131485, std::string(1, '\0')), QTD_ERROR_MALFORMED,
       "offset 131485: Record[0] FieldData[9] (CONTENT) id: 0, expected 9"},
      {edited(good, 65948, "\x01"), QTD_ERROR_MALFORMED,
       "offset 65946: Record[0] FieldData[8] (CONTENT) len: 131071; a full chunk holds 65535 bytes"},
      {edited(good, end, "\x07"), QTD_ERROR_MALFORMED, "offset 131498: trailing zero byte: 0x07, expected 0"},
      {good + "x", QTD_ERROR_MALFORMED, "offset 131499: 1 bytes after the trailing zero byte"},
      {good.substr(0, 100000), QTD_ERROR_MALFORMED,
       "offset 65946: Record[0] FieldData[8] (CONTENT) len: 65535 bytes run past the end of the file (100000 bytes)"},
      {good.substr(0, 100), QTD_ERROR_MALFORMED,
       "offset 20: NumberofFieldnInfos: 8 descriptors and the header run past the end of the file (100 bytes)"},
      {"", QTD_ERROR_MALFORMED, "offset 0: file of 0 bytes is shorter than its header"},
  };
  for (const auto& c : cases) {
    Source source;
    source.bytes = &c.document;
    qtd_document* from = nullptr;
    char message[160] = "not written";
    EXPECT_EQ(qtd_document_open_from(read_source, &source, c.document.size(), &from, message, sizeof message),
              c.status);
    EXPECT_STREQ(message, c.message);
    // The payload is not read to open the document beyond the first 4 KiB,
    // read in one (all of a small document): then the chunks' heads and the
    // end.
    EXPECT_LE(source.read, 4096u + 6 * 3 + 2) << c.message;
    qtd_document* in_memory = nullptr;
    char memory_message[160];
    EXPECT_EQ(qtd_document_open(c.document.data(), c.document.size(), &in_memory, memory_message,
                                sizeof memory_message),
              c.status);
    EXPECT_STREQ(memory_message, c.message);
    EXPECT_EQ(from == nullptr, in_memory == nullptr);
    if (from != nullptr) {
      const qtd_document_info* info = qtd_document_get_info(from);
      EXPECT_EQ(std::memcmp(info, qtd_document_get_info(in_memory), sizeof *info), 0);
      std::string text;
      EXPECT_EQ(qtd_document_text(from, nullptr, append, &text, nullptr), QTD_OK);
      EXPECT_TRUE(text == (info->demo ? "TEST" : payload));
    }
    qtd_document_free(from);
    qtd_document_free(in_memory);
  }
}

TEST(LibraryDocumentFrom, ThePayloadReadAsItIsDecodedOnThreadsOnlyWhenAsked) {
  const std::string text = random_bytes(400000, 21, 40);
  const std::string document = built(text, QTD_STORAGE_LZW);
  const bool several = qtd_available_threads() > 1;
  const size_t before = threads_now();
  ASSERT_GT(before, 0u);
  const qtd_options one = {sizeof(qtd_options), 1};
  const qtd_options many = {sizeof(qtd_options), qtd_available_threads() + 3};
  for (const qtd_options* options : {static_cast<const qtd_options*>(nullptr), &one, &many}) {
    Source source;
    source.bytes = &document;
    qtd_document* doc = nullptr;
    ASSERT_EQ(qtd_document_open_from(read_source, &source, document.size(), &doc, nullptr, 0), QTD_OK);
    std::string back;
    uint64_t size = 0;
    EXPECT_EQ(qtd_document_text(doc, options, append, &back, &size), QTD_OK);
    EXPECT_TRUE(back == text);
    EXPECT_EQ(size, text.size());
    // Decoding threads only where they are allowed; whether one of them
    // reads before the caller's thread has decoded it all is theirs to race.
    if (options == &many && several) {
      EXPECT_GT(source.most_threads, before);
    } else {
      EXPECT_FALSE(source.elsewhere);
      EXPECT_EQ(source.most_threads, before);
    }
    EXPECT_EQ(threads_now(), before);  // all joined
    // Each byte of the payload read once, give or take the groups' edges.
    EXPECT_GE(source.read, document.size() - 403 - 6 * 4);
    char message[80] = "x";
    EXPECT_EQ(qtd_document_check(doc, options, message, sizeof message), QTD_OK);
    EXPECT_STREQ(message, "");
    qtd_document_free(doc);
  }
}

// A read that fails, or an input that ends before the size it was given,
// is the input's fault wherever it happens: QTD_ERROR_INPUT, with the text
// before it handed over and none after.
TEST(LibraryDocumentFrom, AnInputThatFailsOrEndsEarlyIsTheInputsFault) {
  const std::string lzw = built(random_bytes(400000, 22, 40), QTD_STORAGE_LZW);
  const std::string text_payload = random_bytes(3 * 65535, 23);
  const std::string stored = built(text_payload, QTD_STORAGE_TEXT);
  const qtd_options many = {sizeof(qtd_options), qtd_available_threads()};
  const struct {
    const std::string* document;
    uint64_t fail_at;
    uint64_t end;
    qtd_status open, text;
  } cases[] = {
      {&lzw, 0, UINT64_MAX, QTD_ERROR_INPUT, QTD_OK},
      {&lzw, lzw.size() - 1, UINT64_MAX, QTD_ERROR_INPUT, QTD_OK},  // the trailing zero byte
      {&lzw, UINT64_MAX, lzw.size() - 1, QTD_ERROR_INPUT, QTD_OK},
      {&lzw, 150000, UINT64_MAX, QTD_OK, QTD_ERROR_INPUT},
      {&stored, 150000, UINT64_MAX, QTD_OK, QTD_ERROR_INPUT},
  };
  for (const auto& c : cases) {
    for (const qtd_options* options : {static_cast<const qtd_options*>(nullptr), &many}) {
      Source source;
      source.bytes = c.document;
      source.fail_at = c.fail_at;
      source.end = c.end;
      qtd_document* doc = reinterpret_cast<qtd_document*>(1);
      char message[80] = "x";
      EXPECT_EQ(qtd_document_open_from(read_source, &source, c.document->size(), &doc, message, sizeof message),
                c.open);
      EXPECT_STREQ(message, "");
      if (c.open != QTD_OK) {
        EXPECT_EQ(doc, nullptr);
        continue;
      }
      std::string back;
      uint64_t size = 0;
      EXPECT_EQ(qtd_document_text(doc, options, append, &back, &size), c.text);
      EXPECT_EQ(size, back.size());
      EXPECT_LT(back.size(), qtd_document_get_info(doc)->text_size);
      if (c.document == &stored) {
        // The text is the payload: what came before the failure, no more.
        EXPECT_LE(back.size(), 150000u);
        EXPECT_TRUE(text_payload.compare(0, back.size(), back) == 0);
      }
      EXPECT_EQ(qtd_document_check(doc, options, nullptr, 0), QTD_ERROR_INPUT);
      qtd_document_free(doc);
    }
  }
  qtd_document* doc = reinterpret_cast<qtd_document*>(1);
  EXPECT_EQ(qtd_document_open_from(nullptr, nullptr, 10, &doc, nullptr, 0), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(qtd_document_open_from(read_source, nullptr, 10, nullptr, nullptr, 0), QTD_ERROR_INVALID_ARGUMENT);
}

// qtd_document_open_from() of `document` through `source`: the status, the
// message and the document (closed by the caller).
qtd_status open_through(const std::string& document, Source* source, qtd_document** doc, std::string* message) {
  source->bytes = &document;
  char text[256] = "not written";
  const qtd_status status = qtd_document_open_from(read_source, source, document.size(), doc, text, sizeof text);
  *message = text;
  return status;
}

TEST(LibraryDocumentFrom, OpenedFromItsHeadThePayloadReadOnlyToDecode) {
  // Four chunks of LZW, every payload byte then 0xFF: the first code, 511,
  // is none a stream can start with, so only a decode finds the damage.
  const std::string text = random_bytes(170000, 7, 256);
  const size_t payload = pack_codes(reference_codes(text)).size();
  ASSERT_EQ(payload / 65535 + 1, 4u);
  const std::string sound = built(text, QTD_STORAGE_LZW, {{"DOCNAME", "four"}});
  std::string damaged = sound;
  for (size_t k = 0; k < 4; ++k) {
    const size_t from = 403 + k * 65541 + 6;
    const size_t len = k < 3 ? 65535 : payload - 3 * 65535;
    std::fill(damaged.begin() + static_cast<ptrdiff_t>(from), damaged.begin() + static_cast<ptrdiff_t>(from + len),
              '\xFF');
  }
  std::string ignored;
  qtd_document* whole = nullptr;
  ASSERT_EQ(qtd_document_open(damaged.data(), damaged.size(), &whole, nullptr, 0), QTD_OK);
  EXPECT_EQ(qtd_document_text(whole, nullptr, append, &ignored, nullptr), QTD_ERROR_CORRUPT);
  qtd_document_free(whole);

  Source reads;
  qtd_document* doc = nullptr;
  std::string message;
  ASSERT_EQ(open_through(damaged, &reads, &doc, &message), QTD_OK);
  EXPECT_EQ(message, "");
  const qtd_document_info* info = qtd_document_get_info(doc);
  EXPECT_EQ(info->storage, QTD_STORAGE_LZW);
  EXPECT_EQ(info->text_size, 170000u);
  EXPECT_EQ(info->payload_size, payload);
  EXPECT_EQ(info->chunk_count, 4u);
  EXPECT_STREQ(qtd_document_value(doc, 2), "four");
  EXPECT_STREQ(qtd_document_value(doc, 6), "170000");
  qtd_chunk chunk;
  ASSERT_EQ(qtd_document_get_chunk(doc, 3, &chunk), QTD_OK);
  EXPECT_EQ(chunk.offset, 403u + 3 * 65541 + 6);
  EXPECT_EQ(chunk.length, payload - 3 * 65535);
  EXPECT_EQ(chunk.type, 2);
  // The head and the first chunk's head in one read, then each other chunk
  // head (the last one's read reaching the closing zero or not): never
  // more than 4096 bytes a read.
  ASSERT_GE(reads.calls.size(), 4u);
  EXPECT_LE(reads.calls.size(), 5u);
  EXPECT_EQ(reads.calls[0], std::make_pair(uint64_t{0}, size_t{4096}));
  for (size_t k = 1; k < 4; ++k) EXPECT_EQ(reads.calls[k].first, 403u + k * 65541) << k;
  for (const auto& call : reads.calls) EXPECT_LE(call.second, 4096u);
  // The payload is read only to decode it, where the damage is found.
  const size_t opening_reads = reads.calls.size();
  EXPECT_EQ(qtd_document_text(doc, nullptr, append, &ignored, nullptr), QTD_ERROR_CORRUPT);
  EXPECT_GT(reads.calls.size(), opening_reads);
  qtd_document_free(doc);

  // A small document is one read; the demonstration document opens too.
  const std::string abc = built("abc", QTD_STORAGE_TEXT);
  for (const std::string* bytes : {&abc, static_cast<const std::string*>(nullptr)}) {
    const std::string demo = expected_demo_document();
    Source one;
    ASSERT_EQ(open_through(bytes != nullptr ? *bytes : demo, &one, &doc, &message), QTD_OK);
    EXPECT_EQ(one.calls, (std::vector<std::pair<uint64_t, size_t>>{{0, bytes != nullptr ? 413 : 224}}));
    EXPECT_EQ(qtd_document_get_info(doc)->demo, bytes != nullptr ? 0 : 1);
    EXPECT_EQ(qtd_document_get_info(doc)->text_size, bytes != nullptr ? 3u : 4u);
    qtd_document_free(doc);
  }
}

TEST(LibraryDocumentFrom, OpenedFromItsHeadMalformedAsWhole) {
  // Faults of the head, the chunk heads and the end, in the words of
  // qtd_document_open(); a text of another length than SIZEUNPACK, TEXT or
  // LZW, is found only by qtd_document_check(), as for the bytes opened
  // whole.
  const std::string wide = built(std::string(65536, 'a'), QTD_STORAGE_TEXT);
  std::string wrong_id = wide, wrong_end = wide, name = wide, mode = wide;
  wrong_id[65944] = 9;
  wrong_end[65951] = 1;
  name[3] = 'x';
  mode.replace(214 + 27 + 6, 4, std::string("LZX\0", 4));
  const std::string abc_as = expected_document("abc", size_slot("4"), false);
  const std::string lzw_as = expected_document(pack_codes(reference_codes("abc")), size_slot("4"), true);
  const struct {
    std::string document;
    qtd_status status;
    const char* message;
  } cases[] = {
      {wrong_id, QTD_ERROR_MALFORMED, "offset 65944: Record[0] FieldData[8] (CONTENT) id: 9, expected 8"},
      {wrong_end, QTD_ERROR_MALFORMED, "offset 65951: trailing zero byte: 0x01, expected 0"},
      {wide + "z", QTD_ERROR_MALFORMED, "offset 65952: 1 bytes after the trailing zero byte"},
      {wide.substr(0, 65950), QTD_ERROR_MALFORMED,
       "offset 65946: Record[0] FieldData[8] (CONTENT) len: 1 bytes run past the end of the file (65950 bytes)"},
      {name, QTD_ERROR_MALFORMED, "offset 3: TableName: expected \"QUINTAR_DOCUMENT\" zero-filled"},
      {mode, QTD_ERROR_MALFORMED, "offset 247: MODE: \"LZX\" is not a storage mode"},
      {wide.substr(0, 100), QTD_ERROR_MALFORMED,
       "offset 20: NumberofFieldnInfos: 8 descriptors and the header run past the end of the file (100 bytes)"},
      {abc_as, QTD_OK, ""},
      {lzw_as, QTD_OK, ""},
  };
  for (const auto& c : cases) {
    Source reads;
    qtd_document* doc = reinterpret_cast<qtd_document*>(1);
    std::string message;
    EXPECT_EQ(open_through(c.document, &reads, &doc, &message), c.status) << c.message;
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(doc == nullptr, c.status != QTD_OK) << c.message;
    qtd_document_free(c.status == QTD_OK ? doc : nullptr);
    if (c.status != QTD_ERROR_MALFORMED) continue;
    // The same fault as the document opened whole.
    char whole[256];
    EXPECT_EQ(qtd_document_open(c.document.data(), c.document.size(), &doc, whole, sizeof whole), c.status);
    EXPECT_STREQ(whole, c.message);
  }

  // A read that fails, or a document shorter than its size: QTD_ERROR_INPUT,
  // nothing open, no message.
  Source failing, cut;
  failing.fail_at = 403 + 65541;  // the second chunk's head: the second read
  cut.end = 65950;
  const std::string longer = wide + std::string(10, '\0');
  for (const auto& [reads, bytes] : {std::make_pair(&failing, &wide), std::make_pair(&cut, &longer)}) {
    qtd_document* doc = reinterpret_cast<qtd_document*>(1);
    std::string message;
    EXPECT_EQ(open_through(*bytes, reads, &doc, &message), QTD_ERROR_INPUT);
    EXPECT_EQ(doc, nullptr);
    EXPECT_EQ(message, "");
  }
}


}  // namespace
