// URL-safe base64 without padding: the one text form of keys and signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::proto::b64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Strict: refuses any character outside the alphabet (padding included), a lone
// character in the last group, and a last character with bits no byte uses.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace quarvel::proto::b64
