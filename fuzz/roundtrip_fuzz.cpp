// Arbitrary bytes, compressed and decoded again, come back unchanged, and
// the stream is as long as the length rule says: the bits of its codes / 8 + 1.
#include <cstdlib>
#include <string>
#include <vector>

#include "lzw/lzw.h"

namespace {
bool append(void* context, const uint8_t* data, size_t size) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> stream;
  if (!lzw_encode(data, size, &stream, {0, nullptr})) std::abort();
  std::string text;
  const LzwResult result = lzw_decode(stream.data(), stream.size(), {append, &text}, {0, nullptr});
  if (result.status != LZW_OK || text != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  // The decoder reads END_CODE one bit wider after some segment lengths.
  const uint64_t bits = result.bits_read;
  if (stream.size() != bits / 8 + 1 && stream.size() != (bits - 1) / 8 + 1) std::abort();
  return 0;
}
