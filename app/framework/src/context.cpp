/*
 * Parses, prints and orders semantic versions, and gives a uniform view of an image's pixels.
 * SemVer::parse cuts the text from its end, build part first, and yields nothing unless every part
 * is well formed; compare relies on that form when it walks the pre-release identifiers.
 */
#include "quarvel/framework/context.hpp"

#include <charconv>

namespace quarvel::framework {

// The span points into borrowed memory or into this image's own bytes, so it must not outlive
// whichever holds them.
std::span<const std::uint8_t> Image::rgba() const {
  if (const auto* borrowed = std::get_if<std::span<const std::uint8_t>>(&pixels)) return *borrowed;
  return std::get<Bytes>(pixels);
}

namespace {

// Accepts "0" but not "01", a sign, trailing characters or a value beyond 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool identifiers_valid(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    // Pre-release identifiers such as "01" are refused because they compare as numbers; build
    // identifiers carry no order and may have leading zeros.
    if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  // The build part goes first because it may contain a dash: in "1.2.3+a-b" the dash belongs to
  // the build. "1.2.3-rc.1+b5" splits into build "b5", pre "rc.1" and "1.2.3".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!identifiers_valid(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(text.substr(dash + 1));
    if (!identifiers_valid(version.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = number(text.substr(0, first));
  auto minor = number(text.substr(first + 1, second - first - 1));
  auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// Negative, zero or positive as a is below, level with or above b. Build parts are ignored, so
// zero does not mean that the texts are equal.
int compare(const SemVer& a, const SemVer& b) {
  auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // A release ranks above its own pre-releases: 1.0.0 is higher than 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    auto xd = x.find('.'), yd = y.find('.');
    auto xp = x.substr(0, xd), yp = y.substr(0, yd);
    auto xn = number(xp), yn = number(yp);
    int c = 0;
    // Two numbers compare by value, so rc.2 is below rc.10, and a number ranks below a word.
    if (xn && yn) c = three(*xn, *yn);
    else if (xn) c = -1;
    else if (yn) c = 1;
    else c = xp < yp ? -1 : (xp > yp ? 1 : 0);
    if (c) return c;
    // When all shared identifiers match, the shorter list is lower: "rc" comes before "rc.1".
    if (xd == std::string_view::npos || yd == std::string_view::npos)
      return xd == yd ? 0 : (xd == std::string_view::npos ? -1 : 1);
    x = x.substr(xd + 1);
    y = y.substr(yd + 1);
  }
}

}  // namespace quarvel::framework
