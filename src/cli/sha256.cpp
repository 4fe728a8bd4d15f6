#include "cli/sha256.h"

#include <unistd.h>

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
void compress(std::array<uint32_t, 8>* state, const uint8_t* blocks, size_t count) {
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

}  // namespace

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
