// A document written while its payload arrives: the payload placed in
// pieces of any size, the head last, into a file image written at offsets.
#include <gtest/gtest.h>

#include <algorithm>

#include "document/document.h"
#include "expected_document.h"
#include "support.h"

namespace {

struct Image {
  std::string bytes;
  uint64_t fail_at = UINT64_MAX;  // a write that reaches this offset fails
};

bool write_at(void* context, uint64_t offset, const uint8_t* data, size_t size) {
  auto* image = static_cast<Image*>(context);
  if (offset + size > image->fail_at) return false;
  if (image->bytes.size() < offset + size) image->bytes.resize(offset + size, '?');
  image->bytes.replace(offset, size, reinterpret_cast<const char*>(data), size);
  return true;
}

// Places `payload` in pieces cut by `piece` (cycling through its sizes).
bool place(Image* image, const std::string& payload, const std::vector<size_t>& piece, uint64_t unpacked) {
  PayloadPlacement document = {MODE_LZW, 0};
  const PositionalSink sink = {write_at, image};
  size_t at = 0;
  for (size_t k = 0; at < payload.size(); ++k) {
    const size_t size = std::min(piece[k % piece.size()], payload.size() - at);
    if (!place_payload(&document, reinterpret_cast<const uint8_t*>(payload.data()) + at, size, sink)) return false;
    at += size;
  }
  return finish_placed_payload(document, unpacked, nullptr, sink);
}

TEST(PayloadPlacement, AnyPiecesGiveTheDocumentOfThePayload) {
  // Payloads ending inside a chunk, on a chunk's end and empty; pieces that
  // cross chunk ends, end on them, and single bytes.
  const std::vector<std::vector<size_t>> pieces = {{1}, {65535}, {50000}, {7, 65528, 70000}, {1 << 20}};
  for (const size_t size : {size_t{0}, size_t{10}, size_t{65535}, size_t{2 * 65535}, size_t{3 * 65535 + 4321}}) {
    const std::string payload = random_bytes(size, static_cast<uint32_t>(size));
    for (const std::vector<size_t>& piece : pieces) {
      Image image;
      ASSERT_TRUE(place(&image, payload, piece, 987654));
      EXPECT_TRUE(image.bytes == expected_document(payload, size_slot("987654"), true))
          << "payload " << size << ", first piece " << piece[0];
    }
  }
}

TEST(PayloadPlacement, FailuresOfTheSinkAndTooLargeAPayload) {
  const std::string payload = random_bytes(3 * 65535, 4);
  // A write that fails among the payload, a chunk head, the closing zero or the head.
  for (const uint64_t fail_at : {uint64_t{1000}, uint64_t{403 + 65541 + 3}, document_size(payload.size()) - 1}) {
    Image image;
    image.fail_at = fail_at;
    EXPECT_FALSE(place(&image, payload, {65535}, 1)) << fail_at;
  }
  PayloadPlacement document = {MODE_LZW, MAX_PAYLOAD_SIZE - 2};
  Image image;
  const uint8_t bytes[3] = {};
  EXPECT_FALSE(place_payload(&document, bytes, 3, {write_at, &image}));
  EXPECT_TRUE(image.bytes.empty());
  EXPECT_TRUE(place_payload(&document, bytes, 2, {write_at, &image}));
}

}  // namespace
