// The calls of libqtd 3: the field and storage tables, the values of a
// document, qtd pack's defaults, the text into a library buffer, threads
// only when asked, and every output set on every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "expected_document.h"
#include "qtd.h"
#include "support.h"

namespace {

// Packs `text` with the library and returns the document as a string of its own. The library's
// block is copied and then released here, so callers have nothing to free. The null options mean
// that the packing starts no thread.
std::string built(const std::string& text, int storage, const std::vector<qtd_value>& values = {}) {
  void* bytes = nullptr;
  size_t size = 0;
  EXPECT_EQ(qtd_document_build(text.data(), text.size(), storage, values.data(), values.size(), nullptr, &bytes, &size),
            QTD_OK);
  std::string document(static_cast<const char*>(bytes), size);
  qtd_free(bytes);
  return document;
}

// Opens `bytes`, which must outlive the document.
qtd_document* opened(const std::string& bytes) {
  // The caller ends the result with qtd_document_free. Passing built(...) straight in would leave
  // the document over a destroyed temporary, which is why the tests keep the bytes in a named
  // string first.
  qtd_document* document = nullptr;
  EXPECT_EQ(qtd_document_open(bytes.data(), bytes.size(), &document, nullptr, 0), QTD_OK);
  return document;
}

TEST(LibraryFields, TheTableByIdAndByName) {
  // The position in each of these arrays is the field's id.
  const char* names[] = {"VERSION", "MODE", "DOCNAME", "AUTHOR", "PUBLISHER", "DATE", "SIZEUNPACK", "CONTENT"};
  // Seven defaults stand against eight names: CONTENT, id 7, has none. The `id < 7` test below
  // keeps the loop from reading past this array.
  const char* defaults[] = {"0.1 ALPHA", "TEXT", "DUMMY_DOCNAME", "DUMMY_AUTHOR", "DUMMY_PUBLISHER", "199905051010",
                            "500000"};
  const int settable[] = {0, 0, 1, 1, 1, 1, 0, 0};
  ASSERT_EQ(qtd_field_count(), 8u);
  for (unsigned id = 0; id < 8; ++id) {
    EXPECT_STREQ(qtd_field_name(id), names[id]);
    if (id < 7) {
      EXPECT_STREQ(qtd_field_default(id), defaults[id]);
    }
    EXPECT_EQ(qtd_field_settable(id), settable[id]) << names[id];
    EXPECT_EQ(qtd_field_find(names[id]), static_cast<int>(id));
  }
  // An id past the table gives null or 0 instead of a read beyond its end. UINT_MAX would turn
  // into -1 if the id were handled as a signed int.
  EXPECT_EQ(qtd_field_default(7), nullptr);
  EXPECT_EQ(qtd_field_name(8), nullptr);
  EXPECT_EQ(qtd_field_default(UINT_MAX), nullptr);
  EXPECT_EQ(qtd_field_settable(8), 0);
  // A name is matched whole, with its case and without trimming. The cast gives the braced list
  // one element type; a bare nullptr beside string literals would not compile.
  for (const char* unknown : {"docname", "", "DOCNAME ", static_cast<const char*>(nullptr)})
    EXPECT_EQ(qtd_field_find(unknown), -1);
}

TEST(LibraryStorage, TheModesByNumberAndByName) {
  ASSERT_EQ(qtd_storage_count(), 2u);
  EXPECT_STREQ(qtd_storage_name(QTD_STORAGE_TEXT), "TEXT");
  EXPECT_STREQ(qtd_storage_name(QTD_STORAGE_LZW), "LZW");
  EXPECT_EQ(qtd_storage_find("LZW"), QTD_STORAGE_LZW);
  EXPECT_EQ(qtd_storage_find("TEXT"), QTD_STORAGE_TEXT);
  // 2 equals the count and so is the first number past the table; the negative ones would index
  // before its start.
  for (const int unknown : {2, -1, INT_MAX, INT_MIN}) EXPECT_EQ(qtd_storage_name(unknown), nullptr);
  for (const char* unknown : {"lzw", "", static_cast<const char*>(nullptr)}) EXPECT_EQ(qtd_storage_find(unknown), -1);
}

TEST(LibraryFields, ValuesOfADocumentById) {
  // Two fields are given and the rest fall back: AUTHOR and PUBLISHER to their defaults, MODE to
  // the name of the storage asked for, and SIZEUNPACK to the length of "abc", 3.
  const std::string bytes = built("abc", QTD_STORAGE_TEXT, {{"DOCNAME", "Poem"}, {"DATE", "202612221200"}});
  qtd_document* document = opened(bytes);
  const char* expected[] = {"0.1 ALPHA", "TEXT", "Poem", "DUMMY_AUTHOR", "DUMMY_PUBLISHER", "202612221200", "3"};
  for (unsigned id = 0; id < 7; ++id) EXPECT_STREQ(qtd_document_value(document, id), expected[id]) << id;
  EXPECT_EQ(qtd_document_value(document, 7), nullptr);  // CONTENT: the text, no value
  EXPECT_EQ(qtd_document_value(document, 8), nullptr);
  EXPECT_EQ(qtd_document_value(nullptr, 0), nullptr);
  qtd_field field;
  // An ASSERT, because `field` is not initialised and is read just below.
  ASSERT_EQ(qtd_document_get_field(document, 6, &field), QTD_OK);
  EXPECT_EQ(field.id, 6);
  EXPECT_STREQ(field.name, "SIZEUNPACK");
  EXPECT_EQ(field.type, 2);
  qtd_document_free(document);

  const std::string demo_bytes = expected_demo_document();
  qtd_document* demo = opened(demo_bytes);
  EXPECT_EQ(qtd_document_get_info(demo)->field_count, 8u);
  // Eight fields in a document do not promise a value for an id: here each lookup gives null, so a
  // caller has to be ready for null even with an id that the table knows.
  for (unsigned id = 0; id < 8; ++id) EXPECT_EQ(qtd_document_value(demo, id), nullptr);
  qtd_document_free(demo);
}

TEST(LibraryFields, OnlySettableFieldsTakeValuesAndEachOnce) {
  // One byte more than the 20 a value may have. The string is named because qtd_value holds a bare
  // pointer into it, which has to stay good until the loop ends.
  const std::string long_value(21, 'v');
  const struct {
    std::vector<qtd_value> values;
    qtd_status status;
  } cases[] = {
      {{{"AUTHOR", "A"}, {"PUBLISHER", "P"}}, QTD_OK},
      {{{"VERSION", "2.0"}}, QTD_ERROR_NOT_SETTABLE},
      {{{"MODE", "LZW"}}, QTD_ERROR_NOT_SETTABLE},
      {{{"SIZEUNPACK", "1"}}, QTD_ERROR_NOT_SETTABLE},
      {{{"CONTENT", "x"}}, QTD_ERROR_NOT_SETTABLE},
      {{{"docname", "x"}}, QTD_ERROR_NOT_SETTABLE},
      {{{"DATE", long_value.c_str()}}, QTD_ERROR_VALUE_TOO_LONG},
      {{{"DOCNAME", "a"}, {"DOCNAME", "b"}}, QTD_ERROR_INVALID_ARGUMENT},
      {{{"DOCNAME", nullptr}}, QTD_ERROR_INVALID_ARGUMENT},
      {{{nullptr, "x"}}, QTD_ERROR_INVALID_ARGUMENT},
  };
  // A known field that is fixed, such as MODE, and a name that no field has, such as "docname",
  // give the same status. A field given twice, a null name and a null value count as a bad call
  // instead.
  for (const auto& c : cases) {
    // The address 1 is a marker and is not dereferenced. If the library left the output alone on
    // failure, the check for null below would find the marker.
    void* bytes = reinterpret_cast<void*>(1);
    size_t size = 1;
    EXPECT_EQ(qtd_document_build("x", 1, QTD_STORAGE_TEXT, c.values.data(), c.values.size(), nullptr, &bytes, &size),
              c.status)
        << (c.values[0].field != nullptr ? c.values[0].field : "(null)");
    if (c.status != QTD_OK) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(size, 0u);
    }
    // Runs for the refused cases too, where it is handed null.
    qtd_free(bytes);
  }
}

TEST(LibraryDefaults, DocnameFromAPath) {
  const std::string a18(18, 'a');
  const std::string a19(19, 'a');
  // The name is the part after the last slash, less its last suffix: "archive.tar.gz" keeps
  // ".tar", and the dot in "dir.d/file" does not count. A dot that begins the name starts no
  // suffix, so ".hidden" stays whole. The "\x9B" "2J" literals are split because a hex escape
  // swallows each hex digit after it, and the 2 would join it.
  const struct {
    std::string path;
    std::string docname;
  } cases[] = {
      {"dir/poem.txt", "poem"},
      {"poem", "poem"},
      {"archive.tar.gz", "archive.tar"},
      {"dir.d/file", "file"},
      {".hidden", ".hidden"},
      {"a/.hidden.txt", ".hidden"},
      {"dir/", ""},
      {"abcdefghijklmnopqrstuvwxyz.txt", "abcdefghijklmnopqrst"},
      {a18 + "\xC3\xA9.txt", a18 + "\xC3\xA9"},  // exactly 20 bytes: whole
      {a19 + "\xC3\xA9.txt", a19},               // the 2-byte character would pass byte 20
      {a18 + "\xE2\x82\xAC.txt", a18},           // so would the 3-byte one
      // Each control byte, which no value given to qtd may hold, becomes '_';
      // 0x9B, which such a value may hold, stays.
      {"dir/a\x1B[2Jb.txt", "a_[2Jb"},
      {"line\none\r.txt", "line_one_"},
      {"\x01\x1F\x7F x.txt", "___ x"},
      {"\x9B" "2J.txt", "\x9B" "2J"},
      {std::string(25, '\a') + ".txt", std::string(20, '_')},
      {a18 + "\x1B\xC3\xA9.txt", a18 + "_"},  // the cut still keeps é whole: out
  };
  for (const auto& c : cases) {
    // One byte more than the longest value, for the terminating null.
    char docname[QTD_VALUE_MAX + 1];
    ASSERT_EQ(qtd_docname_from_path(c.path.c_str(), docname), QTD_OK);
    EXPECT_EQ(docname, c.docname) << c.path;
  }
  char docname[QTD_VALUE_MAX + 1];
  EXPECT_EQ(qtd_docname_from_path(nullptr, docname), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qtd_docname_from_path("x", nullptr), QTD_ERROR_INVALID_ARGUMENT);
}

TEST(LibraryDefaults, DateFromATimeInUtc) {
  // Seconds are dropped by rounding down, not toward zero: 59 is still minute 0000, and -1 is
  // 23:59 of the day before, not 00:00 of the epoch day. The last two rows are the ends of the
  // range, the final second of year 9999 and the first of year 0.
  const struct {
    int64_t seconds;
    const char* date;
  } cases[] = {
      {0, "197001010000"},
      {59, "197001010000"},
      {60, "197001010001"},
      {-1, "196912312359"},
      {951782400, "200002290000"},  // a leap day of a century divisible by 400
      {1766404799, "202512221159"},
      {253402300799, "999912312359"},
      {-62167219200, "000001010000"},
  };
  for (const auto& c : cases) {
    char date[QTD_DATE_SIZE];
    ASSERT_EQ(qtd_date_from_time(c.seconds, date), QTD_OK) << c.seconds;
    EXPECT_STREQ(date, c.date) << c.seconds;
    // Ties the two calls together: whatever qtd_date_from_time makes, qtd_date_valid accepts, year
    // 0000 included.
    EXPECT_EQ(qtd_date_valid(date), 1) << date;
  }
  // The first two are one second past either end of the range. The 64-bit extremes would overflow
  // arithmetic that adds an offset before it checks the range.
  for (const int64_t outside : {int64_t{253402300800}, int64_t{-62167219201}, INT64_MIN, INT64_MAX}) {
    // Filled beforehand, so that the empty string found below must have been written by the
    // failing call.
    char date[QTD_DATE_SIZE] = "x";
    EXPECT_EQ(qtd_date_from_time(outside, date), QTD_ERROR_INVALID_ARGUMENT) << outside;
    EXPECT_STREQ(date, "");
  }
  EXPECT_EQ(qtd_date_from_time(0, nullptr), QTD_ERROR_INVALID_ARGUMENT);
}

TEST(LibraryDefaults, DateFromSourceDateEpoch) {
  char date[QTD_DATE_SIZE];
  ASSERT_EQ(qtd_date_from_epoch("1766404800", date), QTD_OK);
  EXPECT_STREQ(date, "202512221200");
  ASSERT_EQ(qtd_date_from_epoch("0", date), QTD_OK);
  EXPECT_STREQ(date, "197001010000");
  ASSERT_EQ(qtd_date_from_epoch("253402300799", date), QTD_OK);
  EXPECT_STREQ(date, "999912312359");
  // Decimal digits and nothing else: no sign, space, trailing letter or hex prefix. 253402300800
  // is one second past year 9999, and the last number does not fit in 64 bits, so it has to be
  // refused and not wrapped to some other date.
  for (const char* bad : {"", "-1", "+5", " 5", "5 ", "5x", "0x10", "253402300800", "99999999999999999999999"}) {
    // Set again on each turn, since the failure before it left the string empty and would hide a
    // call that writes nothing.
    std::strcpy(date, "x");
    EXPECT_EQ(qtd_date_from_epoch(bad, date), QTD_ERROR_INVALID_ARGUMENT) << "'" << bad << "'";
    EXPECT_STREQ(date, "");
  }
  EXPECT_EQ(qtd_date_from_epoch(nullptr, date), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qtd_date_from_epoch("1", nullptr), QTD_ERROR_INVALID_ARGUMENT);
}

TEST(LibraryDefaults, TimeFromADateIsTheInverse) {
  // The inverse holds to the minute, as a date carries no seconds. 999912312359 gives
  // 253402300740, which is 59 less than the last second that maps to it, and 196912312359 gives
  // -60 although -1 maps to it as well.
  const struct {
    const char* date;
    int64_t seconds;
  } cases[] = {
      {"197001010000", 0},         {"196912312359", -60},           {"200002290000", 951782400},
      {"202512221200", 1766404800}, {"999912312359", 253402300740}, {"000001010000", -62167219200},
  };
  for (const auto& c : cases) {
    // Starts at 1 because 0 is the right answer for the first row; a call that wrote nothing would
    // otherwise pass.
    int64_t seconds = 1;
    ASSERT_EQ(qtd_time_from_date(c.date, &seconds), QTD_OK) << c.date;
    EXPECT_EQ(seconds, c.seconds) << c.date;
  }
  int64_t seconds = 1;
  // 2026 is not a leap year. The output becomes 0, which is also the time of a real date,
  // 197001010000, so the status alone tells failure from the epoch.
  EXPECT_EQ(qtd_time_from_date("202602290000", &seconds), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(qtd_time_from_date(nullptr, &seconds), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qtd_time_from_date("197001010000", nullptr), QTD_ERROR_INVALID_ARGUMENT);
}

TEST(LibraryDefaults, DateCheck) {
  // 2024 and 2000 are leap years, so both have a 29 February; year 0000 is accepted as well.
  for (const char* real : {"202402291200", "200002290000", "202612312359", "000001010000", "199905051010"})
    EXPECT_EQ(qtd_date_valid(real), 1) << real;
  // In turn: 29 February in 2026 and in 1900, a century not divisible by 400; month 13, month 0,
  // day 0 and 31 April; hour 24 and minute 60; 11 and 13 digits; then a character that is no
  // digit, and the empty string. "2026-2312359" and "20261231235x" have the right length of 12, so
  // length alone does not decide.
  for (const char* not_real : {"202602290000", "190002290000", "202613010000", "202600010000", "202601000000",
                               "202604310000", "202612312400", "202612312360", "20261231235", "2026123123590",
                               "2026-2312359", "", "20261231235x"})
    EXPECT_EQ(qtd_date_valid(not_real), 0) << not_real;
  EXPECT_EQ(qtd_date_valid(nullptr), 0);
}

TEST(LibraryText, IntoALibraryBufferWithinALimit) {
  for (const int storage : {QTD_STORAGE_TEXT, QTD_STORAGE_LZW}) {
    const std::string bytes = built("abc", storage);
    qtd_document* document = opened(bytes);
    void* text = nullptr;
    size_t size = 0;
    // The limit is inclusive: three bytes fit a limit of 3, and a limit of 2 is refused below with
    // no part of the text handed out.
    ASSERT_EQ(qtd_document_text_alloc(document, nullptr, 3, &text, &size), QTD_OK);
    EXPECT_EQ(std::string(static_cast<char*>(text), size), "abc");
    qtd_free(text);
    // `text` still holds the address freed above. The call has to replace it with null, or a
    // caller who frees after a failure would free the same block twice.
    EXPECT_EQ(qtd_document_text_alloc(document, nullptr, 2, &text, &size), QTD_ERROR_LIMIT);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(size, 0u);
    qtd_document_free(document);
  }
  const std::string empty_bytes = built("", QTD_STORAGE_LZW);
  qtd_document* empty = opened(empty_bytes);
  void* text = nullptr;
  size_t size = 1;
  // An empty text fits even a limit of 0. It comes as a block that is not null with size 0, which
  // tells it from a failure, and it is freed like any other.
  ASSERT_EQ(qtd_document_text_alloc(empty, nullptr, 0, &text, &size), QTD_OK);
  EXPECT_NE(text, nullptr);
  EXPECT_EQ(size, 0u);
  qtd_free(text);
  qtd_document_free(empty);

  // A document that says its text is 1 TiB is refused before any of it is
  // made; one whose text is longer than it says is a size mismatch.
  const std::string huge = expected_document("abc", size_slot("1099511627776"), false);
  qtd_document* claims = opened(huge);
  // The claim is 2^40 bytes and the limit 2^30, so the limit is what refuses it, although the
  // stored text is just three bytes.
  EXPECT_EQ(qtd_document_text_alloc(claims, nullptr, size_t{1} << 30, &text, &size), QTD_ERROR_LIMIT);
  // With no limit, the claim is no reason to find room for it: three bytes
  // are a text shorter than it says.
  EXPECT_EQ(qtd_document_text_alloc(claims, nullptr, SIZE_MAX, &text, &size), QTD_ERROR_SIZE_MISMATCH);
  EXPECT_EQ(text, nullptr);
  qtd_document_free(claims);
  // About 10^17 bytes, more than could be allocated in one block. The result is still a size
  // mismatch and not a lack of memory, so the claim must not decide how much room is asked for.
  const std::string vast = expected_document("abc", size_slot("99999999999999999"), false);
  claims = opened(vast);
  EXPECT_EQ(qtd_document_text_alloc(claims, nullptr, SIZE_MAX, &text, &size), QTD_ERROR_SIZE_MISMATCH);
  qtd_document_free(claims);
  // The opposite case: the document says 2 and its text has 3 bytes. The bytes that did match the
  // claim are not handed out.
  const std::string longer_bytes = expected_document("abc", size_slot("2"), false);
  qtd_document* longer = opened(longer_bytes);
  EXPECT_EQ(qtd_document_text_alloc(longer, nullptr, SIZE_MAX, &text, &size), QTD_ERROR_SIZE_MISMATCH);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(size, 0u);
  qtd_document_free(longer);
}

// Set by the thread test before its first watched call and read by note_thread. Other tests use
// the same callbacks without setting it, so `elsewhere` has a meaning in that test alone.
std::thread::id test_thread;

// Counts the threads of the process each time it is handed a block, and
// notes whether a block came from a thread other than the test's.
struct ThreadWatch {
  // The highest count seen at a callback. A thread that starts and ends between two callbacks is
  // not noticed.
  size_t most = 0;
  bool elsewhere = false;
  std::string text;
};

void note_thread(ThreadWatch* watch) {
  // There is no lock here, so one ThreadWatch must not be handed to callbacks that can run at the
  // same time.
  watch->most = std::max(watch->most, threads_now());
  if (std::this_thread::get_id() != test_thread) watch->elsewhere = true;
}

int watch_threads(void* context, const void* data, size_t size) {
  auto* watch = static_cast<ThreadWatch*>(context);
  note_thread(watch);
  watch->text.append(static_cast<const char*>(data), size);
  // Nonzero asks for more; 0, as `refuse` returns, stops the call.
  return 1;
}

// qtd_document_write_from's two ends, each watched.
struct WatchedEnds {
  std::string text;
  size_t at = 0;
  // Reads and writes have a watch each because they may run on two threads at once. For the same
  // reason read_watched keeps to `text` and `at`, and write_watched to `document`.
  ThreadWatch reads;
  ThreadWatch writes;
  std::string document;
};

ptrdiff_t read_watched(void* context, void* buffer, size_t capacity) {
  auto* ends = static_cast<WatchedEnds*>(context);
  note_thread(&ends->reads);
  // `at` grows by no more than what is left, so the subtraction cannot wrap. Once the text is used
  // up this is 0, which is how the reader reports the end.
  const size_t n = std::min(capacity, ends->text.size() - ends->at);
  std::memcpy(buffer, ends->text.data() + ends->at, n);
  ends->at += n;
  return static_cast<ptrdiff_t>(n);
}

int write_watched(void* context, uint64_t offset, const void* data, size_t size) {
  auto* ends = static_cast<WatchedEnds*>(context);
  note_thread(&ends->writes);
  // Blocks come with an offset, so they are put in place and not appended. The string grows first
  // because replace throws when the offset lies past the end; bytes already there are overwritten,
  // so 4 bytes at offset 2 of a 10-byte document change bytes 2 to 5 and leave its size at 10.
  if (ends->document.size() < offset + size) ends->document.resize(offset + size);
  ends->document.replace(offset, size, static_cast<const char*>(data), size);
  return 1;
}

// No thread unless asked; asked, the decoder's workers run while the text
// is handed over (on the calling thread), and qtd_document_write_from reads
// and writes on threads of its own. Where the process has one CPU there
// is no second thread to see.
TEST(LibraryThreads, NoThreadUnlessAskedAndTheSameTextWithThem) {
  test_thread = std::this_thread::get_id();
  const std::string text = random_bytes(400000, 21, 40);
  const std::string document = built(text, QTD_STORAGE_LZW);
  qtd_document* doc = opened(document);
  // Taken before any watched call, as the level that the count must return to after each one.
  const size_t before = threads_now();
  // The test's own thread exists, so 0 can only mean that the count failed, and the comparisons
  // below would say nothing.
  ASSERT_GT(before, 0u);
  const bool several = qtd_available_threads() > 1;
  // Null options, 0 threads and 1 thread all have to behave alike: the work stays on the calling
  // thread.
  const qtd_options zero = {sizeof(qtd_options), 0}, one = {sizeof(qtd_options), 1};
  // More threads than the machine offers, which must change neither the result nor the clean-up.
  const qtd_options many = {sizeof(qtd_options), qtd_available_threads() + 3};
  for (const qtd_options* options : {static_cast<const qtd_options*>(nullptr), &zero, &one, &many}) {
    // Picked by address, as `many` is the one record that asks for threads; with a single CPU even
    // that one is expected to run without them.
    const bool threaded = options == &many && several;
    ThreadWatch watch;
    ASSERT_EQ(qtd_document_text(doc, options, watch_threads, &watch, nullptr), QTD_OK);
    EXPECT_TRUE(watch.text == text);
    EXPECT_FALSE(watch.elsewhere);
    if (threaded) EXPECT_GT(watch.most, before);
    else EXPECT_EQ(watch.most, before);
    EXPECT_EQ(threads_now(), before);  // all joined
    WatchedEnds ends;
    ends.text = text;
    ASSERT_EQ(qtd_document_write_from(read_watched, &ends, QTD_STORAGE_LZW, nullptr, 0, options, write_watched,
                                      &ends, nullptr),
              QTD_OK);
    // The document written piece by piece equals, byte for byte, the one built in memory without
    // threads, so the thread count leaves no trace in the output.
    EXPECT_TRUE(ends.document == document);
    EXPECT_EQ(ends.reads.elsewhere, threaded);
    EXPECT_EQ(ends.writes.elsewhere, threaded);
    // The higher of the two ends is used, as either may be the one that sees the extra threads.
    EXPECT_EQ(std::max(ends.reads.most, ends.writes.most) > before, threaded);
    EXPECT_EQ(threads_now(), before);
  }
  qtd_document_free(doc);
  EXPECT_GE(qtd_available_threads(), 1u);
}

int refuse(void*, const void*, size_t) { return 0; }

// An options record is taken from the first layout's size to the
// library's own: the sizes of a caller's older header, never a newer one's
// (larger) nor a record without its size; each call refuses it before
// anything else, its outputs set as on every failure.
TEST(LibraryContracts, OptionsRecordBySize) {
  const std::string text = "abcabcabc";
  const std::string document = built(text, QTD_STORAGE_LZW);
  qtd_document* doc = opened(document);
  // The end of `threads`, not sizeof, so that neither later members nor padding count. One byte
  // less would cut into `threads` and is refused.
  const size_t first = offsetof(qtd_options, threads) + sizeof(unsigned);
  const struct {
    size_t size;
    qtd_status status;
  } cases[] = {
      {sizeof(qtd_options), QTD_OK}, {first, QTD_OK}, {0, QTD_ERROR_INVALID_ARGUMENT},
      {first - 1, QTD_ERROR_INVALID_ARGUMENT}, {sizeof(qtd_options) + 1, QTD_ERROR_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    // Two threads are asked for, so the accepted sizes also show that threaded packing gives the
    // same bytes as `document`.
    const qtd_options options = {c.size, 2};
    void* bytes = reinterpret_cast<void*>(1);
    size_t size = 7;
    EXPECT_EQ(qtd_document_build(text.data(), text.size(), QTD_STORAGE_LZW, nullptr, 0, &options, &bytes, &size),
              c.status) << c.size;
    if (c.status == QTD_OK) {
      EXPECT_TRUE(std::string(static_cast<const char*>(bytes), size) == document);
      qtd_free(bytes);
    } else {
      EXPECT_EQ(std::make_pair(bytes, size), std::make_pair(static_cast<void*>(nullptr), size_t{0}));
    }
    ThreadWatch watch;
    EXPECT_EQ(qtd_document_text(doc, &options, watch_threads, &watch, nullptr), c.status) << c.size;
    EXPECT_EQ(watch.text, c.status == QTD_OK ? text : "");
    uint64_t text_size = 7;
    // The input length is 0. With a good record the call gets as far as the stream and finds it
    // cut short; with a bad one the record's error comes first, which shows the order of the
    // checks.
    EXPECT_EQ(qtd_lzw_decompress(document.data(), 0, &options, watch_threads, &watch, &text_size),
              c.status == QTD_OK ? QTD_ERROR_TRUNCATED : c.status);
    EXPECT_EQ(text_size, 0u);
    WatchedEnds ends;
    ends.text = text;
    qtd_document_info info;
    info.payload_size = 7;
    EXPECT_EQ(qtd_document_write_from(read_watched, &ends, QTD_STORAGE_LZW, nullptr, 0, &options, write_watched,
                                      &ends, &info),
              c.status) << c.size;
    EXPECT_TRUE(ends.document == (c.status == QTD_OK ? document : ""));
    // QTD_DOCUMENT_SIZE(0) is the size of a document with an empty payload, so what remains of the
    // total is the payload.
    EXPECT_EQ(info.payload_size, c.status == QTD_OK ? document.size() - QTD_DOCUMENT_SIZE(0) : 0u);
  }
  qtd_options defaults = QTD_OPTIONS_INIT;
  EXPECT_EQ(std::make_pair(defaults.size, defaults.threads), std::make_pair(sizeof(qtd_options), 1u));
  qtd_document_free(doc);
}

// What the build can do, as the build of this test names it.
TEST(LibraryContracts, BuildFeatures) { EXPECT_EQ(qtd_build_features(), unsigned{QTD_EXPECTED_FEATURES}); }

// A finished coder leaves its table (4 MiB) in the store; released, the
// store is empty, and the next coder makes a new one.
TEST(LibraryContracts, SpareTablesReleasedOnRequest) {
  constexpr size_t TABLE = size_t{4} << 20;
  const std::string text = random_bytes(10000, 5, 30);
  const std::string document = built(text, QTD_STORAGE_LZW);
  // Tests run earlier in the same process may have left tables too. The amount is therefore
  // checked as at least one table and a whole number of them, not as exactly one.
  const size_t released = qtd_release_spare_tables();
  EXPECT_GE(released, TABLE);
  EXPECT_EQ(released % TABLE, 0u);
  EXPECT_EQ(qtd_release_spare_tables(), 0u);
  EXPECT_TRUE(built(text, QTD_STORAGE_LZW) == document);
  // Exact this time: the store was empty and one build without threads ran since, so it left a
  // single table.
  EXPECT_EQ(qtd_release_spare_tables(), TABLE);
}

TEST(LibraryContracts, OutputsSetOnEveryFailure) {
  // The outputs are filled with markers again before the calls below, since a failure leaves null
  // and 0 behind and would make the next check pass by itself.
  void* bytes = reinterpret_cast<void*>(1);
  size_t size = 7;
  // Null data with a length of 5 is refused; so is a null list of values with a count of 1 further
  // down.
  EXPECT_EQ(qtd_document_build(nullptr, 5, QTD_STORAGE_TEXT, nullptr, 0, nullptr, &bytes, &size),
            QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(size, 0u);
  for (const int storage : {-1, 2, INT_MAX}) {
    bytes = reinterpret_cast<void*>(1);
    size = 7;
    EXPECT_EQ(qtd_document_build("x", 1, storage, nullptr, 0, nullptr, &bytes, &size), QTD_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(size, 0u);
  }
  bytes = reinterpret_cast<void*>(1);
  EXPECT_EQ(qtd_document_build("x", 1, QTD_STORAGE_TEXT, nullptr, 1, nullptr, &bytes, &size),
            QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(bytes, nullptr);
  bytes = reinterpret_cast<void*>(1);
  EXPECT_EQ(qtd_document_build_from(nullptr, nullptr, QTD_STORAGE_TEXT, nullptr, 0, nullptr, &bytes, &size),
            QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(bytes, nullptr);
  bytes = reinterpret_cast<void*>(1);
  size = 7;
  qtd_document_info info;
  info.text_size = 7;
  EXPECT_EQ(qtd_pack(nullptr, 5, nullptr, &bytes, &size, &info), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(info.text_size, 0u);

  bytes = reinterpret_cast<void*>(1);
  size = 7;
  EXPECT_EQ(qtd_lzw_decompress_alloc(nullptr, 3, nullptr, SIZE_MAX, &bytes, &size), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(size, 0u);
  size = 7;
  EXPECT_EQ(qtd_lzw_compress(nullptr, 3, nullptr, 0, &size), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(size, 0u);
  uint64_t text_size = 7;
  // The stream and its length are given, so it is the null write function that is refused.
  // qtd_document_text differs: it takes a null one and merely checks the text.
  EXPECT_EQ(qtd_lzw_decompress(AB_STREAM.data(), AB_STREAM.size(), nullptr, nullptr, nullptr, &text_size),
            QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(text_size, 0u);

  qtd_document* document = reinterpret_cast<qtd_document*>(1);
  char message[16] = "x";
  EXPECT_EQ(qtd_document_open(nullptr, 3, &document, message, sizeof message), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(document, nullptr);
  // A bad argument leaves the message empty, so the status and not the message tells whether
  // opening failed.
  EXPECT_STREQ(message, "");
  text_size = 7;
  EXPECT_EQ(qtd_document_text(nullptr, nullptr, refuse, nullptr, &text_size), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(text_size, 0u);
  bytes = reinterpret_cast<void*>(1);
  size = 7;
  EXPECT_EQ(qtd_document_text_alloc(nullptr, nullptr, SIZE_MAX, &bytes, &size), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(size, 0u);

  const std::string abc = built("abc", QTD_STORAGE_TEXT);
  document = opened(abc);
  // Filled with nonzero numbers so that the zeros found after the failure must have been written
  // by the call.
  qtd_chunk chunk = {1, 2, 3, 4};
  EXPECT_EQ(qtd_document_get_chunk(document, 1, &chunk), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(chunk.offset, 0u);
  EXPECT_EQ(chunk.length, 0u);
  qtd_field field = {5, "name", 6};
  // Ids end at 7, and 8 is just past them. The name becomes an empty string and not null, so it
  // can still be read as text.
  EXPECT_EQ(qtd_document_get_field(document, 8, &field), QTD_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(field.id, 0);
  EXPECT_STREQ(field.name, "");
  // No write function: the text is checked and dropped.
  text_size = 0;
  EXPECT_EQ(qtd_document_text(document, nullptr, nullptr, nullptr, &text_size), QTD_OK);
  EXPECT_EQ(text_size, 3u);
  // The text is the same one that passed above; the 0 returned by `refuse` is what turns the call
  // into an output error.
  EXPECT_EQ(qtd_document_text(document, nullptr, refuse, nullptr, &text_size), QTD_ERROR_OUTPUT);
  qtd_document_free(document);
}

}  // namespace
