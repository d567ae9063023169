/*
 * Turns bytes into unpadded URL-safe Base64 text and back. Encoding indexes one 64-character
 * alphabet, and decoding uses a reverse table built from that same alphabet at compile time, so
 * the two directions cannot drift apart. Decoding refuses foreign characters ('=' included),
 * impossible lengths and nonzero leftover bits, so a byte sequence has exactly one text that
 * decodes to it.
 */
#include "quarvel/proto/b64.hpp"

#include <array>

namespace quarvel::proto::b64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  // Real values stop at 63, so 0xFF cannot be mistaken for one.
  values.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // The exact length without padding: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = bytes[i] << 16;
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  const std::size_t rest = text.size() % 4;
  // A single leftover character carries 6 bits, too few for a byte.
  if (rest == 1) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  std::uint32_t group = 0;
  std::size_t count = 0;
  for (const char c : text) {
    const std::uint8_t value = kValues[static_cast<unsigned char>(c)];
    if (value == kInvalid) return std::nullopt;
    group = (group << 6) | value;
    if (++count == 4) {
      bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      bytes.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    // 12 bits carry one byte; the low 4 must be zero in the canonical form.
    if (group & 0x0F) return std::nullopt;
    // "TQ" gives 19 * 64 + 16 = 0x4D0 and so the byte 0x4D; "TR" gives 0x4D1 and was refused
    // above.
    bytes.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    // 18 bits carry two bytes; the low 2 must be zero.
    if (group & 0x03) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(group >> 10));
    bytes.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return bytes;
}

}  // namespace quarvel::proto::b64
