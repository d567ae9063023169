/*
 * Checks SHA-256 hashing against published digests, in one call and in pieces, along with the hex
 * helpers. The one-call digest, once compared with the fixed vectors, serves as the expected value
 * for the incremental hasher, so a failure in the vectors should be looked at first.
 */
#include "quarvel/proto/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarvel/proto/panic.hpp"

namespace {

using quarvel::proto::Hasher;
namespace hash = quarvel::proto::hash;

TEST(Hash, Fips180Vectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Only the first 16 characters go into the failure text, as one input is a million long. The
    // byte overload must agree with the text one.
    EXPECT_EQ(hash::sha256_hex(c.input), c.digest) << c.input.substr(0, 16);
    const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(hash::sha256_hex(bytes), c.digest);
  }
}

TEST(Hash, SameDigestHoweverTheInputIsCut) {
  std::vector<std::uint8_t> input(1000000);
  // Neighbouring bytes differ (7, 138, 13 and so on), so swapped or repeated pieces would change
  // the digest.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::string whole = hash::sha256_hex(input);
  // SHA-256 works on 64-byte blocks; 63, 64 and 65 end just before, on and after a block's edge.
  for (std::size_t piece : {1, 63, 64, 65, 4096, 1000000}) {
    SCOPED_TRACE(piece);
    Hasher hasher;
    // An empty update must leave the digest as it is.
    hasher.update(std::span<const std::uint8_t>());
    for (std::size_t at = 0; at < input.size(); at += piece) {
      hasher.update(std::span(input).subspan(at, std::min(piece, input.size() - at)));
    }
    EXPECT_EQ(hasher.finish_hex(), whole);
  }
}

// Moving carries the half-fed state along: "ab" and then "c" must hash as "abc". After finishing,
// both further input and a second finish panic.
TEST(Hash, HasherMovesAndEndsAtFinish) {
  Hasher first;
  first.update("ab");
  Hasher second = std::move(first);
  second.update("c");
  EXPECT_EQ(second.finish_hex(), hash::sha256_hex("abc"));
  EXPECT_THROW(second.update("d"), quarvel::proto::Panic);
  EXPECT_THROW(second.finish_hex(), quarvel::proto::Panic);
}

TEST(Hash, ToHex) {
  // 0F and 00 show that leading zeros are kept, two digits for each byte.
  const std::vector<std::uint8_t> bytes = {0x0F, 0xA0, 0x00, 0xFF, 0x5C};
  EXPECT_EQ(hash::to_hex(bytes), "0fa000ff5c");
  EXPECT_EQ(hash::to_hex({}), "");
}

// Valid means exactly 64 lowercase hex digits: no capitals, no white space, no final newline and
// no NUL inside the length.
TEST(Hash, IsSha256Hex) {
  const std::string zeros(64, '0');
  const std::string good = hash::sha256_hex("abc");
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {zeros, true},
      {good, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"", false},
      {std::string(63, '0'), false},
      {std::string(65, '0'), false},
      {"A" + zeros.substr(1), false},
      {zeros.substr(1) + "g", false},
      {zeros + "\n", false},
      {" " + zeros.substr(1), false},
      {zeros.substr(1) + " ", false},
      {std::string(63, '0') + '\0', false},
  };
  for (const auto& c : cases) EXPECT_EQ(hash::is_sha256_hex(c.text), c.valid) << c.text;
}

}  // namespace
