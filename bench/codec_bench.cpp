// The codec core on a corpus in memory (its first 16 MiB), without process
// start-up or file transfer. Run: codec_bench [--corpus=PATH] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lzw/lzw.h"

namespace {

// main() may replace this before the benchmarks run; text() reads it once, on its first call, so
// later changes have no effect.
std::string corpus_path = "../shared/corpus/text_16m.txt";

const std::vector<uint8_t>& text() {
  static const std::vector<uint8_t> bytes = [] {
    std::ifstream in(corpus_path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The cap is 16 << 20 = 16,777,216 bytes; taking the minimum keeps a shorter file from being
    // padded with zeros.
    all.resize(std::min<size_t>(all.size(), size_t{16} << 20));
    return all;
  }();
  return bytes;
}

// Accepts every block without storing it, so decoding runs on to its end and no copying of the
// text is timed.
bool discard(void*, const uint8_t*, size_t) { return true; }

void BM_Encode(benchmark::State& state) {
  const std::vector<uint8_t>& input = text();
  // A file that cannot be opened also arrives here as an empty vector.
  if (input.empty()) state.SkipWithError("corpus not found");
  std::vector<uint8_t> stream;
  for (auto _ : state) {
    lzw_encode(input.data(), input.size(), &stream, NO_TRACE);
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_Decode(benchmark::State& state) {
  const std::vector<uint8_t>& input = text();
  if (input.empty()) state.SkipWithError("corpus not found");
  std::vector<uint8_t> stream;
  // Encoded once, ahead of the timed loop, so that only decoding is measured.
  lzw_encode(input.data(), input.size(), &stream, NO_TRACE);
  for (auto _ : state) {
    const LzwResult result = lzw_decode(stream.data(), stream.size(), {discard, nullptr}, NO_TRACE);
    benchmark::DoNotOptimize(result);
  }
  // Counts text bytes, not stream bytes, which makes the rate comparable with BM_Encode's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // 9 is the length of "--corpus="; the last such argument wins.
    if (std::strncmp(argv[i], "--corpus=", 9) == 0) corpus_path = argv[i] + 9;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
