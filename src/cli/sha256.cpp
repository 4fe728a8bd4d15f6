#include "cli/sha256.h"

#include <unistd.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define QTD_SHA_INSTRUCTIONS 1
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The first 32 bits of the fractional parts of the square roots of the
// first 8 primes.
constexpr std::array<uint32_t, 8> INITIAL = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t big_endian(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

// Runs the compression function over `count` blocks of 64 bytes.
void compress_portable(std::array<uint32_t, 8>* state, const uint8_t* blocks, size_t count) {
  uint32_t w[64];
  for (; count > 0; --count, blocks += 64) {
    for (int t = 0; t < 16; ++t) w[t] = big_endian(blocks + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = (*state)[0], b = (*state)[1], c = (*state)[2], d = (*state)[3];
    uint32_t e = (*state)[4], f = (*state)[5], g = (*state)[6], h = (*state)[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t sum1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const uint32_t choose = (e & f) ^ (~e & g);
      const uint32_t t1 = h + sum1 + choose + K[t] + w[t];
      const uint32_t sum0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = sum0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    (*state)[0] += a;
    (*state)[1] += b;
    (*state)[2] += c;
    (*state)[3] += d;
    (*state)[4] += e;
    (*state)[5] += f;
    (*state)[6] += g;
    (*state)[7] += h;
  }
}

#if QTD_SHA_INSTRUCTIONS
// The same on the processor's SHA instructions, about six times as fast.
// Each pair of rounds takes the state as two halves, (A, B, E, F) and
// (C, D, G, H), A in the highest lane, and the two words W + K of its
// rounds in the lowest lanes of a third; it gives the new (A, B, E, F),
// while the old one is the new (C, D, G, H). The schedule makes four words
// W[t..t+3] at a time from the sixteen before them.
__attribute__((target("sha,ssse3,sse4.1"))) void compress_instructions(std::array<uint32_t, 8>* state,
                                                                        const uint8_t* blocks, size_t count) {
  uint32_t* s = state->data();
  __m128i abef = _mm_set_epi32(static_cast<int>(s[0]), static_cast<int>(s[1]), static_cast<int>(s[4]),
                               static_cast<int>(s[5]));
  __m128i cdgh = _mm_set_epi32(static_cast<int>(s[2]), static_cast<int>(s[3]), static_cast<int>(s[6]),
                               static_cast<int>(s[7]));
  // Each word of the message is big-endian.
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i w[4];  // W[4g..4g+3] of the last four groups, lane 0 the first
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), swap);
      } else {
        // W[t-16] + s0(W[t-15]), + W[t-7], + s1(W[t-2]).
        __m128i next = _mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
        w[g % 4] = _mm_sha256msg2_epu32(next, w[(g + 3) % 4]);
      }
      __m128i wk = _mm_add_epi32(w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      wk = _mm_shuffle_epi32(wk, 0x0E);  // the other two words
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  alignas(16) uint32_t high[4], low[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(high), abef);
  _mm_store_si128(reinterpret_cast<__m128i*>(low), cdgh);
  s[0] = high[3], s[1] = high[2], s[4] = high[1], s[5] = high[0];
  s[2] = low[3], s[3] = low[2], s[6] = low[1], s[7] = low[0];
}

bool has_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}
#else
bool has_instructions() { return false; }
#endif

std::atomic<bool> use_instructions{has_instructions()};

void compress(std::array<uint32_t, 8>* state, const uint8_t* blocks, size_t count) {
#if QTD_SHA_INSTRUCTIONS
  if (use_instructions.load(std::memory_order_relaxed)) return compress_instructions(state, blocks, count);
#endif
  compress_portable(state, blocks, count);
}

}  // namespace

bool sha256_instructions() { return has_instructions(); }

void sha256_use_instructions(bool allowed) { use_instructions = allowed && has_instructions(); }

Sha256::Sha256() : state_(INITIAL) {}

void Sha256::update(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  length_ += size;
  if (filled_ > 0) {
    const size_t take = std::min(size, sizeof block_ - filled_);
    std::memcpy(block_ + filled_, bytes, take);
    filled_ += take;
    bytes += take;
    size -= take;
    if (filled_ < sizeof block_) return;
    compress(&state_, block_, 1);
    filled_ = 0;
  }
  compress(&state_, bytes, size / 64);
  bytes += size / 64 * 64;
  filled_ = size % 64;
  if (filled_ > 0) std::memcpy(block_, bytes, filled_);
}

std::array<uint8_t, 32> Sha256::digest() const {
  // The message, a 1 bit, zeros up to 56 bytes into a block, and the
  // length in bits as a 64-bit big-endian number.
  Sha256 last = *this;
  uint8_t tail[72] = {0x80};
  const size_t pad = (filled_ < 56 ? 56 : 120) - filled_;
  const uint64_t bits = length_ * 8;
  for (int k = 0; k < 8; ++k) tail[pad + static_cast<size_t>(k)] = static_cast<uint8_t>(bits >> (56 - 8 * k));
  last.update(tail, pad + 8);
  std::array<uint8_t, 32> out;
  for (size_t k = 0; k < 32; ++k) out[k] = static_cast<uint8_t>(last.state_[k / 4] >> (24 - 8 * (k % 4)));
  return out;
}

std::string Sha256::hex() const {
  static const char HEX[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest()) {
    text += HEX[byte >> 4];
    text += HEX[byte & 0xF];
  }
  return text;
}

std::string sha256_hex(const void* data, size_t size) {
  Sha256 hash;
  hash.update(data, size);
  return hash.hex();
}

bool sha256_of_file(int fd, uint64_t size, std::string* hex) {
  std::vector<uint8_t> buffer(std::min<uint64_t>(size, uint64_t{1} << 20));
  Sha256 hash;
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
    const ssize_t got = pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the file is shorter than what was written
      return false;
    }
    hash.update(buffer.data(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  *hex = hash.hex();
  return true;
}
