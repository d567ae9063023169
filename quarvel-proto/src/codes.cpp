#include "quarvel/proto/codes.hpp"

#include <array>
#include <cstdint>

namespace quarvel::proto::codes {

namespace {

constexpr std::array kinds{CodeKind::Register, CodeKind::Link, CodeKind::Recover};
constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Byte length of the encoded Unicode White_Space character starting `text`, or 0. Only
// whole, valid encodings match, so stray bytes fall through and refuse the code later.
std::size_t white_space_at(std::string_view text) {
  auto byte = [&](std::size_t i) -> std::uint8_t {
    return i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
  };
  const std::uint8_t b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) return 1;
  if (b0 == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;  // U+0085, U+00A0
  const std::uint8_t b1 = byte(1), b2 = byte(2);
  if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xe2 && b1 == 0x80 &&
      ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
    return 3;                                            // U+2000-200A, U+2028, U+2029, U+202F
  if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
  if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view prefix(CodeKind kind) {
  switch (kind) {
    case CodeKind::Register: return "QVR";
    case CodeKind::Link: return "LNK";
    case CodeKind::Recover: return "REC";
  }
  return {};
}

std::optional<Code> normalize(std::string_view typed) {
  std::string compact;
  while (!typed.empty()) {
    if (std::size_t n = white_space_at(typed)) {
      typed.remove_prefix(n);
      continue;
    }
    const char c = typed.front();
    typed.remove_prefix(1);
    if (c == '-') continue;
    // Nothing non-ASCII survives: stop before copying the rest of a long paste.
    if (static_cast<unsigned char>(c) >= 0x80 || compact.size() == 11) return std::nullopt;
    compact.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (compact.size() != 11) return std::nullopt;

  const std::string_view head = std::string_view(compact).substr(0, 3);
  std::optional<CodeKind> kind;
  for (CodeKind k : kinds)
    if (prefix(k) == head) kind = k;
  if (!kind) return std::nullopt;

  std::string text(head);
  for (std::size_t i = 3; i < 11; ++i) {
    char c = compact[i];
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (alphabet.find(c) == std::string_view::npos) return std::nullopt;
    if (i == 3 || i == 7) text.push_back('-');
    text.push_back(c);
  }
  return Code{*kind, std::move(text)};
}

}  // namespace quarvel::proto::codes
