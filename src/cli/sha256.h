// SHA-256 (FIPS 180-4) for the programs: the digests qtd pack puts in its
// records and qtd check --against compares. The library needs none of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
 public:
  Sha256();
  // Adds `size` bytes to the message.
  void update(const void* data, size_t size);
  // The digest of the message so far, in lower-case hexadecimal; the
  // state is left as it was, so that more may be added.
  std::string hex() const;
  std::array<uint8_t, 32> digest() const;

 private:
  std::array<uint32_t, 8> state_;
  uint8_t block_[64];
  size_t filled_ = 0;   // bytes waiting in block_
  uint64_t length_ = 0;  // of the message, in bytes
};

std::string sha256_hex(const void* data, size_t size);

// Whether the processor has SHA instructions, which the digests use where
// it does; sha256_use_instructions(false) makes them use the portable code
// instead (true: the instructions again, where there are any).
bool sha256_instructions();
void sha256_use_instructions(bool allowed);

// The digest of the first `size` bytes of the open file `fd`, read at
// their offsets (the file's own offset is left): false, with errno set,
// where they cannot all be read.
bool sha256_of_file(int fd, uint64_t size, std::string* hex);
