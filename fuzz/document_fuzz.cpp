// The document writer on arbitrary payloads: the document has the computed
// length, reads back as well formed, and its chunks hold the payload; the
// same document placed piece by piece, gathered or not, is the same bytes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "document/document.h"

namespace {

// A document in memory, written at offsets; bytes never written keep 0xA5.
bool write_in_memory(void* context, uint64_t offset, const uint8_t* data, size_t size) {
  auto* document = static_cast<std::vector<uint8_t>*>(context);
  if (offset > document->size() || size > document->size() - offset) std::abort();
  std::memcpy(document->data() + offset, data, size);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the storage mode and stretches the payload over
  // the chunk boundaries.
  const StorageMode mode = STORAGE_MODES[(data[0] & 1) % STORAGE_MODE_COUNT].mode;
  std::vector<uint8_t> payload(data + 1, data + size);
  payload.resize(payload.size() + (data[0] >> 1) * 1031, 0x5A);
  const std::vector<uint8_t> document = build_document(payload.data(), payload.size(), payload.size(), mode);
  const size_t full = chunk_count(payload.size()) - 1;
  if (document.size() != 410 + 6 * full + payload.size()) std::abort();
  DocumentLayout view;
  std::string error;
  if (!read_document(document.data(), document.size(), &view, &error)) std::abort();
  if (view.mode != mode || view.size_unpack != payload.size() || view.chunks.size() != full + 1) std::abort();
  size_t at = 0;
  for (const DocumentChunk& chunk : view.chunks) {
    if (chunk.len != 0 && std::memcmp(document.data() + chunk.offset, payload.data() + at, chunk.len) != 0) std::abort();
    at += chunk.len;
  }
  if (at != payload.size()) std::abort();

  // Pieces of 1 to 280,501 bytes as the input's bytes say (some larger
  // than a gathered write), gathered or each written alone.
  std::vector<uint8_t> placed(document.size(), 0xA5);
  std::vector<uint8_t> staging(GATHER_BYTES);
  uint8_t* const gather = (data[size - 1] & 1) != 0 ? staging.data() : nullptr;
  PayloadPlacement placement = {mode, 0};
  const PositionalSink sink = {write_in_memory, &placed};
  for (size_t from = 0, k = 0; from < payload.size(); ++k) {
    const size_t piece = std::min<size_t>(1 + size_t{data[k % size]} * 1100, payload.size() - from);
    if (!place_payload_gathered(&placement, payload.data() + from, piece, gather, sink)) std::abort();
    from += piece;
  }
  if (!finish_placed_payload(placement, payload.size(), nullptr, sink) || placed != document) std::abort();
  return 0;
}
