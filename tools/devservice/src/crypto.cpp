/*
 * Wraps OpenSSL's SHA-256 and libsodium's base64, random numbers and Ed25519 signatures behind
 * functions that work on strings. Keys, signatures and tokens travel as URL-safe base64 without
 * padding, so what the signer hands out is what verification decodes. libsodium is initialised on
 * first use; for signing, the signer's constructor has already done it.
 */
#include "quarvel/devservice/crypto.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace quarvel::devservice::crypto {
namespace {

void init_sodium() {
  // A function-local static is initialised once even when several threads arrive together.
  // sodium_init returns 1 if the library was already set up, so only negative results are
  // failures.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no random source: nothing here can work
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xF];
  }
  return text;
}

// Accepts lower case only, the spelling sha256_hex produces, so a digest has a single form as a
// map key.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string b64url(std::string_view bytes) {
  init_sodium();
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length macro includes the terminating zero, which lets the result be built from a C string
  // below.
  std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), variant));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  return std::string(out.data());
}

std::optional<std::string> from_b64url(std::string_view text) {
  init_sodium();
  // Four characters carry three bytes, and the extra three cover the rounding: the 43 characters
  // of a 32-byte key give 32 + 3 = 35 bytes of room.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string random_bytes(std::size_t count) {
  init_sodium();
  std::string out(count, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string random_token(std::size_t count) { return b64url(random_bytes(count)); }

// Uniform over 0 to bound - 1, without the bias a plain remainder would bring.
std::uint32_t random_below(std::uint32_t bound) {
  init_sodium();
  return randombytes_uniform(bound);
}

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  init_sodium();
  auto key = from_b64url(public_key);
  auto sig = from_b64url(signature);
  // libsodium reads a fixed number of bytes from both pointers, so the decoded sizes must be right
  // before the call.
  if (!key || !sig || key->size() != crypto_sign_PUBLICKEYBYTES ||
      sig->size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

// The key pair follows from the seed alone, so the same seed gives the same public key again.
Signer::Signer(const Seed& seed) {
  init_sodium();
  crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}

std::string Signer::public_key() const {
  return b64url({reinterpret_cast<const char*>(public_.data()), public_.size()});
}

std::string Signer::sign(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_.data());
  return b64url({reinterpret_cast<const char*>(sig), sizeof sig});
}

}  // namespace quarvel::devservice::crypto
