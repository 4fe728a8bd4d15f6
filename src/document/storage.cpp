// The storage modes and their payload codecs: TEXT keeps the text as it
// is, LZW its code stream.
#include <algorithm>
#include <cstring>
#include <new>

#include "document/layout.h"

namespace {

// TEXT: the payload is the text itself.
void* text_create() { return new (std::nothrow) std::vector<uint8_t>(); }

bool text_update(void* state, const uint8_t* text, size_t size) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(state);
#if defined(__cpp_exceptions)
  try {
    bytes->insert(bytes->end(), text, text + size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
#else
  bytes->insert(bytes->end(), text, text + size);  // traps when out of memory
  return true;
#endif
}

bool text_finish(void*) { return true; }

const uint8_t* text_payload(const void* state, size_t* size) {
  const auto* bytes = static_cast<const std::vector<uint8_t>*>(state);
  *size = bytes->size();
  return bytes->data();
}

size_t text_settled(const void* state) { return static_cast<const std::vector<uint8_t>*>(state)->size(); }
void text_drop_front(void* state, size_t size) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(state);
  bytes->erase(bytes->begin(), bytes->begin() + static_cast<ptrdiff_t>(size));
}

void text_destroy(void* state) { delete static_cast<std::vector<uint8_t>*>(state); }

// Hands the payload on as it is, a block at a time.
PayloadResult text_decode(StreamReader payload, uint64_t size, ByteSink sink, unsigned) {
  uint8_t block[4096];
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof block, size - at));
    size_t got = 0;
    if (!payload.read_at(payload.context, at, block, want, &got) || got != want) return {LZW_INPUT_ERROR, false};
    if (!sink.write(sink.context, block, got)) return {LZW_OUTPUT_ERROR, false};
    at += got;
  }
  return {LZW_OK, true};
}

// LZW: the payload is the text's code stream.
void* lzw_create() { return lzw_encoder_create(NO_TRACE); }
bool lzw_update(void* state, const uint8_t* text, size_t size) {
  return lzw_encoder_update(static_cast<LzwEncoder*>(state), text, size);
}
bool lzw_finish(void* state) { return lzw_encoder_finish(static_cast<LzwEncoder*>(state)); }
const uint8_t* lzw_payload(const void* state, size_t* size) {
  return lzw_encoder_stream(static_cast<const LzwEncoder*>(state), size);
}
size_t lzw_settled(const void* state) { return lzw_encoder_settled(static_cast<const LzwEncoder*>(state)); }
void lzw_drop_front(void* state, size_t size) { lzw_encoder_drop_front(static_cast<LzwEncoder*>(state), size); }
void lzw_destroy(void* state) { lzw_encoder_destroy(static_cast<LzwEncoder*>(state)); }

// Exactly one stream: as long as the length rule makes the codes up to
// END_CODE, nothing after it. The pad bits are not looked at.
PayloadResult lzw_decode_payload(StreamReader payload, uint64_t size, ByteSink sink, unsigned threads) {
  const LzwResult result = lzw_decode_parallel(payload, sink, NO_TRACE, threads);
  return {result.status, result.status == LZW_OK && result.stream_bits / 8 + 1 == size};
}

bool read_chunked_at(void* context, uint64_t offset, uint8_t* data, size_t size, size_t* got) {
  const auto* r = static_cast<const ChunkedPayload*>(context);
  size_t n = 0;
  // Every chunk but the last holds FIELD_CHUNK_SIZE bytes, so an offset
  // names its chunk; each round takes the rest of one chunk at least, or
  // all that was asked.
  while (n < size && offset + n < r->size) {
    const uint64_t at = offset + n;
    const DocumentChunk& chunk = (*r->chunks)[static_cast<size_t>(at / FIELD_CHUNK_SIZE)];
    const size_t within = static_cast<size_t>(at % FIELD_CHUNK_SIZE);
    const size_t take = std::min<size_t>(chunk.len - within, size - n);
    if (r->document != nullptr)
      std::memcpy(data + n, r->document + chunk.offset + within, take);
    else if (!r->fetch.read(r->fetch.context, chunk.offset + within, data + n, take))
      return false;
    n += take;
  }
  *got = n;
  return true;
}

}  // namespace

const StorageModeRow STORAGE_MODES[STORAGE_MODE_COUNT] = {
    {MODE_TEXT, "TEXT", TYPE_TEXT,
     {text_create, text_update, text_finish, text_payload, text_settled, text_drop_front, text_destroy}, text_decode},
    {MODE_LZW, "LZW", TYPE_LZW_CHUNK,
     {lzw_create, lzw_update, lzw_finish, lzw_payload, lzw_settled, lzw_drop_front, lzw_destroy}, lzw_decode_payload},
};

const StorageModeRow* find_storage_mode(const char* name) {
  for (const StorageModeRow& row : STORAGE_MODES)
    if (std::strcmp(name, row.name) == 0) return &row;
  return nullptr;
}

uint8_t chunk_type(StorageMode mode, uint64_t index, uint64_t count) {
  return index + 1 < count ? STORAGE_MODES[mode].full_chunk_type : TYPE_TEXT;
}

StreamReader chunked_payload_reader(const ChunkedPayload* payload) {
  return {read_chunked_at, const_cast<ChunkedPayload*>(payload)};
}
