/*
 * Checks Ed25519 signing, verification and public-key parsing, with keys and signatures passed as
 * unpadded base64 text. Fixed inputs are written in hex, turned into bytes and then into that
 * text, while libsodium serves as the independent reference. Two helpers alter or build signatures
 * so that the verification equation still holds and only one further rule can refuse them. The
 * harder of these constructions is proved in a test of its own, so that its refusal in
 * VerifyRefuses means what it claims.
 */
#include "quarvel/proto/ed.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "quarvel/proto/b64.hpp"

namespace {

using quarvel::proto::KeyPair;
namespace b64 = quarvel::proto::b64;
namespace ed = quarvel::proto::ed;

// Reads two digits at a time, so "af82" gives AF and 82. The bound i + 1 < size drops an odd last
// digit and lets empty text give no bytes, which the empty message of the first RFC vector needs.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string b64_of_hex(std::string_view hex) { return b64::encode(from_hex(hex)); }

// The copy does not check the length: the hex must not decode to more bytes than a Seed holds.
// With fewer bytes the end of the seed stays zero.
ed::Seed seed_of_hex(std::string_view hex) {
  ed::Seed seed{};
  const auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

// All four fields are hex. The signature is 64 bytes: the point R in the first 32, the scalar S in
// the last 32.
struct Rfc8032Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, TEST 1 to 3.
const Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.secret);
    const auto message = from_hex(v.message);
    const auto key = KeyPair::from_secret(seed_of_hex(v.secret));
    EXPECT_EQ(key.public_key(), b64_of_hex(v.public_key));
    // Ed25519 signing uses no randomness, so the exact text can be compared with the vector.
    EXPECT_EQ(key.sign(message), b64_of_hex(v.signature));
    EXPECT_TRUE(ed::verify(b64_of_hex(v.public_key), message, b64_of_hex(v.signature)));

    // The vectors themselves, checked against libsodium directly.
    const auto signature = from_hex(v.signature);
    // Zero means the signature is valid. A failure here points at a mistyped vector rather than at
    // the code under test.
    EXPECT_EQ(crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                                  from_hex(v.public_key).data()),
              0);
  }
}

TEST(Ed, KeyPairBasics) {
  const auto key = KeyPair::generate();
  EXPECT_NE(key.public_key(), KeyPair::generate().public_key());
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding. The 64
  // bytes of a signature take 86 in the same way.
  EXPECT_EQ(key.public_key().size(), 43u);

  // The public half follows from the secret alone, so rebuilding from the secret must give the
  // same key.
  const auto again = KeyPair::from_secret(key.secret());
  EXPECT_EQ(again.public_key(), key.public_key());
  const KeyPair copy = again;
  EXPECT_EQ(copy.sign("message"), key.sign("message"));

  const std::string signature = key.sign("message");
  EXPECT_EQ(signature.size(), 86u);
  EXPECT_TRUE(ed::verify(key.public_key(), "message", signature));
}

// Hex of 32 bytes and whether their low 255 bits give a y with some x on the curve.
struct PointCase {
  // Little-endian: the low 255 bits are y, and the top bit of the last byte is the sign of x.
  const char* hex;
  bool parses;
};

// With p = 2^255 - 19, the bytes ec ff .. 7f are p - 1, that is y = -1. Values from p upwards must
// parse just as their reduced form does: p + 2 fails like y = 2, and p + 3 parses like y = 3.
// Entries ending in 80 repeat a y with the sign bit set.
const PointCase kPoints[] = {
    {"0100000000000000000000000000000000000000000000000000000000000000", true},  // neutral
    {"0000000000000000000000000000000000000000000000000000000000000000", true},  // order 4
    {"0000000000000000000000000000000000000000000000000000000000000080", true},
    {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // order 2
    {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2
    {"0200000000000000000000000000000000000000000000000000000000000080", false},
    {"0300000000000000000000000000000000000000000000000000000000000000", true},  // y = 3
    {"5866666666666666666666666666666666666666666666666666666666666666", true},  // base point
    // y at or above p: reduced, as the low 255 bits give it.
    {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // p
    {"efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // p + 2
    {"f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // p + 3
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},   // p + 18
    {"52f22665a60c12d289185d950ee8813609166f6b113d178d6c0fd3901ff239a1", false},
    {"a095f20f9395650cf9380b8edb224a6b248a1e924e8fd0ae2e1a9492a3305f18", false},
    {"8cb610900f9e347fae886dc6507795ec745c4c3fcb2eb2c73e14934c867ee057", true},
    {"ba72499bfa121e836b2ac15726ee7d6b0af6ab13c38e92cae0d15057b159987f", false},
    {"94cc7411d717f14579b2aa100fbbb34fa593feaed27248b762e3ab5805f0765a", true},
    {"2b9c1d7e0f37c44921bd3f6564eadf7f142a72668c47e223d16edd8c47b46afc", true},
    {"5baee261f53b26152d263ba83b037cd4962e434801256b885e9c9051f320b0db", false},
};

TEST(Ed, ParsePublicKeyAcceptsEveryYWithAnX) {
  for (const auto& c : kPoints) {
    SCOPED_TRACE(c.hex);
    const auto parsed = ed::parse_public_key(b64_of_hex(c.hex));
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (parsed) {
      // The bytes come back as they were given, not reduced: p + 3 keeps its f0 ff .. 7f form
      // although it stands for y = 3.
      EXPECT_EQ(std::vector<std::uint8_t>(parsed->begin(), parsed->end()), from_hex(c.hex));
    }
  }
}

TEST(Ed, ParsePublicKeyAcceptsRandomPoints) {
  for (int i = 0; i < 64; ++i) {
    std::uint8_t point[32];
    crypto_core_ed25519_random(point);
    EXPECT_TRUE(ed::parse_public_key(b64::encode(point)).has_value());
  }
}

TEST(Ed, ParsePublicKeyRefusesBadText) {
  const std::string good = KeyPair::generate().public_key();
  // One character more makes 44, the length of 33 encoded bytes, and 42 characters is the length
  // of 31 bytes. The last two entries are proper encodings of the wrong number of bytes, so the
  // decoded size has to be checked too.
  for (const std::string& text : {good + "=", good.substr(0, 42), good + "A", std::string(),
                                  b64::encode(std::vector<std::uint8_t>(31)),
                                  b64::encode(std::vector<std::uint8_t>(33, 1))}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ed::parse_public_key(text).has_value());
  }
}

// Adds the group order L to S, the little-endian number in bytes 32 to 63. As [L]B is the neutral
// point, the equation still holds and only the range check on S can refuse the result. The
// signature must have 64 bytes.
std::vector<std::uint8_t> with_s_plus_l(std::vector<std::uint8_t> signature) {
  const auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + l[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    // For example FF + ED gives 1EC: EC is stored and 1 carried on. The carry out of the last byte
    // is always zero for a reduced S, since S + L stays below 2^254.
    carry = sum >> 8;
  }
  return signature;
}

// k = SHA-512(R, A, message) reduced modulo L.
std::array<std::uint8_t, 32> challenge(const std::uint8_t* r, const ed::PublicKey& a,
                                       std::string_view message) {
  // R, A and the message must go in by this order, the one the verifier hashes them in.
  crypto_hash_sha512_state state;
  std::uint8_t digest[64];
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r, 32);
  crypto_hash_sha512_update(&state, a.data(), a.size());
  crypto_hash_sha512_update(&state, reinterpret_cast<const std::uint8_t*>(message.data()),
                            message.size());
  crypto_hash_sha512_final(&state, digest);
  std::array<std::uint8_t, 32> k;
  crypto_core_ed25519_scalar_reduce(k.data(), digest);
  return k;
}

// A signature whose R is the neutral point: S = k·a makes [S]B - [k]A the neutral point,
// so only the small-order rule refuses it.
std::vector<std::uint8_t> neutral_r_signature(const KeyPair& key, std::string_view message) {
  const auto public_key = ed::parse_public_key(key.public_key()).value();
  // libsodium's secret key layout: the 32-byte seed followed by the 32-byte public key.
  std::uint8_t secret_key[64];
  std::copy(key.secret().begin(), key.secret().end(), secret_key);
  std::copy(public_key.begin(), public_key.end(), secret_key + 32);
  // The conversion writes 32 bytes but the reduction below reads 64; the zeros above leave the
  // value unchanged.
  std::uint8_t scalar[64] = {};
  crypto_sign_ed25519_sk_to_curve25519(scalar, secret_key);  // the clamped secret scalar
  std::uint8_t a[32];
  crypto_core_ed25519_scalar_reduce(a, scalar);

  std::vector<std::uint8_t> signature(64, 0);
  // The bytes 01 00 .. 00 encode y = 1, the neutral point. R must be in place before the challenge
  // is taken, because k depends on it.
  signature[0] = 1;
  const auto k = challenge(signature.data(), public_key, message);
  // The product is already reduced modulo L, so the range check on S passes.
  crypto_core_ed25519_scalar_mul(signature.data() + 32, k.data(), a);
  return signature;
}

TEST(Ed, NeutralRSignatureSatisfiesTheEquation) {
  // Guards the construction: [S]B equals [k]A, so only the order rule can refuse it.
  const auto key = KeyPair::generate();
  const auto signature = neutral_r_signature(key, "m");
  const auto public_key = ed::parse_public_key(key.public_key()).value();
  std::array<std::uint8_t, 32> sb, ka;
  // The noclamp calls use the scalars as they are; clamping would change bits of S and k and break
  // the equality.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), signature.data() + 32), 0);
  const auto k = challenge(signature.data(), public_key, "m");
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), public_key.data()), 0);
  EXPECT_EQ(sb, ka);
}

TEST(Ed, VerifyRefuses) {
  const auto key = KeyPair::generate();
  const auto other = KeyPair::generate();
  const std::string message = "manifest bytes";
  const std::string good = key.sign(message);
  auto raw = b64::decode(good).value();
  auto last_ff = raw;
  // This puts S far above L, whatever its other bytes are.
  last_ff[63] = 0xFF;
  const std::string neutral =
      b64_of_hex("0100000000000000000000000000000000000000000000000000000000000000");

  struct Case {
    const char* name;
    std::string public_key;
    std::string message;
    std::string signature;
  };
  const Case cases[] = {
      {"empty signature", key.public_key(), message, ""},
      {"85 characters", key.public_key(), message, good.substr(0, 85)},
      {"87 characters", key.public_key(), message, good + "A"},
      {"88 characters", key.public_key(), message, good + "AA"},
      {"trailing = on signature", key.public_key(), message, good + "="},
      {"trailing = on key", key.public_key() + "=", message, good},
      {"other message", key.public_key(), message + ".", good},
      {"other key", other.public_key(), message, good},
      {"S with last byte 0xFF", key.public_key(), message, b64::encode(last_ff)},
      {"S plus L", key.public_key(), message, b64::encode(with_s_plus_l(raw))},
      {"small-order R", key.public_key(), message, b64::encode(neutral_r_signature(key, message))},
      // [0]B - [k]O is O, whose encoding is R: the equation holds, the order rule refuses.
      {"neutral key and R", neutral, message,
       b64::encode(from_hex(std::string("01") + std::string(126, '0')))},
      {"non-canonical key",
       b64_of_hex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), message,
       good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ed::verify(c.public_key, c.message, c.signature));
  }
  // The unchanged signature must pass, otherwise the refusals above would prove nothing.
  EXPECT_TRUE(ed::verify(key.public_key(), message, good));
  // The neutral key parses, so its refusal above comes from verification and not from parsing.
  EXPECT_TRUE(ed::parse_public_key(neutral).has_value());
}

}  // namespace
