// LZW over bytes with 9- to 13-bit codes, a reset code and an end code,
// packed least significant bit first. The codec works on memory only: text
// or stream in, stream in memory or decoded bytes to a sink out; every
// failure is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The code numbering, derived from the number of bits of an entry number.
inline constexpr int ENTRY_BITS = 12;
inline constexpr int MAX_CODES = 1 << ENTRY_BITS;  // entries are 258 to 4095
inline constexpr int CLEAR_CODE = 256;             // dictionary reset
inline constexpr int END_CODE = 257;               // end of stream
inline constexpr int FIRST_FREE_CODE = 258;        // first entry after every reset
inline constexpr int MIN_CODE_WIDTH = 9;
// The table-full literal and CLEAR_CODE: one bit wider than any entry.
inline constexpr int MAX_CODE_WIDTH = ENTRY_BITS + 1;
static_assert(1 << (MIN_CODE_WIDTH - 1) == CLEAR_CODE, "the 256 literals fill the codes below 9 bits");
static_assert(FIRST_FREE_CODE < 1 << MIN_CODE_WIDTH && MAX_CODES == 1 << (MAX_CODE_WIDTH - 1));
inline constexpr size_t STREAM_BUFFER_SIZE = 131072;  // initial stream buffer

// Asks the system for huge pages under the 2 MiB pages that `block` covers
// whole: a large block then takes one page fault every 2 MiB instead of
// every 4 KiB. Advice only; nothing where there is no such advice.
inline constexpr size_t HUGE_PAGE_BYTES = size_t{1} << 21;
void lzw_advise_huge_pages(void* block, size_t size);

// What a coder reports as it goes, for a program to show: at `level` 0
// nothing, at any other level each dictionary reset, at 2 each code with
// its string, at 3 each code's bits instead. `report` (called on the
// coder's thread, in stream order) takes each event.
enum LzwTraceKind {
  LZW_TRACE_RESET,    // a dictionary reset
  LZW_TRACE_BITS,     // a code written or read: the `width` bits of `code`
  LZW_TRACE_ENCODED,  // the encoder's `code` for the string at `data`; `mark`: the stream's last string
  LZW_TRACE_READ,     // the decoder read `code`; `mark`: the stream's first code
  LZW_TRACE_DECODED,  // the decoder appended the string at `data`
  LZW_TRACE_END,      // the decoder reached END_CODE
};
struct LzwTraceEvent {
  LzwTraceKind kind;
  int code;
  int width;
  const uint8_t* data;
  size_t size;
  bool mark;
};
struct LzwTrace {
  int level;
  void (*report)(void* context, const LzwTraceEvent& event);
  void* context;
};
inline constexpr LzwTrace NO_TRACE = {0, nullptr, nullptr};
inline void lzw_report(const LzwTrace& trace, const LzwTraceEvent& event) { trace.report(trace.context, event); }

// Streaming compressor. Feed the text in pieces of any size, then finish;
// the stream stays in memory until the encoder is destroyed.
struct LzwEncoder;
LzwEncoder* lzw_encoder_create(LzwTrace trace);  // nullptr when out of memory
bool lzw_encoder_update(LzwEncoder* encoder, const uint8_t* data, size_t size);  // false: out of memory
bool lzw_encoder_finish(LzwEncoder* encoder);  // writes the last code and END_CODE
const uint8_t* lzw_encoder_stream(const LzwEncoder* encoder, size_t* size);
void lzw_encoder_destroy(LzwEncoder* encoder);
// The stream's bytes that no later code can change: every byte before the
// one the next code starts in.
size_t lzw_encoder_settled(const LzwEncoder* encoder);
// Drops the first `bytes` of the stream (at most lzw_encoder_settled()),
// which the caller has written out: lzw_encoder_stream() then starts after
// them, so a long stream never has to be held whole.
void lzw_encoder_drop_front(LzwEncoder* encoder, size_t bytes);

// Frees the tables that finished encoders keep for the next ones (a table
// is costlier to make than a short text to code) and returns their bytes.
// Safe on any thread; encoders at work keep theirs.
size_t lzw_release_spare_tables();

// The longest stream a text of `size` bytes can give, worked out from the
// width rule: 0 when it does not fit a size_t.
size_t lzw_stream_bound(size_t size);

// One-call form: the whole text in, the whole stream out.
bool lzw_encode(const uint8_t* data, size_t size, std::vector<uint8_t>* stream, LzwTrace trace);

// Where bytes go: `write` takes each block and returns false when it cannot
// store it. The stock sink: a std::vector<uint8_t>; the callers make
// their own for files.
struct ByteSink {
  bool (*write)(void* context, const uint8_t* data, size_t size);
  void* context;
};
inline bool append_to_vector(void* vector, const uint8_t* data, size_t size) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(vector);
  bytes->insert(bytes->end(), data, data + size);
  return true;
}
inline ByteSink vector_sink(std::vector<uint8_t>* bytes) { return {append_to_vector, bytes}; }

enum LzwStatus {
  LZW_OK,
  LZW_TRUNCATED,     // the data ran out before END_CODE; detail: bytes available
  LZW_CORRUPT,       // a code no compressor writes there; detail: the code
  LZW_OVERFLOW,      // a data code with the dictionary full
  LZW_OUTPUT_ERROR,  // the sink refused a block
  LZW_NO_MEMORY,
  LZW_INPUT_ERROR,   // the source could not be read; detail: bytes it gave before
};

struct LzwResult {
  LzwStatus status;
  uint64_t detail;
  uint64_t output_size;  // bytes handed to the sink, also after a failure
  uint64_t bits_read;    // stream bits taken, END_CODE included
  // LZW_OK: the bits of the codes as the encoder wrote them, END_CODE
  // included; the stream is stream_bits / 8 + 1 bytes long. One less than
  // bits_read after a last segment of 254, 766, 1790 or 3838 data codes,
  // where END_CODE is read one bit wider than it was written. 0 otherwise.
  uint64_t stream_bits;
};

// Where a stream comes from, in pieces: `read` stores up to `capacity`
// bytes at `data` and sets *stored to their number, 0 at the end of the
// stream. It returns false when the source cannot be read.
struct StreamSource {
  bool (*read)(void* context, uint8_t* data, size_t capacity, size_t* stored);
  void* context;
};

// Decodes a stream taken from `source` piece by piece, asking for no piece
// after the one that holds END_CODE; memory stays the same whatever the
// stream's length. Every byte decoded before a failure has been handed to
// the sink when it returns.
LzwResult lzw_decode_source(StreamSource source, ByteSink sink, LzwTrace trace);

// A stream that can be read at any offset, by several threads at once:
// `read_at` stores up to `size` bytes from `offset` at `data` and sets *got,
// fewer only at the end of the stream; false when it cannot be read.
struct StreamReader {
  bool (*read_at)(void* context, uint64_t offset, uint8_t* data, size_t size, size_t* got);
  void* context;
};

// A stream in memory as a StreamReader.
struct MemoryStream {
  const uint8_t* data;
  size_t size;
};
bool read_memory_at(void* stream, uint64_t offset, uint8_t* data, size_t size, size_t* got);
inline StreamReader memory_reader(const MemoryStream* stream) {
  return {read_memory_at, const_cast<MemoryStream*>(stream)};
}

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned lzw_available_threads();

// Decodes like lzw_decode_source, with the same text, result and trace, but decodes the full segments on up to `threads` threads (1, or
// trace levels 2 and 3: sequential). Memory: a few segments per thread.
LzwResult lzw_decode_parallel(StreamReader reader, ByteSink sink, LzwTrace trace, unsigned threads);

// Decodes a whole stream in memory, the same way.
LzwResult lzw_decode(const uint8_t* stream, size_t size, ByteSink sink, LzwTrace trace);
