/*
 * Computes SHA-256 through OpenSSL's EVP interface, piecewise or in one call, and gives the digest
 * as lowercase hex. A Hasher is ready for input once constructed, takes updates in order, and is
 * used up by finish_hex, which drops its context. A null context therefore marks a finished or
 * moved-from hasher, and ensure checks for it before each use.
 */
#include "quarvel/proto/hash.hpp"

#include <openssl/evp.h>

#include <array>

#include "quarvel/proto/panic.hpp"

namespace quarvel::proto::hash {
namespace {

// Fetched once: an implicit fetch on every init costs more than hashing a small input.
const EVP_MD* sha256() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ensure(md != nullptr, "SHA-256 is not available from the crypto library");
  return md;
}

}  // namespace

// Owns the EVP context. Freeing a null one is harmless, so a failed allocation can wait for the
// check in the constructor.
struct Hasher::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher() : context_(std::make_unique<Context>()) {
  ensure(context_->ctx != nullptr && EVP_DigestInit_ex(context_->ctx, sha256(), nullptr) == 1,
         "SHA-256 could not be started");
}

// Defaulted here because unique_ptr needs the complete Context to destroy it.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::span<const std::uint8_t> bytes) {
  ensure(context_ != nullptr, "a finished SHA-256 hasher was fed");
  // An empty span may hold a null pointer, so it stops here, but only after the finished check.
  if (bytes.empty()) return;
  ensure(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) == 1, "SHA-256 update failed");
}

void Hasher::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string Hasher::finish_hex() {
  ensure(context_ != nullptr, "a finished SHA-256 hasher was finished again");
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  ensure(EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) == 1 && length == digest.size(),
         "SHA-256 finalisation failed");
  // From here on update and finish_hex refuse this object.
  context_.reset();
  return to_hex(digest);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

std::string sha256_hex(std::string_view bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// Accepts just the form to_hex gives for a 32-byte digest; uppercase digits are refused.
bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quarvel::proto::hash
