// Invite, link and recovery codes as the service issues and accepts them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvel::devservice::codes {

enum class Kind { Invite, Link, Recover };

std::string_view prefix(Kind kind);  // "QVR", "LNK", "REC"
std::string_view word(Kind kind);    // the `kind` of a code check: "invite", "link", "recover"

struct Code {
  Kind kind;
  std::string text;  // canonical: "QVR-XXXX-XXXX"
};

// Reads a code as people type it: blanks and dashes anywhere, lower case, I/L for 1, O for 0.
std::optional<Code> normalize(std::string_view typed);

// A fresh random code of that kind, in canonical form.
std::string generate(Kind kind);

}  // namespace quarvel::devservice::codes
