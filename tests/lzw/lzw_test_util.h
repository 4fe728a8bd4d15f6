// In-process helpers for the codec tests.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lzw/lzw.h"
#include "support.h"

inline std::string encode(const std::string& text) {
  std::vector<uint8_t> stream;
  if (!lzw_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &stream, NO_TRACE)) return "<failed>";
  return std::string(stream.begin(), stream.end());
}

// All that was written to the scratch file `file`, from its start.
inline std::string read_back(FILE* file) {
  std::rewind(file);
  std::string all;
  char piece[4096];
  for (size_t got; (got = std::fread(piece, 1, sizeof piece, file)) != 0;) all.append(piece, got);
  return all;
}

inline bool append_to_string(void* context, const uint8_t* data, size_t size) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  return true;
}

struct Decoded {
  LzwResult result;
  std::string text;
};

inline Decoded decode(const std::string& stream) {
  Decoded d;
  d.result = lzw_decode(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), {append_to_string, &d.text},
                        NO_TRACE);
  return d;
}

// A stream handed to the decoder at most `piece` bytes at a time; after
// `fail_after` bytes the source fails.
struct PieceSource {
  const std::string* stream;
  size_t piece;
  size_t at;
  size_t fail_after;
};

inline bool read_piece(void* context, uint8_t* data, size_t capacity, size_t* stored) {
  auto* s = static_cast<PieceSource*>(context);
  if (s->at >= s->fail_after) return false;
  size_t n = std::min({s->piece, capacity, s->stream->size() - s->at, s->fail_after - s->at});
  std::memcpy(data, s->stream->data() + s->at, n);
  s->at += n;
  *stored = n;
  return true;
}

inline Decoded decode_in_pieces(const std::string& stream, size_t piece, size_t fail_after = SIZE_MAX,
                                LzwTrace console = NO_TRACE) {
  Decoded d;
  PieceSource source = {&stream, piece, 0, fail_after};
  d.result = lzw_decode_source({read_piece, &source}, {append_to_string, &d.text}, console);
  return d;
}

// A segment of `count` literal codes taken from `bytes`, widths as written.
inline std::vector<RefCode> literal_codes(const std::string& bytes) {
  std::vector<RefCode> codes;
  for (size_t k = 0; k < bytes.size(); ++k)
    codes.push_back({static_cast<unsigned char>(bytes[k]), data_code_width(static_cast<int>(k) + 1)});
  return codes;
}

// Some random input whose stream is exactly `length` bytes. The stream's
// length depends on its number of codes alone, and not every length is
// reached: 50000 and 100000 are not, 150000 is.
inline std::string input_with_stream_length(size_t length) {
  for (uint32_t seed = 1;; ++seed) {
    size_t low = 0;
    size_t high = length * 2;
    const std::string text = random_bytes(high, seed);
    while (low < high) {  // the stream never shrinks as the input grows
      const size_t mid = (low + high) / 2;
      if (encode(text.substr(0, mid)).size() < length) low = mid + 1; else high = mid;
    }
    if (encode(text.substr(0, low)).size() == length) return text.substr(0, low);
  }
}
