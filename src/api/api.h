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

// Whether a caller's record (options, a pack request) gives a size this
// library takes: at least that of the first release that had the record,
// at most this release's.
template <class Record>
bool record_size_valid(const Record& record, size_t first_size) {
  return record.size >= first_size && record.size <= sizeof(Record);
}

// The bytes no value holds (C0 controls and DEL): refused in a value given,
// replaced by '_' in one derived from a file name.
inline bool control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// Whether the caller's options record has a size this library takes
// (NULL: the defaults, always).
bool options_valid(const qtd_options* options);

// The threads `options` allow (NULL: one), at most the CPUs available.
unsigned threads_allowed(const qtd_options* options);

// A text in memory as a qtd_read_fn's context: read_memory_text hands it
// out front to back.
struct MemoryText {
  const uint8_t* data;
  size_t left;
};
ptrdiff_t read_memory_text(void* context, void* buffer, size_t capacity);

// What code_text's status is as the library's.
qtd_status from_coding(CodingStatus status);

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
