// A C++ program on the installed libqtd: a text into a code stream and
// back, the stream shown in hexadecimal.
#include <qtd.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
  const std::string text = "ab";
  // The bound sets only the capacity; `stream_size` later tells how many bytes the compressor
  // really wrote, and only those are printed and decompressed.
  std::vector<unsigned char> stream(qtd_lzw_compress_bound(text.size()));
  size_t stream_size = 0;
  if (qtd_lzw_compress(text.data(), text.size(), stream.data(), stream.size(), &stream_size) != QTD_OK) return 1;
  std::string hex;
  for (size_t i = 0; i < stream_size; ++i) {
    // Two digits and the terminating null. The elements are unsigned, so a byte such as 10 gives
    // "0a" and none needs more than two digits.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", stream[i]);
    hex += digits;
  }
  void* back = nullptr;
  size_t back_size = 0;
  const qtd_options options = {sizeof(qtd_options), qtd_available_threads()};
  const qtd_status status = qtd_lzw_decompress_alloc(stream.data(), stream_size, &options, 1024, &back, &back_size);
  if (status != QTD_OK) {
    std::fprintf(stderr, "decompress: %s\n", qtd_status_text(status));
    return 1;
  }
  // The string copies the bytes, so the buffer can be released before the comparison.
  const std::string again(static_cast<const char*>(back), back_size);
  qtd_free(back);
  std::printf("libqtd %s from C++: stream %s, text %s\n", qtd_version_string(), hex.c_str(), again.c_str());
  return again == text ? 0 : 1;
}
