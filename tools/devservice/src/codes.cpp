/*
 * Makes and reads short codes that people type: three letters for the kind, then two groups of
 * four characters from a 32-character alphabet. The generating side draws such a code at random,
 * and the reading side brings typed text to the same spelling, so its result can be looked up by
 * plain equality. Both take the three letters from the same table of prefixes.
 */
#include "quarvel/devservice/codes.hpp"

#include <array>

#include "quarvel/devservice/crypto.hpp"

namespace quarvel::devservice::codes {
namespace {

constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// UTF-8 forms of the white space beyond ASCII that people paste between code groups.
constexpr std::array<std::string_view, 19> wide_blanks = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Counts bytes, not characters, so the caller can skip a whole UTF-8 sequence at once. It reads
// the first byte unchecked, so rest must not be empty.
std::size_t blank_length(std::string_view rest) {
  char c = rest.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto blank : wide_blanks) {
    if (rest.starts_with(blank)) return blank.size();
  }
  return 0;
}

}  // namespace

std::string_view prefix(Kind kind) {
  switch (kind) {
    case Kind::Invite:
      return "QVR";
    case Kind::Link:
      return "LNK";
    case Kind::Recover:
      return "REC";
  }
  return "";
}

std::string_view word(Kind kind) {
  switch (kind) {
    case Kind::Invite:
      return "invite";
    case Kind::Link:
      return "link";
    case Kind::Recover:
      return "recover";
  }
  return "";
}

std::optional<Code> normalize(std::string_view typed) {
  std::string compact;
  for (std::size_t i = 0; i < typed.size();) {
    if (auto n = blank_length(typed.substr(i))) {
      i += n;
      continue;
    }
    char c = typed[i++];
    if (c == '-') continue;
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    compact += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // Three prefix letters plus eight characters. For example "qvr 0o1l-abcd" is compacted to
  // "QVR0O1LABCD" and comes out as "QVR-0011-ABCD".
  if (compact.size() != 11) return std::nullopt;
  std::optional<Kind> kind;
  for (Kind k : {Kind::Invite, Kind::Link, Kind::Recover}) {
    if (compact.starts_with(prefix(k))) kind = k;
  }
  if (!kind) return std::nullopt;
  std::string text(prefix(*kind));
  // Look-alikes are replaced after the prefix only, so the L in "LNK" survives. U has no
  // replacement and is refused.
  for (std::size_t i = 3; i < 11; ++i) {
    char c = compact[i];
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (alphabet.find(c) == std::string_view::npos) return std::nullopt;
    if (i == 3 || i == 7) text += '-';
    text += c;
  }
  return Code{*kind, text};
}

std::string generate(Kind kind) {
  std::string text(prefix(kind));
  for (int i = 0; i < 8; ++i) {
    if (i % 4 == 0) text += '-';
    text += alphabet[crypto::random_below(alphabet.size())];
  }
  return text;
}

}  // namespace quarvel::devservice::codes
