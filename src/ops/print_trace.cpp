// The codec's trace as qtdpack prints it: a reset as "o"; at level 2 each
// code after its string's bytes, four columns a byte; at level 3 each
// code's bits, most significant first, a line each.
#include <cstdio>

#include "ops/ops.h"

namespace {

void print_bytes(FILE* out, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) std::fprintf(out, "%4d", data[i]);
}

void print_event(void* context, const LzwTraceEvent& event) {
  auto* out = static_cast<FILE*>(context);
  switch (event.kind) {
    case LZW_TRACE_RESET: std::fputc('o', out); return;
    case LZW_TRACE_BITS: {
      char line[MAX_CODE_WIDTH + 1];
      int n = 0;
      for (int i = event.width - 1; i >= 0; --i) line[n++] = static_cast<char>('0' + ((event.code >> i) & 1));
      line[n++] = '\n';
      std::fwrite(line, 1, static_cast<size_t>(n), out);
      return;
    }
    case LZW_TRACE_ENCODED:
      // The stream's last string has its code written without the space.
      print_bytes(out, event.data, event.size);
      std::fprintf(out, event.mark ? "<%4d>\n" : " <%4d>\n", event.code);
      return;
    case LZW_TRACE_READ: std::fprintf(out, event.mark ? "<%4d>" : "\n<%4d>", event.code); return;
    case LZW_TRACE_DECODED: print_bytes(out, event.data, event.size); return;
    case LZW_TRACE_END: std::fputc('\n', out); return;
  }
}

}  // namespace

LzwTrace printed_trace(int level, FILE* out) { return {level, print_event, out}; }
