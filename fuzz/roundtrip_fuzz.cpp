// Text compressed and decoded again comes back unchanged, and the stream is
// as long as the length rule says: the bits of its codes / 8 + 1.
//
// The first byte chooses the text. Below 0x80 the input is the text as it
// is. From 0x80 on, the rest of the input is a vocabulary and the text is
// slices of it, 1 to 16 bytes each, in an order drawn from the input,
// ((byte & 7) + 1) * 4 KiB long: a text that compresses like prose, so that
// from about 20 KiB on short inputs fill the dictionary, reach the 13-bit
// codes and the table-full step, and reset it.
//
// The fast core in a load form taken from the input (of those built), fed
// in blocks of a size taken from the input, and the traced path give the
// same stream.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lzw/code_stream.h"
#include "lzw/encode_fast.h"
#include "lzw/lzw.h"

namespace {

bool append(void* context, const uint8_t* data, size_t size) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  return true;
}

std::string make_text(const uint8_t* data, size_t size) {
  if (size < 2 || data[0] < 0x80) return std::string(reinterpret_cast<const char*>(data), size);
  const char* words = reinterpret_cast<const char*>(data + 1);
  const size_t count = size - 1;
  const size_t length = ((data[0] & 7u) + 1) * 4096;
  uint32_t x = 2166136261u;  // FNV-1a of the input seeds the order
  for (size_t i = 0; i < size; ++i) x = (x ^ data[i]) * 16777619u;
  if (x == 0) x = 1;
  std::string text;
  text.reserve(length + 16);
  while (text.size() < length) {  // each round adds a byte at least
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const size_t at = x % count;
    const size_t n = 1 + (x >> 20) % 16;
    text.append(words + at, n < count - at ? n : count - at);
  }
  text.resize(length);
  return text;
}

void drop_event(void*, const LzwTraceEvent&) {}

std::string encode_in_blocks(const std::string& text, size_t block, LzwTrace trace, ChainLoad load) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  LzwEncoder* encoder = lzw_encoder_create(trace);
  if (encoder == nullptr) std::abort();
  if (encoder->fast != nullptr) fast_encoder_use(encoder->fast, load);
  for (size_t at = 0; at < text.size(); at += block)
    if (!lzw_encoder_update(encoder, data + at, std::min(block, text.size() - at))) std::abort();
  if (!lzw_encoder_finish(encoder)) std::abort();
  size_t length = 0;
  const uint8_t* bytes = lzw_encoder_stream(encoder, &length);
  std::string stream(reinterpret_cast<const char*>(bytes), length);
  lzw_encoder_destroy(encoder);
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = make_text(data, size);
  std::vector<uint8_t> stream;
  if (!lzw_encode(reinterpret_cast<const uint8_t*>(input.data()), input.size(), &stream, NO_TRACE)) std::abort();
  std::string text;
  const LzwResult result = lzw_decode(stream.data(), stream.size(), {append, &text}, NO_TRACE);
  if (result.status != LZW_OK || text != input) std::abort();
  if (stream.size() != result.stream_bits / 8 + 1) std::abort();
  // END_CODE is read one bit wider than written after some last segments.
  if (result.bits_read - result.stream_bits > 1) std::abort();

  const std::string whole(stream.begin(), stream.end());
  const size_t block = size == 0 ? 1 : 1 + data[0] % 64 * (1 + data[size - 1] % 128);
  // One load form an input, chosen by it: each encoding costs as much as
  // all the rest of the target.
  const uint8_t last = size == 0 ? 0 : data[size - 1];
  const bool wide = (last & 4) != 0 && chain_load_built(ChainLoad::x86_64);
  const ChainLoad load = wide ? ChainLoad::x86_64 : ChainLoad::portable;
  if (encode_in_blocks(input, block, NO_TRACE, load) != whole) std::abort();
  // The traced coder reports every code: one input in four, so that the
  // rest run at the fast coder's pace.
  const bool traced = size != 0 && last % 4 == 0;
  if (traced && encode_in_blocks(input, block, {2, drop_event, nullptr}, ChainLoad::portable) != whole) std::abort();
  return 0;
}
