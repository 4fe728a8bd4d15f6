#include "lzw/code_stream.h"

#ifdef __linux__
#include <sys/mman.h>  // madvise: huge pages for large blocks
#endif

#include <cstdint>
#include <cstdlib>

void lzw_advise_huge_pages(void* block, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t HUGE_PAGE = HUGE_PAGE_BYTES;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(HUGE_PAGE - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // advice only
#else
  (void)block;
  (void)size;
#endif
}

bool reserve_stream(CodeStream* stream, size_t input) {
  // A byte makes at most one code (a data code or a table-full literal);
  // the first segment may end early, then each takes FULL_SEGMENT_CODES
  // bytes at least; the last string's code and END_CODE close the stream.
  const size_t codes = input + input / FULL_SEGMENT_CODES + 3;
  const size_t needed = static_cast<size_t>(stream->bit_position >> 3) + codes / 8 * MAX_CODE_WIDTH +
                        (codes % 8 * MAX_CODE_WIDTH + 7) / 8 + 8;
  if (needed <= stream->capacity) return true;
  size_t capacity = stream->capacity;
  while (capacity < needed) capacity *= 2;
  auto* grown = static_cast<uint8_t*>(std::realloc(stream->buffer, capacity));
  if (grown == nullptr) return false;
  stream->buffer = grown;
  stream->capacity = capacity;
  lzw_advise_huge_pages(grown, capacity);
  return true;
}

size_t lzw_stream_bound(size_t size) {
  // The most bits come from the most full segments, each taking
  // FULL_SEGMENT_CODES bytes, and a last segment of one code a byte.
  const size_t full = size / FULL_SEGMENT_CODES;
  const int rest = static_cast<int>(size % FULL_SEGMENT_CODES);
  // END_CODE has the width of the code before it (9 bits after none).
  const uint64_t last_bits = segment_bits(rest) + static_cast<uint64_t>(segment_code_width(rest == 0 ? 1 : rest));
  if (full > (SIZE_MAX - last_bits / 8 - 1) / FULL_SEGMENT_BYTES) return 0;
  return full * FULL_SEGMENT_BYTES + static_cast<size_t>(last_bits / 8) + 1;
}
