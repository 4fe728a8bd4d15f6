// The document writer on arbitrary payloads: the document has the computed
// length, reads back as well formed, and its chunks hold the payload.
#include <cstdlib>
#include <cstring>

#include "document/document.h"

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
  return 0;
}
