// The service's own crypto: digests, URL-safe base64, random tokens and Ed25519, straight
// on libsodium and OpenSSL so that the service checks the launcher independently.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::devservice::crypto {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
bool is_sha256_hex(std::string_view text);

// URL-safe base64 without padding; decoding is strict (no padding, canonical last group).
std::string b64url(std::string_view bytes);
std::optional<std::string> from_b64url(std::string_view text);

std::string random_bytes(std::size_t count);
// `count` random bytes as URL-safe base64: nonces, tokens, tickets.
std::string random_token(std::size_t count);
// A number below `bound`, uniformly.
std::uint32_t random_below(std::uint32_t bound);

// Strict Ed25519 check of a signature text over the message under a public key text.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

using Seed = std::array<std::uint8_t, 32>;

// An Ed25519 key made from a 32-byte seed; signs messages into signature texts.
class Signer {
 public:
  explicit Signer(const Seed& seed);
  std::string public_key() const;                    // 43 characters
  std::string sign(std::string_view message) const;  // 86 characters

 private:
  std::array<unsigned char, 64> secret_{};
  std::array<unsigned char, 32> public_{};
};

}  // namespace quarvel::devservice::crypto
