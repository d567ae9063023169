/*
 * Decides where the launcher keeps its files and carries paths into and out of text. The data
 * folder comes from the environment or the user's home, and the other places are joined below it.
 * A path may hold bytes that are not UTF-8: to_text replaces them, while the JSON codec refuses
 * them, and both rely on the same step-by-step decoder.
 */
#include "quarvel/core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "quarvel/proto/manifest.hpp"

namespace quarvel::core {

// The name must be relative: joining with an absolute one would discard the root.
std::filesystem::path Paths::file(std::string_view name) const { return root / name; }

std::filesystem::path Paths::cache(std::string_view name) const { return root / "cache" / name; }

std::filesystem::path Paths::picture(std::string_view digest) const {
  return root / "cache" / "pictures" / (std::string(digest) + ".png");
}

std::filesystem::path Paths::session_file(std::string_view game) const {
  return root / "sessions" / (paths::game_name(game) + ".json");
}

namespace paths {

// The underscore is added on every platform: an id reserved on Windows, such as con, becomes con_.
std::string game_name(std::string_view id) {
  std::string name(id);
  if (proto::manifest::is_reserved_on_windows(id)) name += '_';
  return name;
}

namespace {

std::optional<std::filesystem::path> home_folder() {
  // An empty HOME counts as unset, and the user database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found left null, so both are tested. The strings of the
  // entry lie in buffer, so the folder is copied into a path before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir)
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 with `bad` set to the length
// of the maximal ill-formed subpart there (at least 1), which becomes one U+FFFD.
std::size_t sequence(std::string_view s, std::size_t& bad) {
  // Reads the first byte unchecked, so s must not be empty.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only. The lead bytes E0 and F0 raise the lower one to exclude
  // overlong forms, ED lowers the upper one to exclude surrogates, and F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // Also catches a sequence cut off by the end of the text. For E2 82 41 the third byte fails
    // and bad is 2, so 41 is read afresh as a letter.
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) {
      bad = i;
      return 0;
    }
    // Bytes after the second have the full continuation range again.
    lo = 0x80;
    hi = 0xBF;
  }
  return i;
}

}  // namespace

std::optional<std::filesystem::path> user_data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    std::filesystem::path folder(xdg);
    // A relative XDG_DATA_HOME is ignored, as if it were unset.
    if (folder.is_absolute()) return folder;
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> default_library() {
  auto data = user_data_folder();
  if (!data) return std::nullopt;
  return *data / "quarvel" / "library";
}

// Text for others to read, not a way back to the file: different paths can give the same text.
std::string to_text(const std::filesystem::path& path) {
  std::string_view bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    if (std::size_t n = sequence(bytes, bad)) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      // U+FFFD in UTF-8. As bad is at least 1, the loop always moves on.
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(bad);
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t bad = 0;
    std::size_t n = sequence(bytes, bad);
    if (!n) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

}  // namespace paths

}  // namespace quarvel::core

namespace quarvel::proto::json {

namespace {
constexpr std::string_view not_utf8 = "path contains invalid UTF-8 characters";
}

Result<std::filesystem::path> Codec<std::filesystem::path>::read(Source& s) {
  auto text = s.string("a string");
  if (!text) return std::unexpected(text.error());
  return std::filesystem::path(*std::move(text));
}

// Refuses instead of replacing bytes: a path with replacements would name another folder when read
// back.
Result<Value> Codec<std::filesystem::path>::write(const std::filesystem::path& v) {
  if (!quarvel::core::paths::is_utf8(v.native()))
    return std::unexpected(Error{std::string(not_utf8)});
  return Value(v.native());
}

Result<quarvel::core::Installs> Codec<quarvel::core::Installs>::read(Source& s) {
  auto kind = s.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Object) return std::unexpected(s.invalid_type("a map"));
  if (auto r = s.enter_object(); !r) return std::unexpected(r.error());
  quarvel::core::Installs out;
  for (;;) {
    auto key = s.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    auto folder = Codec<std::filesystem::path>::read(s);
    if (!folder) return std::unexpected(folder.error());
    // When a game appears twice, the later folder wins.
    out.insert_or_assign(**std::move(key), *std::move(folder));
  }
  if (auto r = s.leave_object(); !r) return std::unexpected(r.error());
  return out;
}

Result<Value> Codec<quarvel::core::Installs>::write(const quarvel::core::Installs& v) {
  Value out = Value::object();
  for (const auto& [game, folder] : v) {
    // Only checks that the game id can be written as a string; the value itself is not used. One
    // entry that fails makes the whole map fail.
    if (auto key = Codec<std::string>::write(game); !key) return key;
    auto w = Codec<std::filesystem::path>::write(folder);
    if (!w) return w;
    out[game] = *std::move(w);
  }
  return out;
}

}  // namespace quarvel::proto::json
