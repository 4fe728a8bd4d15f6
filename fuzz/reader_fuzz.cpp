// The document reader on arbitrary bytes: it accepts or refuses with a
// message, and what it accepts lies within the file.
#include <cstdlib>

#include "document/document.h"
#include "lzw/lzw.h"

namespace {
bool discard(void*, const uint8_t*, size_t) { return true; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DocumentView view;
  std::string error;
  if (!read_document(data, size, &view, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::vector<uint8_t> payload;
  for (const DocumentChunk& chunk : view.chunks) {
    if (chunk.offset > size || chunk.len > size - chunk.offset) std::abort();
    payload.insert(payload.end(), data + chunk.offset, data + chunk.offset + chunk.len);
  }
  if (!view.demo && view.mode == MODE_LZW) lzw_decode(payload.data(), payload.size(), {discard, nullptr}, {0, nullptr});
  return 0;
}
