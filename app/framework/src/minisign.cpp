// minisign signatures: Ed25519 over the BLAKE2b-512 of the data ("ED"; the legacy "Ed"
// signs the data itself), and a global signature over the signature and its trusted comment.
#include <sodium.h>

#include <cstring>

#include "quarvel/framework/updater.hpp"

namespace quarvel::framework {

namespace {

// Decodes a whole text or nothing: with no end pointer passed, libsodium fails on a character it
// cannot use instead of stopping there. Line ends and blanks around the text are trimmed first for
// that reason.
std::optional<Bytes> base64(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  // Room for the largest result: 100 characters give 78 bytes here, enough for the 74 of a
  // signature line. The real length is set after decoding.
  Bytes out(text.size() * 3 / 4 + 3);
  // Padded text is tried first, then the same text without padding, as one variant does not accept
  // the other.
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr, variant) == 0) {
      out.resize(length);
      return out;
    }
  }
  return std::nullopt;
}

// The views point into the caller's text, which must outlive them. Empty lines inside the text are
// kept, so positions stay meaningful, but a final newline adds no extra line: "a\r\nb\n" gives "a"
// and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string key_id_text(const std::uint8_t* id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The id is stored with its lowest byte first, so it is printed from the last byte back: 01 02
  // 03 04 05 06 07 08 becomes 0807060504030201.
  for (int i = 7; i >= 0; --i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

// The 42 bytes "Ed", key id and public key, from a key file or its key line, in base64.
std::expected<Bytes, std::string> public_key(std::string_view pubkey_b64) {
  auto decoded = base64(pubkey_b64);
  if (!decoded) return std::unexpected(std::string("the update key is no base64 text"));
  // 42 bytes mean the key line itself was given; other sizes are read as the text of a key file.
  if (decoded->size() == 42) return *decoded;
  std::string file(decoded->begin(), decoded->end());
  for (auto line : lines_of(file)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    auto key = base64(line);
    if (key && key->size() == 42 && (*key)[0] == 'E' && (*key)[1] == 'd') return *key;
    // Just the first line that is neither empty nor a comment is tried as the key.
    break;
  }
  return std::unexpected(std::string("the update key is no minisign public key"));
}

}  // namespace

std::expected<std::string, std::string> verify_minisign(std::span<const std::uint8_t> data,
                                                        std::string_view signature_b64,
                                                        std::string_view pubkey_b64) {
  // A repeated call returns 1, which is no failure, so each verification may start with this.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  auto key = public_key(pubkey_b64);
  if (!key) return std::unexpected(key.error());
  auto decoded = base64(signature_b64);
  if (!decoded) return std::unexpected(std::string("the signature is no base64 text"));
  // The lines are views into this string, so it has to live until the trusted comment has been
  // copied out.
  std::string file(decoded->begin(), decoded->end());
  auto lines = lines_of(file);
  // The order is fixed: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("the signature is no minisign signature"));
  auto signature = base64(lines[1]);
  auto global = base64(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The fixed offsets
  // used below rely on this check.
  if (!signature || signature->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("the signature is no minisign signature"));
  bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
  bool legacy = (*signature)[0] == 'E' && (*signature)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(std::string("the signature uses an unknown algorithm"));
  // Comparing the ids first lets a signature by another key be reported as such, with both ids,
  // and not as a damaged package.
  if (std::memcmp(signature->data() + 2, key->data() + 2, 8) != 0)
    return std::unexpected("the signature was made with the key " + key_id_text(signature->data() + 2) +
                           ", not with the update key " + key_id_text(key->data() + 2));
  // Both start after the 2 algorithm and 8 id bytes, leaving 32 bytes of public key and 64 of
  // signature.
  const std::uint8_t* pk = key->data() + 10;
  const std::uint8_t* sig = signature->data() + 10;
  std::uint8_t digest[crypto_generichash_BYTES_MAX];
  std::span<const std::uint8_t> message = data;
  if (prehashed) {
    // The full 64 byte digest is needed, since the signature was made over exactly those bytes. A
    // legacy signature leaves message pointing at the data.
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    message = std::span<const std::uint8_t>(digest, sizeof digest);
  }
  if (crypto_sign_verify_detached(sig, message.data(), message.size(), pk) != 0)
    return std::unexpected(std::string("the signature of the package does not verify"));
  std::string comment(lines[2].substr(std::strlen("trusted comment: ")));
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix. This ties the comment to this one signature.
  Bytes signed_comment(sig, sig + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), pk) != 0)
    return std::unexpected(std::string("the trusted comment of the signature does not verify"));
  return comment;
}

}  // namespace quarvel::framework
