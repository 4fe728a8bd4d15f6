// SHA-256 against the digests published with the standard, whole and in
// pieces that cross the block and padding boundaries.
#include "cli/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support.h"

namespace {

const std::string ABC_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string ABC_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// Runs `body` on the portable code and, where the processor has them, on
// its SHA instructions.
template <class Body>
void on_each_path(Body body) {
  for (const bool instructions : {false, true}) {
    if (instructions && !sha256_instructions()) continue;
    SCOPED_TRACE(instructions ? "SHA instructions" : "portable");
    sha256_use_instructions(instructions);
    body();
  }
  sha256_use_instructions(true);
}

void published_vectors() {
  const struct {
    std::string message, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {ABC_448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {ABC_896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.message.data(), c.message.size()), c.digest) << c.message.size();
}

void pieces_of_any_size() {
  // The 448-bit message fills the last block to 56 bytes, where the length
  // no longer fits beside the padding; a million 'a' in uneven pieces.
  const std::string digest = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  for (size_t cut = 0; cut <= ABC_448.size(); ++cut) {
    Sha256 hash;
    hash.update(ABC_448.data(), cut);
    hash.update(ABC_448.data() + cut, ABC_448.size() - cut);
    EXPECT_EQ(hash.hex(), digest) << cut;
  }
  const std::string a(1000000, 'a');
  Sha256 hash;
  for (size_t at = 0, piece = 1; at < a.size(); at += piece, piece = piece * 7 % 131 + 1)
    hash.update(a.data() + at, std::min(piece, a.size() - at));
  EXPECT_EQ(hash.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The digest leaves the state as it was: more may follow.
  Sha256 growing;
  growing.update("ab", 2);
  EXPECT_EQ(growing.hex(), "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
  growing.update("c", 1);
  EXPECT_EQ(growing.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PublishedVectors) {
  on_each_path([] { published_vectors(); });
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
  on_each_path([] { pieces_of_any_size(); });
}

TEST(Sha256, FilesAreReadAtTheirOffsets) {
  const std::string path = make_scratch_dir() + "/a";
  write_file(path, std::string(1000000, 'a') + "tail");
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::fseek(file, 77, SEEK_SET);  // the file's own offset plays no part
  std::string hex;
  ASSERT_TRUE(sha256_of_file(fileno(file), 1000000, &hex));
  EXPECT_EQ(hex, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(std::ftell(file), 77);
  // Shorter than asked: a failure, not a digest of less.
  EXPECT_FALSE(sha256_of_file(fileno(file), 2000000, &hex));
  std::fclose(file);
}

}  // namespace
