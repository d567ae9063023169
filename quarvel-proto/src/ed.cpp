#include "quarvel/proto/ed.hpp"

#include <sodium.h>

#include <cstring>

#include "quarvel/proto/b64.hpp"
#include "quarvel/proto/panic.hpp"
#include "quarvel/proto/random.hpp"

namespace quarvel::proto::ed {
namespace {

void init_sodium() {
  static const int result = sodium_init();
  ensure(result >= 0, "libsodium could not be initialised");
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Arithmetic modulo p = 2^255 - 19, five limbs of 51 bits. Only the point-decoding
// test needs it: libsodium's own check also refuses small-order and mixed-order points,
// which a public key may be.
struct Fe {
  std::uint64_t limb[5];
};

constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

Fe fe_small(std::uint64_t value) { return {{value, 0, 0, 0, 0}}; }

std::uint64_t load64(const std::uint8_t* s) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | s[i];
  return value;
}

// The low 255 bits of s; values from p upwards reduce like any other.
Fe fe_from_bytes(const std::uint8_t* s) {
  const std::uint64_t w0 = load64(s), w1 = load64(s + 8), w2 = load64(s + 16);
  const std::uint64_t w3 = load64(s + 24) & ~(std::uint64_t{1} << 63);
  return {{w0 & kMask, ((w0 >> 51) | (w1 << 13)) & kMask, ((w1 >> 38) | (w2 << 26)) & kMask,
           ((w2 >> 25) | (w3 << 39)) & kMask, w3 >> 12}};
}

Fe fe_carry(Fe a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.limb[i + 1] += a.limb[i] >> 51;
      a.limb[i] &= kMask;
    }
    a.limb[0] += 19 * (a.limb[4] >> 51);
    a.limb[4] &= kMask;
  }
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] + b.limb[i];
  return fe_carry(r);
}

// a - b computed as a + 2p - b; inputs are carried, so no limb goes below zero.
Fe fe_sub(const Fe& a, const Fe& b) {
  Fe r;
  r.limb[0] = a.limb[0] + 2 * (kMask - 18) - b.limb[0];
  for (int i = 1; i < 5; ++i) r.limb[i] = a.limb[i] + 2 * kMask - b.limb[i];
  return fe_carry(r);
}

__extension__ typedef unsigned __int128 u128;

Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.limb;
  const std::uint64_t* y = b.limb;
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 t[5];
  t[0] = u128(x[0]) * y[0] + u128(x[1]) * y4 + u128(x[2]) * y3 + u128(x[3]) * y2 + u128(x[4]) * y1;
  t[1] =
      u128(x[0]) * y[1] + u128(x[1]) * y[0] + u128(x[2]) * y4 + u128(x[3]) * y3 + u128(x[4]) * y2;
  t[2] =
      u128(x[0]) * y[2] + u128(x[1]) * y[1] + u128(x[2]) * y[0] + u128(x[3]) * y4 + u128(x[4]) * y3;
  t[3] = u128(x[0]) * y[3] + u128(x[1]) * y[2] + u128(x[2]) * y[1] + u128(x[3]) * y[0] +
         u128(x[4]) * y4;
  t[4] = u128(x[0]) * y[4] + u128(x[1]) * y[3] + u128(x[2]) * y[2] + u128(x[3]) * y[1] +
         u128(x[4]) * y[0];
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask;
  }
  Fe r;
  for (int i = 0; i < 5; ++i) r.limb[i] = static_cast<std::uint64_t>(t[i] & kMask);
  r.limb[0] += 19 * static_cast<std::uint64_t>(t[4] >> 51);
  return fe_carry(r);
}

// a^e for an exponent given as 32 little-endian bytes; speed does not matter here.
Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe r = fe_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_mul(r, r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

Fe fe_invert(const Fe& a) {
  std::array<std::uint8_t, 32> e;  // p - 2
  e.fill(0xFF);
  e[0] = 0xEB;
  e[31] = 0x7F;
  return fe_pow(a, e);
}

// The canonical value in [0, p), as 32 little-endian bytes.
std::array<std::uint8_t, 32> fe_to_bytes(Fe a) {
  a = fe_carry(a);
  // q is 1 exactly when a >= p; adding 19q and dropping bit 255 subtracts p.
  std::uint64_t q = (a.limb[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.limb[i] + q) >> 51;
  a.limb[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.limb[i + 1] += a.limb[i] >> 51;
    a.limb[i] &= kMask;
  }
  a.limb[4] &= kMask;
  const std::uint64_t w[4] = {a.limb[0] | (a.limb[1] << 51), (a.limb[1] >> 13) | (a.limb[2] << 38),
                              (a.limb[2] >> 26) | (a.limb[3] << 25),
                              (a.limb[3] >> 39) | (a.limb[4] << 12)};
  std::array<std::uint8_t, 32> out;
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }

// Whether the curve -x^2 + y^2 = 1 + d x^2 y^2 has a point with the y of these bytes:
// x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1, the square-root test of RFC 8032 5.1.3.
bool has_x(const PublicKey& bytes) {
  static const Fe d = fe_sub(fe_small(0), fe_mul(fe_small(121665), fe_invert(fe_small(121666))));
  const Fe y = fe_from_bytes(bytes.data());
  const Fe yy = fe_mul(y, y);
  const Fe u = fe_sub(yy, fe_small(1));
  const Fe v = fe_add(fe_mul(d, yy), fe_small(1));
  const Fe v3 = fe_mul(fe_mul(v, v), v);
  const Fe v7 = fe_mul(fe_mul(v3, v3), v);
  std::array<std::uint8_t, 32> e;  // (p - 5) / 8
  e.fill(0xFF);
  e[0] = 0xFD;
  e[31] = 0x0F;
  const Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), e));
  const Fe vxx = fe_mul(v, fe_mul(x, x));
  return fe_equal(vxx, u) || fe_equal(vxx, fe_sub(fe_small(0), u));
}

}  // namespace

KeyPair KeyPair::generate() {
  Seed seed = random::bytes<32>();
  KeyPair key = from_secret(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

KeyPair KeyPair::from_secret(std::span<const std::uint8_t, 32> seed) {
  init_sodium();
  KeyPair key;
  ensure(crypto_sign_ed25519_seed_keypair(key.public_.data(), key.secret_key_.data(),
                                          seed.data()) == 0,
         "Ed25519 key derivation failed");
  return key;
}

KeyPair::KeyPair(const KeyPair& other) = default;
KeyPair& KeyPair::operator=(const KeyPair& other) = default;
KeyPair::~KeyPair() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

std::span<const std::uint8_t, 32> KeyPair::secret() const {
  return std::span<const std::uint8_t, 32>(secret_key_.data(), 32);
}

std::string KeyPair::public_key() const { return b64::encode(public_); }

std::string KeyPair::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, crypto_sign_ed25519_BYTES> signature{};
  ensure(crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(),
                                      secret_key_.data()) == 0,
         "Ed25519 signing failed");
  return b64::encode(signature);
}

std::string KeyPair::sign(std::string_view message) const { return sign(as_bytes(message)); }

std::optional<PublicKey> parse_public_key(std::string_view text) {
  const auto bytes = b64::decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key;
  std::memcpy(key.data(), bytes->data(), key.size());
  if (!has_x(key)) return std::nullopt;
  return key;
}

bool verify(std::string_view public_key, std::span<const std::uint8_t> message,
            std::string_view signature) {
  const auto key = parse_public_key(public_key);
  if (!key) return false;
  const auto bytes = b64::decode(signature);
  if (!bytes || bytes->size() != crypto_sign_ed25519_BYTES) return false;
  init_sodium();
  // libsodium refuses S >= L, small-order R and A, and checks [S]B - [k]A against the R
  // bytes without the cofactor.
  return crypto_sign_ed25519_verify_detached(bytes->data(), message.data(), message.size(),
                                             key->data()) == 0;
}

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  return verify(public_key, as_bytes(message), signature);
}

}  // namespace quarvel::proto::ed
