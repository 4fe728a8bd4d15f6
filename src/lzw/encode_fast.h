// The compressor's core: a direct child table walked with one load a byte
// and no data-dependent branch, the codes packed (and traced at levels 2
// and 3) at the end of each segment. Internal to the lzw folder (and its
// tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lzw/code_stream.h"

// The form of the load that takes the coder from one state to the next:
// plain C++, or one x86-64 instruction that the compilers do not stretch.
// Both give the same streams; QTDPACK_CHAIN_ASM (CMake option
// QTDPACK_CHAIN_ASM) builds the second and makes it the default.
enum class ChainLoad { portable, x86_64 };
bool chain_load_built(ChainLoad load);

struct FastEncoder;
FastEncoder* fast_encoder_create();  // nullptr when out of memory
void fast_encoder_destroy(FastEncoder* encoder);
// Chooses the load form; a form that is not built leaves the encoder as it is.
void fast_encoder_use(FastEncoder* encoder, ChainLoad load);

// The steps of lzw_encoder_update and lzw_encoder_finish, on the
// encoder's stream; false when the stream cannot grow.
bool fast_encoder_update(FastEncoder* encoder, CodeStream* stream, LzwTrace trace, const uint8_t* data,
                         size_t size);
bool fast_encoder_finish(FastEncoder* encoder, CodeStream* stream, LzwTrace trace);

// The dictionary of the current segment: the entry for the string of
// `parent` followed by byte c, or -1 when there is none.
int fast_find_child(const FastEncoder* encoder, int parent, int c);

struct LzwEncoder {
  LzwTrace trace;
  CodeStream stream;
  FastEncoder* fast;
};
