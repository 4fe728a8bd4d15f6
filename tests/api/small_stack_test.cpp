// The library on a small stack, as WebAssembly's 64 KiB and small threads
// give it: documents of full chunks built, opened and read on a thread
// whose stack is 64 KiB.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "expected_document.h"
#include "qtd.h"
#include "support.h"

namespace {

// 65536 bytes, passed to pthread_attr_setstacksize, which refuses sizes below the platform's
// minimum.
constexpr size_t SMALL_STACK = 64 * 1024;

// Carries the input to the thread and the results back. Both statuses start as errors, so a step
// that was never reached cannot pass for QTD_OK.
struct Round {
  std::string text;
  qtd_storage storage = QTD_STORAGE_TEXT;
  qtd_status built = QTD_ERROR_INVALID_ARGUMENT;
  std::string document;
  qtd_status read = QTD_ERROR_INVALID_ARGUMENT;
  std::string text_back;
};

// Joins the pieces in the order they arrive; the explicit size keeps zero bytes in the text.
int append(void* context, const void* data, size_t size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
  return 1;
}

// Makes no assertions itself: the outcome goes into the Round, and the test checks it after the
// join.
void* build_and_read(void* argument) {
  auto* round = static_cast<Round*>(argument);
  void* bytes = nullptr;
  size_t size = 0;
  round->built =
      qtd_document_build(round->text.data(), round->text.size(), round->storage, nullptr, 0, nullptr, &bytes, &size);
  if (round->built != QTD_OK) return nullptr;
  // The copy must come before qtd_free, and the open below reads from it.
  round->document.assign(static_cast<const char*>(bytes), size);
  qtd_free(bytes);
  qtd_document* document = nullptr;
  round->read = qtd_document_open(round->document.data(), round->document.size(), &document, nullptr, 0);
  // Overwrites the status of the open, so read ends as QTD_OK only if both steps succeeded.
  if (round->read == QTD_OK) round->read = qtd_document_text(document, nullptr, append, &round->text_back, nullptr);
  qtd_document_free(document);
  return nullptr;
}

// A failed ASSERT here leaves only this function, not the test; the caller's check of built then
// stops it.
void run_on_small_stack(Round* round) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, SMALL_STACK), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, build_and_read, round), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(LibrarySmallStack, BuildsAndReadsDocumentsOfFullChunks) {
  // Two full chunks and a part: every chunk passes through the writer.
  const std::string text = random_bytes(2 * 65535 + 100, 7, 4);
  Round text_round;
  text_round.text = text;
  text_round.storage = QTD_STORAGE_TEXT;
  run_on_small_stack(&text_round);
  ASSERT_EQ(text_round.built, QTD_OK);
  // 2 * 65535 + 100 is 131170, the number in the size slot. Comparing inside EXPECT_TRUE keeps a
  // mismatch from printing both documents.
  EXPECT_TRUE(text_round.document == expected_document(text, size_slot("131170"), false));
  EXPECT_EQ(text_round.read, QTD_OK);
  EXPECT_TRUE(text_round.text_back == text);

  Round lzw_round;
  lzw_round.text = random_bytes(300000, 11, 256);
  lzw_round.storage = QTD_STORAGE_LZW;
  run_on_small_stack(&lzw_round);
  ASSERT_EQ(lzw_round.built, QTD_OK);
  EXPECT_EQ(lzw_round.read, QTD_OK);
  EXPECT_TRUE(lzw_round.text_back == lzw_round.text);
  // Keeps the case meaningful: the LZW document must exceed 131070 bytes, two full chunks.
  EXPECT_GT(lzw_round.document.size(), 2 * 65535u);
}

}  // namespace
