// The compressor: the stream buffer around the core of encode_fast.cpp.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lzw/encode_fast.h"

LzwEncoder* lzw_encoder_create(LzwTrace trace) {
  auto* encoder = static_cast<LzwEncoder*>(std::calloc(1, sizeof(LzwEncoder)));
  if (encoder == nullptr) return nullptr;
  encoder->trace = trace;
  // Only the bytes the first codes go to need clearing (a batch makes an
  // encoder per file); the packer keeps the bytes after the stream zero.
  encoder->stream.buffer = static_cast<uint8_t*>(std::malloc(STREAM_BUFFER_SIZE));
  if (encoder->stream.buffer == nullptr) {
    std::free(encoder);
    return nullptr;
  }
  std::memset(encoder->stream.buffer, 0, 8);
  encoder->stream.capacity = STREAM_BUFFER_SIZE;
  encoder->fast = fast_encoder_create();
  if (encoder->fast == nullptr) {
    lzw_encoder_destroy(encoder);
    return nullptr;
  }
  return encoder;
}

bool lzw_encoder_update(LzwEncoder* encoder, const uint8_t* data, size_t size) {
  return fast_encoder_update(encoder->fast, &encoder->stream, encoder->trace, data, size);
}

bool lzw_encoder_finish(LzwEncoder* encoder) {
  return fast_encoder_finish(encoder->fast, &encoder->stream, encoder->trace);
}

size_t lzw_encoder_settled(const LzwEncoder* encoder) {
  return static_cast<size_t>(encoder->stream.bit_position >> 3);
}

void lzw_encoder_drop_front(LzwEncoder* encoder, size_t bytes) {
  CodeStream* stream = &encoder->stream;
  // The partial last byte and the 8 bytes after it go along: the next word
  // write may hold bits of them; the room they leave is zero again.
  const size_t used = std::min(static_cast<size_t>(stream->bit_position >> 3) + 9, stream->capacity);
  std::memmove(stream->buffer, stream->buffer + bytes, used - bytes);
  std::memset(stream->buffer + used - bytes, 0, bytes);
  stream->bit_position -= static_cast<uint64_t>(bytes) * 8;
}

const uint8_t* lzw_encoder_stream(const LzwEncoder* encoder, size_t* size) {
  // The length rule: every byte that holds a bit of a code, and one more
  // when the codes end on a byte boundary.
  *size = static_cast<size_t>(encoder->stream.bit_position / 8 + 1);
  return encoder->stream.buffer;
}

void lzw_encoder_destroy(LzwEncoder* encoder) {
  if (encoder == nullptr) return;
  fast_encoder_destroy(encoder->fast);
  std::free(encoder->stream.buffer);
  std::free(encoder);
}

bool lzw_encode(const uint8_t* data, size_t size, std::vector<uint8_t>* stream, LzwTrace trace) {
  LzwEncoder* encoder = lzw_encoder_create(trace);
  bool ok = encoder != nullptr && lzw_encoder_update(encoder, data, size) && lzw_encoder_finish(encoder);
  if (ok) {
    size_t length = 0;
    const uint8_t* bytes = lzw_encoder_stream(encoder, &length);
    stream->assign(bytes, bytes + length);
  }
  lzw_encoder_destroy(encoder);
  return ok;
}
