// The compressor: a trie of the strings seen in the current segment, one
// code per string, reset when the dictionary holds 4096 codes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lzw/code_stream.h"
#include "lzw/encode_fast.h"

namespace {

// Trace levels 2 and 3 get their own instantiations of the coding loops, so
// the other levels pay nothing for them.
template <int Trace>
void emit_code(CodeStream* stream, int code, FILE* out) {
  write_code(stream, code);
  if constexpr (Trace == 3) {
    const int width = stream->code_width;
    print_code_bits(out, stream->buffer, stream->bit_position - static_cast<uint64_t>(width), width);
  }
}

// The coding loop keeps the stream state in locals, so that nothing takes
// their addresses and they stay in registers; the stores into the stream
// buffer and the dictionary cannot alias them.
template <int Trace>
bool encode_block(LzwEncoder* encoder, const uint8_t* p, const uint8_t* const end) {
  if (!reserve_stream(&encoder->stream, static_cast<size_t>(end - p))) return false;
  CodeStream stream = encoder->stream;
  FILE* const out = encoder->console.out;
  int current = encoder->current_node;
  if (current < 0 && p != end) current = *p++;
  while (p != end) {
    const int c = *p++;
    if constexpr (Trace == 2) std::fprintf(out, "%4d", encoder->encoder_nodes[current].character);
    uint32_t slot;
    const int child = find_child(encoder, current, c, &slot);
    if (child >= 0) {
      current = child;
      continue;
    }
    emit_code<Trace>(&stream, current, out);
    if constexpr (Trace == 2) std::fprintf(out, " <%4d>\n", current);
    add_entry(encoder, &stream, current, c, slot);
    if (stream.next_code < MAX_CODES) {
      current = c;
      continue;
    }
    // Table full: the byte that broke the match goes out as a literal, both
    // it and CLEAR_CODE with MAX_CODE_WIDTH bits (the width rule has already
    // widened the codes), and the next string starts afresh.
    emit_code<Trace>(&stream, c, out);
    emit_code<Trace>(&stream, CLEAR_CODE, out);
    free_entries(encoder, stream.next_code);
    encoder->stream = stream;
    reset_dictionary(encoder, true);
    stream = encoder->stream;
    if (encoder->console.trace_level != 0) std::fputc('o', out);
    current = p != end ? *p++ : -1;
  }
  encoder->stream = stream;
  encoder->current_node = current;
  return true;
}

template <int Trace>
bool finish_stream(LzwEncoder* encoder) {
  if (!reserve_stream(&encoder->stream, 2)) return false;
  CodeStream* stream = &encoder->stream;
  FILE* out = encoder->console.out;
  const int current = encoder->current_node;
  // No current string after an empty source or a final table-full step:
  // END_CODE follows directly.
  if (current >= 0) {
    if constexpr (Trace == 2) std::fprintf(out, "%4d", encoder->encoder_nodes[current].character);
    emit_code<Trace>(stream, current, out);
    if constexpr (Trace == 2) std::fprintf(out, "<%4d>\n", current);
  }
  emit_code<Trace>(stream, END_CODE, out);
  encoder->current_node = -1;
  return true;
}

}  // namespace

// Starts a segment. The first reset of a run also sets up the 256 roots and
// the empty child table; a table-full step keeps them (free_entries has
// already unlinked the entries).
void reset_dictionary(LzwEncoder* encoder, bool keep_roots) {
  encoder->stream.next_code = FIRST_FREE_CODE;
  encoder->stream.code_width = MIN_CODE_WIDTH;
  encoder->stream.grow_at = writer_widen_at(MIN_CODE_WIDTH);
  if (keep_roots) return;
  std::memset(encoder->children, 0xFF, sizeof encoder->children);
  for (int b = 0; b < CLEAR_CODE; ++b) encoder->encoder_nodes[b] = {static_cast<uint16_t>(b), 0};
}

// Drops the entries of the segment by freeing their links; the nodes are
// rewritten as their codes are reused.
void free_entries(LzwEncoder* encoder, int next_code) {
  for (int code = FIRST_FREE_CODE; code < next_code; ++code) encoder->children[encoder->encoder_nodes[code].slot] = FREE_SLOT;
}

LzwEncoder* lzw_encoder_create(LzwConsole console) {
  auto* encoder = static_cast<LzwEncoder*>(std::calloc(1, sizeof(LzwEncoder)));
  if (encoder == nullptr) return nullptr;
  encoder->console = console;
  encoder->stream.buffer = static_cast<uint8_t*>(std::calloc(STREAM_BUFFER_SIZE, 1));
  if (encoder->stream.buffer == nullptr) {
    std::free(encoder);
    return nullptr;
  }
  encoder->stream.capacity = STREAM_BUFFER_SIZE;
  if (console.trace_level < 2) {
    encoder->fast = fast_encoder_create();
    if (encoder->fast == nullptr) {
      lzw_encoder_destroy(encoder);
      return nullptr;
    }
  }
  encoder->current_node = -1;
  reset_dictionary(encoder, false);
  return encoder;
}

bool lzw_encoder_update(LzwEncoder* encoder, const uint8_t* data, size_t size) {
  if (encoder->fast != nullptr) return fast_encoder_update(encoder->fast, &encoder->stream, encoder->console, data, size);
  switch (encoder->console.trace_level) {
    case 2: return encode_block<2>(encoder, data, data + size);
    case 3: return encode_block<3>(encoder, data, data + size);
    default: return encode_block<0>(encoder, data, data + size);
  }
}

bool lzw_encoder_finish(LzwEncoder* encoder) {
  if (encoder->fast != nullptr) return fast_encoder_finish(encoder->fast, &encoder->stream);
  switch (encoder->console.trace_level) {
    case 2: return finish_stream<2>(encoder);
    case 3: return finish_stream<3>(encoder);
    default: return finish_stream<0>(encoder);
  }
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

bool lzw_encode(const uint8_t* data, size_t size, std::vector<uint8_t>* stream, LzwConsole console) {
  LzwEncoder* encoder = lzw_encoder_create(console);
  bool ok = encoder != nullptr && lzw_encoder_update(encoder, data, size) && lzw_encoder_finish(encoder);
  if (ok) {
    size_t length = 0;
    const uint8_t* bytes = lzw_encoder_stream(encoder, &length);
    stream->assign(bytes, bytes + length);
  }
  lzw_encoder_destroy(encoder);
  return ok;
}
