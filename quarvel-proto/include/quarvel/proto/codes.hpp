// User codes (invite, link and recovery codes) as people type them, made canonical.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvel::proto::codes {

// Named by the code's three-letter prefix; same order as the first three proof purposes.
enum class CodeKind { Register, Link, Recover };

// "QVR", "LNK", "REC".
std::string_view prefix(CodeKind kind);

struct Code {
  CodeKind kind;
  std::string text;  // "PPP-XXXX-XXXX"
  bool operator==(const Code&) const = default;
};

// Drops white space and "-", folds ASCII letters to capitals, reads I and L as 1 and O as 0
// in the body. Anything that is then not a prefix and eight alphabet characters is no code.
std::optional<Code> normalize(std::string_view typed);

}  // namespace quarvel::proto::codes
