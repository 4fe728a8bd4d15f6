// The decoder on arbitrary stream bytes: it decodes to END_CODE or stops
// with one of its failures, and never reads or writes out of bounds.
#include <cstdlib>

#include "lzw/lzw.h"

namespace {
bool count(void* context, const uint8_t*, size_t size) {
  *static_cast<uint64_t*>(context) += size;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t written = 0;
  const LzwResult result = lzw_decode(data, size, {count, &written}, {0, nullptr});
  if (result.output_size != written || result.bits_read > uint64_t{size} * 8) std::abort();
  if (result.status != LZW_OK && result.status != LZW_TRUNCATED && result.status != LZW_CORRUPT &&
      result.status != LZW_OVERFLOW)
    std::abort();
  return 0;
}
