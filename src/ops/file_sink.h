// The codec's output into an open stream: the file-level operations write
// what the decoders give them to their destination files. Internal to
// src/ops: the codec itself writes to no stream.
#pragma once

#include <cstdio>

#include "lzw/lzw.h"

inline bool write_to_file(void* file, const uint8_t* data, size_t size) {
  return size == 0 || std::fwrite(data, 1, size, static_cast<FILE*>(file)) == size;
}
inline ByteSink file_sink(FILE* file) { return {write_to_file, file}; }
