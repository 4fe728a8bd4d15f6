// The decoder on arbitrary stream bytes: it decodes to END_CODE or stops
// with one of its failures, never reads or writes out of bounds, and gives
// the same results when the stream comes in pieces and when its full
// segments are decoded on several threads, with slots of any size.
//
// The texts are compared by a hash taken eight bytes at a time, so that
// streams that decode to very long runs (7.4 MB a segment) stay cheap.
#include <cstdlib>
#include <cstring>

#include "lzw/code_stream.h"

namespace {

struct Count {
  uint64_t bytes;
  uint64_t hash;
  uint64_t word;  // the bytes after the last whole word, low first
};

void mix(Count* c, uint64_t word) { c->hash = (c->hash ^ word) * 0x100000001B3u + (c->hash >> 29); }

bool count(void* context, const uint8_t* data, size_t size) {
  auto* c = static_cast<Count*>(context);
  size_t i = 0;
  for (; i < size && c->bytes % 8 != 0; ++i, ++c->bytes) {  // the word begun by an earlier block
    c->word |= uint64_t{data[i]} << (c->bytes % 8 * 8);
    if (c->bytes % 8 == 7) {
      mix(c, c->word);
      c->word = 0;
    }
  }
  for (; i + 8 <= size; i += 8, c->bytes += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    mix(c, word);
  }
  for (; i < size; ++i, ++c->bytes) c->word |= uint64_t{data[i]} << (c->bytes % 8 * 8);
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

bool same(const LzwResult& a, const Count& a_text, const LzwResult& b, const Count& b_text) {
  return a.status == b.status && a.detail == b.detail && a.output_size == b.output_size &&
         a.bits_read == b.bits_read && a.stream_bits == b.stream_bits && a_text.bytes == b_text.bytes &&
         a_text.hash == b_text.hash && a_text.word == b_text.word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Count whole = {0, 0, 0};
  const LzwResult result = lzw_decode(data, size, {count, &whole}, NO_TRACE);
  if (result.output_size != whole.bytes || result.bits_read > uint64_t{size} * 8) std::abort();
  if (result.status != LZW_OK && result.status != LZW_TRUNCATED && result.status != LZW_CORRUPT &&
      result.status != LZW_OVERFLOW)
    std::abort();
  const uint64_t wider = result.bits_read - result.stream_bits;
  if (result.status == LZW_OK ? wider > 1 : result.stream_bits != 0) std::abort();

  const uint8_t last = size == 0 ? 0 : data[size - 1];
  Count pieces = {0, 0, 0};
  // Pieces of 1 to 97 bytes, or 32 or 1024 times that.
  Pieces source = {data, size, (1 + last % 97u) << (last / 97u % 3 * 5)};
  const LzwResult in_pieces = lzw_decode_source({read_pieces, &source}, {count, &pieces}, NO_TRACE);
  if (!same(in_pieces, pieces, result, whole)) std::abort();

  // Threads cost more to start than most inputs take to decode: one input
  // in four, with slots of 4 KiB to 1 MiB, so that short streams too have
  // segments that do not fit.
  if (last % 4 != 0 || size < 2 * FULL_SEGMENT_BYTES) return 0;
  Count parallel = {0, 0, 0};
  const MemoryStream stream = {data, size};
  const unsigned threads = 2 + data[0] % 3u;
  const size_t slot_text = size_t{4096} << (last / 4 % 9);
  const LzwResult on_threads = decode_parallel(memory_reader(&stream), {count, &parallel}, NO_TRACE, threads,
                                               slot_text);
  if (!same(on_threads, parallel, result, whole)) std::abort();
  return 0;
}
