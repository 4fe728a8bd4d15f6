// The decoder on arbitrary stream bytes: it decodes to END_CODE or stops
// with one of its failures, never reads or writes out of bounds, and gives
// the same results when the stream comes in pieces and when its full
// segments are decoded on several threads.
#include <cstdlib>
#include <cstring>

#include "lzw/lzw.h"

namespace {

struct Count {
  uint64_t bytes;
  uint64_t hash;
};

bool count(void* context, const uint8_t* data, size_t size) {
  auto* c = static_cast<Count*>(context);
  c->bytes += size;
  for (size_t i = 0; i < size; ++i) c->hash = (c->hash ^ data[i]) * 1099511628211u;
  return true;
}

// The stream in pieces of `piece` bytes.
struct Pieces {
  const uint8_t* data;
  size_t size;
  size_t piece;
};

bool read_pieces(void* context, uint8_t* data, size_t capacity, size_t* stored) {
  auto* p = static_cast<Pieces*>(context);
  size_t n = p->piece < capacity ? p->piece : capacity;
  if (n > p->size) n = p->size;
  if (n != 0) std::memcpy(data, p->data, n);
  p->data += n;
  p->size -= n;
  *stored = n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Count whole = {0, 0};
  const LzwResult result = lzw_decode(data, size, {count, &whole}, {0, nullptr});
  if (result.output_size != whole.bytes || result.bits_read > uint64_t{size} * 8) std::abort();
  if (result.status != LZW_OK && result.status != LZW_TRUNCATED && result.status != LZW_CORRUPT &&
      result.status != LZW_OVERFLOW)
    std::abort();
  const uint64_t wider = result.bits_read - result.stream_bits;
  if (result.status == LZW_OK ? wider > 1 : result.stream_bits != 0) std::abort();

  Count pieces = {0, 0};
  Pieces source = {data, size, size == 0 ? 1 : 1 + data[size - 1] % 97u};
  const LzwResult in_pieces = lzw_decode_source({read_pieces, &source}, {count, &pieces}, {0, nullptr});
  if (in_pieces.status != result.status || in_pieces.detail != result.detail ||
      in_pieces.output_size != result.output_size || in_pieces.bits_read != result.bits_read ||
      in_pieces.stream_bits != result.stream_bits || pieces.hash != whole.hash)
    std::abort();

  Count parallel = {0, 0};
  const MemoryStream stream = {data, size};
  const unsigned threads = 2 + (size == 0 ? 0 : data[0] % 3u);
  const LzwResult on_threads = lzw_decode_parallel(memory_reader(&stream), {count, &parallel}, {0, nullptr}, threads);
  if (on_threads.status != result.status || on_threads.detail != result.detail ||
      on_threads.output_size != result.output_size || on_threads.bits_read != result.bits_read ||
      on_threads.stream_bits != result.stream_bits || parallel.hash != whole.hash)
    std::abort();
  return 0;
}
