// decode_parallel in builds without threads (QTDPACK_THREADS off, as
// for WebAssembly): the whole stream decoded in order on the calling thread.
#include "lzw/code_stream.h"

unsigned lzw_available_threads() { return 1; }

LzwResult decode_parallel(StreamReader reader, ByteSink sink, LzwTrace trace, unsigned, size_t) {
  return decode_rest(reader, 0, sink, trace);
}
