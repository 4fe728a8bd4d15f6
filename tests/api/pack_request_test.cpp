// The request of qtd pack in the library: the value rules, the defaults of
// DOCNAME and DATE, the storage choices, and the same bytes whichever call
// makes the document.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "expected_document.h"
#include "qtd.h"
#include "support.h"

namespace {

// Compares the documents that the library packs from a request, byte for byte, with documents laid
// out by the test helpers. lzw_of and text_of form the expected bytes for the two storages, while
// pack runs the library and turns its allocated result into a string that is empty when nothing
// was made. Faults are tested from two sides: qtd_pack_check must list them, and pack must then
// give no bytes and the status of the first one listed. put and Reader with take are the callbacks
// for the streaming calls, whose results are held against the in-memory document.
std::string lzw_of(const std::string& text, const std::string& docname, const std::string& date) {
  // The size slot holds the length of the text, not of the packed payload: "defaults" gives 8,
  // however many bytes its codes take.
  const std::string d = expected_document(pack_codes(reference_codes(text)), size_slot(std::to_string(text.size())), true);
  // DOCNAME and DATE are laid over the default document. AUTHOR keeps its default unless a test
  // lays a value over it as well.
  return with_slot(with_slot(d, DOCNAME_AT, docname), DATE_AT, date);
}

// The counterpart of lzw_of for a text stored as it is. Comparing with one or the other shows
// which storage the library took.
std::string text_of(const std::string& text, const std::string& docname, const std::string& date) {
  const std::string d = expected_document(text, size_slot(std::to_string(text.size())), false);
  return with_slot(with_slot(d, DOCNAME_AT, docname), DATE_AT, date);
}

// The bytes are copied out before the library's buffer is released, so the returned string
// outlives it. A null document gives an empty string, which the fault tests check together with
// *status.
std::string pack(const std::string& text, const qtd_pack_request& request, qtd_status* status) {
  void* document = nullptr;
  size_t size = 0;
  *status = qtd_pack(text.data(), text.size(), &request, &document, &size, nullptr);
  std::string bytes = document != nullptr ? std::string(static_cast<char*>(document), size) : "";
  qtd_free(document);
  return bytes;
}

// Lays a write at its offset in the string behind context. The string grows first if the write
// ends past it, so writes may come in any order and may replace earlier bytes: 4 bytes at offset
// 10 of an empty string make it 14 long, zeros in front. The 1 reports success.
int put(void* context, uint64_t offset, const void* data, size_t size) {
  auto* out = static_cast<std::string*>(context);
  if (out->size() < offset + size) out->resize(offset + size);
  out->replace(offset, size, static_cast<const char*>(data), size);
  return 1;
}

// The text is borrowed and must outlive the reader. at counts the bytes already handed out and
// never passes the text's size, so the subtraction in take cannot wrap.
struct Reader {
  const std::string* text;
  size_t at;
};
// Gives at most 1000 bytes a call, whatever the capacity, so a text of 300000 bytes takes at least
// 300 calls and short reads are exercised. Once the text is used up it returns 0, the end of the
// input.
ptrdiff_t take(void* context, void* buffer, size_t capacity) {
  auto* reader = static_cast<Reader*>(context);
  const size_t n = std::min<size_t>({capacity, reader->text->size() - reader->at, 1000});
  std::memcpy(buffer, reader->text->data() + reader->at, n);
  reader->at += n;
  return static_cast<ptrdiff_t>(n);
}

// DATE is taken from the first of these that is there: a chosen value, a SOURCE_DATE_EPOCH that is
// not empty, the file's time, the present. DOCNAME is the file name without its directories and
// its last extension, so "a.b.c" gives "a.b".
TEST(PackRequest, DefaultsOfDocnameAndDate) {
  const std::string text = "defaults";
  const qtd_value author = {"AUTHOR", "Ann"};
  const qtd_value date = {"DATE", "200001020304"};
  struct Case {
    const char* what;
    const char* file_name;
    bool has_time;
    int64_t time;
    const char* epoch;
    std::vector<qtd_value> values;
    std::string docname, author, date;
  };
  // The times are seconds since 1970 in UTC, written as year, month, day, hour and minute:
  // 31536000 is 365 days and gives 197101010000, 86400 is one day and gives 197001020000, 60 is
  // one minute and gives 197001010001.
  const std::vector<Case> cases = {
      {"the file's name and time", "dir/notes.txt", true, 31536000, nullptr, {}, "notes", "DUMMY_AUTHOR",
       "197101010000"},
      {"SOURCE_DATE_EPOCH over the file's time", "notes.txt", true, 31536000, "86400", {}, "notes", "DUMMY_AUTHOR",
       "197001020000"},
      {"an empty SOURCE_DATE_EPOCH is unset", "notes", true, 60, "", {}, "notes", "DUMMY_AUTHOR", "197001010001"},
      {"a DATE chosen over both, a bad epoch unread", "a.b.c", true, 0, "x", {date}, "a.b", "DUMMY_AUTHOR",
       "200001020304"},
      {"no file name: the table's DOCNAME", nullptr, true, 0, nullptr, {author}, "DUMMY_DOCNAME", "Ann",
       "197001010000"},
  };
  for (const Case& c : cases) {
    qtd_pack_request request = QTD_PACK_REQUEST_INIT;
    request.storage = QTD_STORAGE_LZW;
    request.file_name = c.file_name;
    request.has_file_time = c.has_time;
    request.file_time = c.time;
    request.source_date_epoch = c.epoch;
    request.values = c.values.data();
    request.value_count = c.values.size();
    EXPECT_EQ(qtd_pack_check(&request, nullptr, 0), 0u) << c.what;
    qtd_status status;
    EXPECT_EQ(pack(text, request, &status), with_slot(lzw_of(text, c.docname, c.date), AUTHOR_AT, c.author))
        << c.what;
    EXPECT_EQ(status, QTD_OK) << c.what;
  }
  // No file time: now, a real minute.
  qtd_pack_request request = QTD_PACK_REQUEST_INIT;
  qtd_status status;
  // The minute of the call cannot be known ahead, so the 12 digits are tested for being a real
  // date and not for a value. If pack failed, substr would throw, as the empty string ends before
  // DATE_AT.
  const std::string now = pack(text, request, &status).substr(DATE_AT, 12);
  EXPECT_TRUE(qtd_date_valid(now.c_str())) << now;
}

// An expected fault is a status, the part of the request it lies in and an index into values,
// which is 0 for the other parts. A repeated AUTHOR is reported at index 1, the second of the two.
TEST(PackRequest, EveryFaultIsNamedAndNothingIsMade) {
  const std::string long_value(QTD_VALUE_MAX + 1, 'x');
  struct Case {
    const char* what;
    std::vector<qtd_value> values;
    const char* epoch;
    int64_t file_time;
    int storage;
    std::vector<qtd_pack_fault> faults;
  };
  // Faults come in a fixed order: storage, then the values by index, then the epoch, as the last
  // case shows with four of them. 253402300800 is the first second of the year 10000, which four
  // digits cannot hold.
  const std::vector<Case> cases = {
      {"a control byte", {{"AUTHOR", "a\tb"}}, nullptr, 0, QTD_STORAGE_LZW, {{QTD_ERROR_VALUE_INVALID, QTD_PACK_VALUE, 0}}},
      {"0x7F", {{"PUBLISHER", "a\x7f"}}, nullptr, 0, QTD_STORAGE_LZW, {{QTD_ERROR_VALUE_INVALID, QTD_PACK_VALUE, 0}}},
      {"no real minute", {{"DATE", "hello"}}, nullptr, 0, QTD_STORAGE_LZW, {{QTD_ERROR_VALUE_INVALID, QTD_PACK_VALUE, 0}}},
      {"February 30", {{"DATE", "200002300000"}}, nullptr, 0, QTD_STORAGE_LZW,
       {{QTD_ERROR_VALUE_INVALID, QTD_PACK_VALUE, 0}}},
      {"too long", {{"DOCNAME", long_value.c_str()}}, nullptr, 0, QTD_STORAGE_LZW,
       {{QTD_ERROR_VALUE_TOO_LONG, QTD_PACK_VALUE, 0}}},
      {"a field the library forms", {{"SIZEUNPACK", "5"}}, nullptr, 0, QTD_STORAGE_LZW,
       {{QTD_ERROR_NOT_SETTABLE, QTD_PACK_VALUE, 0}}},
      {"no such field", {{"TITLE", "t"}}, nullptr, 0, QTD_STORAGE_LZW, {{QTD_ERROR_NOT_SETTABLE, QTD_PACK_VALUE, 0}}},
      {"a field twice", {{"AUTHOR", "a"}, {"AUTHOR", "b"}}, nullptr, 0, QTD_STORAGE_LZW,
       {{QTD_ERROR_INVALID_ARGUMENT, QTD_PACK_VALUE, 1}}},
      {"SOURCE_DATE_EPOCH", {}, "12x", 0, QTD_STORAGE_LZW, {{QTD_ERROR_VALUE_INVALID, QTD_PACK_EPOCH, 0}}},
      {"a file time past 9999", {}, nullptr, 253402300800, QTD_STORAGE_LZW,
       {{QTD_ERROR_VALUE_INVALID, QTD_PACK_FILE_TIME, 0}}},
      {"no storage choice", {}, nullptr, 0, 7, {{QTD_ERROR_INVALID_ARGUMENT, QTD_PACK_STORAGE, 0}}},
      {"all of them at once",
       {{"AUTHOR", "a\nb"}, {"PUBLISHER", long_value.c_str()}},
       "-1",
       0,
       2,
       {{QTD_ERROR_INVALID_ARGUMENT, QTD_PACK_STORAGE, 0},
        {QTD_ERROR_VALUE_INVALID, QTD_PACK_VALUE, 0},
        {QTD_ERROR_VALUE_TOO_LONG, QTD_PACK_VALUE, 1},
        {QTD_ERROR_VALUE_INVALID, QTD_PACK_EPOCH, 0}}},
  };
  for (const Case& c : cases) {
    qtd_pack_request request = QTD_PACK_REQUEST_INIT;
    request.values = c.values.data();
    request.value_count = c.values.size();
    request.source_date_epoch = c.epoch;
    // Each case has a file time, so "12x" shows that a bad epoch is a fault even when the file's
    // time could have given the DATE.
    request.has_file_time = 1;
    request.file_time = c.file_time;
    request.storage = c.storage;
    std::vector<qtd_pack_fault> faults(8);
    // The count must match before the loop reads that many entries. The eight places are more than
    // the four faults of the largest case.
    ASSERT_EQ(qtd_pack_check(&request, faults.data(), faults.size()), c.faults.size()) << c.what;
    for (size_t k = 0; k < c.faults.size(); ++k) {
      EXPECT_EQ(faults[k].status, c.faults[k].status) << c.what << " " << k;
      EXPECT_EQ(faults[k].part, c.faults[k].part) << c.what << " " << k;
      EXPECT_EQ(faults[k].value, c.faults[k].value) << c.what << " " << k;
    }
    qtd_status status;
    EXPECT_EQ(pack("text", request, &status), "") << c.what;
    EXPECT_EQ(status, c.faults[0].status) << c.what;
  }
  qtd_pack_request small = QTD_PACK_REQUEST_INIT;
  // A size of 4 is too small for the record, so the record itself is the one fault reported.
  small.size = 4;
  qtd_pack_fault fault;
  ASSERT_EQ(qtd_pack_check(&small, &fault, 1), 1u);
  EXPECT_EQ(fault.part, QTD_PACK_RECORD);
  // The count is returned even when there is no room to store a fault, and a null request counts
  // as one.
  EXPECT_EQ(qtd_pack_check(nullptr, nullptr, 0), 1u);
}

TEST(PackRequest, AutoKeepsWhicheverPayloadIsSmaller) {
  const std::string repetitive(5000, 'a');
  const std::string noise = random_bytes(5000, 7);
  qtd_pack_request request = QTD_PACK_REQUEST_INIT;
  request.storage = QTD_STORAGE_AUTO;
  // With the file time left at its initial 0, DATE is fixed at 197001010000. Without has_file_time
  // it would be the present minute and the comparisons would fail.
  request.has_file_time = 1;
  request.file_name = "x";
  qtd_status status;
  EXPECT_EQ(pack(repetitive, request, &status), lzw_of(repetitive, "x", "197001010000"));
  EXPECT_EQ(pack(noise, request, &status), text_of(noise, "x", "197001010000"));
  EXPECT_EQ(pack("", request, &status), text_of("", "x", "197001010000"));  // an empty text: no payload is smaller
  // Auto is what a request takes unless told otherwise.
  qtd_pack_request plain = QTD_PACK_REQUEST_INIT;
  plain.has_file_time = 1;
  plain.file_name = "x";
  EXPECT_EQ(pack(noise, plain, &status), text_of(noise, "x", "197001010000"));
  EXPECT_EQ(pack(repetitive, plain, &status), lzw_of(repetitive, "x", "197001010000"));
}

TEST(PackRequest, EveryCallMakesTheSameBytes) {
  const std::string text = random_bytes(300000, 3, 4);
  for (const int storage : {int{QTD_STORAGE_LZW}, int{QTD_STORAGE_TEXT}, QTD_STORAGE_AUTO}) {
    qtd_pack_request request = QTD_PACK_REQUEST_INIT;
    request.storage = storage;
    // A fixed time gives the three documents the same DATE. Taken from the clock, it could differ
    // between calls that fall in different minutes.
    request.has_file_time = 1;
    request.file_time = 926932200;
    request.threads = 3;
    qtd_status status;
    const std::string in_memory = pack(text, request, &status);
    ASSERT_EQ(status, QTD_OK);
    std::string written;
    Reader reader{&text, 0};
    qtd_document_info info;
    ASSERT_EQ(qtd_pack_write(take, &reader, &request, put, &written, &info), QTD_OK) << storage;
    EXPECT_EQ(written, in_memory) << storage;
    EXPECT_EQ(QTD_DOCUMENT_SIZE(info.payload_size), written.size()) << storage;
    void* built = nullptr;
    size_t size = 0;
    // The first reader has reached its end by now, so the second call needs one that starts at 0
    // again.
    Reader again{&text, 0};
    ASSERT_EQ(qtd_pack_build(take, &again, &request, &built, &size, nullptr), QTD_OK);
    EXPECT_EQ(std::string(static_cast<char*>(built), size), in_memory) << storage;
    qtd_free(built);
  }
}

TEST(PackRequest, StorageChoicesAreTheTableAndAuto) {
  ASSERT_EQ(qtd_storage_choice_count(), qtd_storage_count() + 1);
  for (int mode = 0; static_cast<size_t>(mode) < qtd_storage_count(); ++mode) {
    // Every mode is a choice by its own name, in any case; auto is none of them.
    std::string name = qtd_storage_name(mode);
    EXPECT_EQ(qtd_storage_choice_find(name.c_str()), mode) << name;
    // Lowers the ASCII letters only and leaves other characters as they are, to look the same name
    // up in another case.
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    EXPECT_EQ(qtd_storage_choice_find(name.c_str()), mode) << name;
    EXPECT_NE(mode, QTD_STORAGE_AUTO);
  }
  EXPECT_EQ(qtd_storage_choice_find("Auto"), QTD_STORAGE_AUTO);
  // -2 is the answer for no such choice: an unknown name, a null name, or an index just past the
  // last choice.
  EXPECT_EQ(qtd_storage_choice_find("zip"), -2);
  EXPECT_EQ(qtd_storage_choice_find(nullptr), -2);
  EXPECT_EQ(qtd_storage_name(QTD_STORAGE_AUTO), nullptr);
  EXPECT_EQ(qtd_storage_choice_value(qtd_storage_choice_count()), -2);
}

}  // namespace
