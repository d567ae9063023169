// UTF-8 decoding shared by the JSON reader, the writer and the quoting of texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarvel::proto::json::utf8 {

// The result for one sequence. `length` counts bytes, so a caller moves on by it; the default
// object, with length 0, stands for failure.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0: not a well-formed sequence
};

// The scalar value at `text[at]`; overlong forms, surrogates and values past U+10FFFF are
// ill-formed.
inline Decoded decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t value;
  char32_t smallest;
  // Leads C0 and C1 could only begin overlong forms of ASCII, so the range starts at C2. They fall
  // through to the failure branch, as does a continuation byte (80 to BF) in lead position.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return {};
  }
  // `at` must lie inside `text`, so this subtraction cannot wrap. It keeps the loop from reading
  // past a truncated sequence.
  if (text.size() - at < length) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return {};
    value = (value << 6) | (next & 0x3F);
  }
  // Example: ED A0 80 passes the byte checks and builds 0xD800, a surrogate, so it is refused only
  // here.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

inline bool valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = decode(text, i);
    if (d.length == 0) return false;
    i += d.length;
  }
  return true;
}

// Encodes without checking: `c` must already be a scalar value for `decode` to accept the bytes.
// Example: U+20AC takes the three-byte branch and gives E2 82 AC.
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace quarvel::proto::json::utf8
