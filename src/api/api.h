// What the C interface's files share: the codec's statuses as the
// library's, the thread count a call may use and the sink that takes a
// text to the caller. Internal to the api folder.
#pragma once

#include <cstdint>
#include <new>

#include "document/document.h"
#include "lzw/lzw.h"
#include "qtd.h"

qtd_status from_lzw(LzwStatus status);

// Runs the body of a call that allocates through the standard library.
// With exceptions a failed allocation becomes QTD_ERROR_NO_MEMORY; built
// without them (-fno-exceptions, as for WebAssembly) it traps where it fails.
template <typename Body>
qtd_status allocating(Body body) {
#if defined(__cpp_exceptions)
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return QTD_ERROR_NO_MEMORY;
  }
#else
  return body();
#endif
}

// The threads `options` allow (NULL: one), at most the CPUs available.
unsigned threads_allowed(const qtd_options* options);

// What qtd_document_get_info() gives for the converted document of these
// sizes, from the header every converted document has.
qtd_document_info converted_info(uint64_t payload_size, uint64_t text_size, StorageMode mode);

// The coding loop of qtd_document_write_from, whichever threads it runs
// on: takes the text from `next` (a piece and its size; 0 at the end,
// negative on a read failure) and hands the payload to `give` (its bytes;
// false when they cannot be written) each time a MiB of it has settled,
// and the rest at the end. QTD_OK with *text_size and *payload_size set,
// or the first failure.
inline constexpr size_t SETTLED_BLOCK = size_t{1} << 20;

template <typename Next, typename Give>
qtd_status code_settling(const StorageModeRow& row, void* encoder, Next next, Give give, uint64_t* text_size,
                         uint64_t* payload_size) {
  *text_size = 0;
  *payload_size = 0;
  const auto hand_on = [&](size_t size) {
    size_t held = 0;
    const uint8_t* payload = row.encoder.payload(encoder, &held);
    if (!give(payload, size)) return false;
    row.encoder.drop_front(encoder, size);
    *payload_size += size;
    return true;
  };
  for (;;) {
    const uint8_t* text = nullptr;
    const ptrdiff_t got = next(&text);
    if (got < 0) return QTD_ERROR_INPUT;
    if (got == 0) break;
    *text_size += static_cast<uint64_t>(got);
    if (!row.encoder.update(encoder, text, static_cast<size_t>(got))) return QTD_ERROR_NO_MEMORY;
    size_t held = 0;
    row.encoder.payload(encoder, &held);
    if (*payload_size + held > MAX_PAYLOAD_SIZE) return QTD_ERROR_TOO_LARGE;
    const size_t settled = row.encoder.settled(encoder);
    if (settled >= SETTLED_BLOCK && !hand_on(settled)) return QTD_ERROR_OUTPUT;
  }
  if (!row.encoder.finish(encoder)) return QTD_ERROR_NO_MEMORY;
  size_t rest = 0;
  row.encoder.payload(encoder, &rest);
  if (*payload_size + rest > MAX_PAYLOAD_SIZE) return QTD_ERROR_TOO_LARGE;
  return hand_on(rest) ? QTD_OK : QTD_ERROR_OUTPUT;
}

// qtd_document_write_from with the text read ahead and the payload placed
// on threads of their own (built where threads are). *started is false,
// with nothing read, where the threads or their memory could not be had.
qtd_status write_text_pipelined(const StorageModeRow& row, qtd_read_fn read, void* context,
                                const DocumentValues& values, PositionalSink sink, qtd_document_info* info,
                                bool* started);

// Takes a text to the caller: through `write` (nullptr: dropped) or into a
// buffer it grows (`write` nullptr and `grow` true), never more than `limit`
// bytes. Once a block would pass the limit, the bytes up to it are taken
// and the sink refuses, with `over_limit` set.
struct TextSink {
  qtd_write_fn write;
  void* context;
  uint64_t limit;
  uint64_t taken = 0;
  bool over_limit = false;
  bool grow = false;
  uint8_t* buffer = nullptr;  // grown: malloc'd, `capacity` bytes
  size_t capacity = 0;
  bool no_memory = false;
};
ByteSink text_sink(TextSink* sink);
// Hands over a grown buffer (a valid pointer also when empty); false when
// memory runs out, with the buffer freed either way on failure.
bool hand_over_text(TextSink* sink, void** text, size_t* text_size);
