// LZW over bytes with 9- to 13-bit codes, a reset code and an end code,
// packed least significant bit first. The codec works on memory; the two
// file-level operations at the end wrap it for the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

inline constexpr int CLEAR_CODE = 256;       // dictionary reset
inline constexpr int END_CODE = 257;         // end of stream
inline constexpr int FIRST_FREE_CODE = 258;  // first entry after every reset
inline constexpr int MAX_CODES = 4096;       // entries are 258 to 4095
inline constexpr int MIN_CODE_WIDTH = 9;
inline constexpr size_t STREAM_BUFFER_SIZE = 131072;  // initial stream buffer
inline constexpr size_t IO_CHUNK_SIZE = 50000;        // file transfer piece

// Where a codec prints its progress marks and trace: level 0 prints
// nothing, any other level the "o" reset marks, 2 the code-by-code trace,
// 3 the bit-by-bit trace.
struct LzwConsole {
  int trace_level;
  FILE* out;
};

// Streaming compressor. Feed the text in pieces of any size, then finish;
// the stream stays in memory until the encoder is destroyed.
struct LzwEncoder;
LzwEncoder* lzw_encoder_create(LzwConsole console);  // nullptr when out of memory
bool lzw_encoder_update(LzwEncoder* encoder, const uint8_t* data, size_t size);  // false: out of memory
bool lzw_encoder_finish(LzwEncoder* encoder);  // writes the last code and END_CODE
const uint8_t* lzw_encoder_stream(const LzwEncoder* encoder, size_t* size);
void lzw_encoder_destroy(LzwEncoder* encoder);

// One-call form: the whole text in, the whole stream out.
bool lzw_encode(const uint8_t* data, size_t size, std::vector<uint8_t>* stream, LzwConsole console);

// Receives decoded bytes in large blocks; returns false when it cannot
// store them.
struct ByteSink {
  bool (*write)(void* context, const uint8_t* data, size_t size);
  void* context;
};

enum LzwStatus {
  LZW_OK,
  LZW_TRUNCATED,     // the data ran out before END_CODE; detail: bytes available
  LZW_CORRUPT,       // a code no compressor writes there; detail: the code
  LZW_OVERFLOW,      // a data code with the dictionary full
  LZW_OUTPUT_ERROR,  // the sink refused a block
  LZW_NO_MEMORY,
};

struct LzwResult {
  LzwStatus status;
  uint64_t detail;
  uint64_t output_size;  // bytes handed to the sink, also after a failure
  uint64_t bits_read;    // stream bits taken, END_CODE included
};

// Decodes a whole stream. Every byte decoded before a failure has been
// handed to the sink when it returns.
LzwResult lzw_decode(const uint8_t* stream, size_t size, ByteSink sink, LzwConsole console);

// Compresses the file `source` into the stream file `destination`, sets
// unpacked_size and payload_size, and prints the progress lines. Stops the
// process through fatal_stop on any failure.
void compress_file(const char* source, const char* destination);

// Decodes the stream file `source` into `destination`. Stops the process
// through fatal_stop on any failure.
void decompress_file(const char* source, const char* destination);
