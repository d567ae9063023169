// Ed25519 device keys and strict signature checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::proto::ed {

using Seed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;

// Immutable once made; copies may be shared read-only between threads. The secret is
// wiped when a copy is destroyed.
class KeyPair {
 public:
  // Seed from the operating system's random source.
  static KeyPair generate();
  // Any 32 bytes are a valid seed.
  static KeyPair from_secret(std::span<const std::uint8_t, 32> seed);

  KeyPair(const KeyPair& other);
  KeyPair& operator=(const KeyPair& other);
  ~KeyPair();

  // The seed, for the device key file only.
  std::span<const std::uint8_t, 32> secret() const;
  // base64url of the 32 public key bytes: 43 characters.
  std::string public_key() const;
  // base64url of the 64-byte signature: 86 characters. Deterministic.
  std::string sign(std::span<const std::uint8_t> message) const;
  std::string sign(std::string_view message) const;

 private:
  KeyPair() = default;

  std::array<std::uint8_t, 64> secret_key_{};  // seed followed by the public key
  PublicKey public_{};
};

// The 32 bytes of a base64url key whose low 255 bits give a y with some x on the curve.
// Small-order points are accepted here; `verify` refuses them.
std::optional<PublicKey> parse_public_key(std::string_view text);

// Strict, cofactorless check; false on any malformed input.
bool verify(std::string_view public_key, std::span<const std::uint8_t> message,
            std::string_view signature);
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace quarvel::proto::ed

namespace quarvel::proto {
using ed::KeyPair;
}
