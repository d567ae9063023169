/*
 * Turns JSON text into a build manifest, checks it, compares it with an older one and verifies
 * signatures over its text. `Manifest::parse` decodes the text and then runs `validate`, which
 * stops at the first broken rule and returns it as a `ManifestError` for `text()` to word.
 * `validate` looks at each path by itself, then at the paths against each other in lower case
 * through `PathTree`, and last at the launch program. Signatures cover the raw text, not the
 * decoded manifest, and `parse` does not check them, so a caller has to do both. The codec at the
 * end reads and writes platform names for the JSON layer.
 */
#include "quarvel/proto/manifest.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "quarvel/proto/ed.hpp"
#include "quarvel/proto/hash.hpp"

namespace quarvel::proto::manifest {

namespace {

// The platforms `parse_platform` tries. A new one must be added here, in `name` and in the list
// inside `unknown_platform`, or it will not be read or will be missing from the error message.
constexpr std::array platforms{Platform::LinuxX86_64, Platform::WindowsX86_64,
                               Platform::MacosUniversal};

// Joins several lambdas into one callable for `std::visit`. An alternative of the variant that
// none of them accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Full default lower-case mapping (multi-character results and final sigma included);
// ASCII text, the usual case, skips the Unicode machinery.
std::string lower_case(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// C0 and C1 controls (the latter in their two-byte UTF-8 form), DEL and the characters
// Windows refuses in names.
bool has_unstorable_character(std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    auto c = static_cast<unsigned char>(part[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // The second byte counts only after a C2 lead, because 80 to 9F are also ordinary continuation
    // bytes: C3 85 is a letter, C2 85 a control.
    if (c == 0xc2 && i + 1 < part.size()) {
      auto next = static_cast<unsigned char>(part[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
    if (std::string_view("\"*:<>?|").find(static_cast<char>(c)) != std::string_view::npos)
      return true;
  }
  return false;
}

// Gives the reason a single name is refused, or nothing if it passes. The order matters: "." and
// ".." get their own message before the rule on trailing dots, and the empty test must precede
// `part.back()`. The reasons are literals, so the views stay valid.
std::optional<std::string_view> check_part(std::string_view part) {
  if (part == "." || part == "..") return "it has a . or .. part";
  if (part.empty()) return "it is absolute or has an empty part";
  // The limit is in bytes of UTF-8: 128 two-byte characters make 256 bytes and are refused.
  if (part.size() > 255) return "a name in it is longer than 255 bytes";
  if (has_unstorable_character(part)) return "it has a character Windows cannot store";
  if (part.back() == ' ' || part.back() == '.')
    return "a name in it ends with a dot or a space, which Windows drops";
  if (is_reserved_on_windows(part)) return "it uses a name Windows reserves (CON, NUL, COM1, ...)";
  return std::nullopt;
}

// Paths as a tree of their names; a node is its parent's number and its own name.
class PathTree {
 public:
  // `names` is an upper bound on the nodes below the root, since paths that share folders share
  // nodes. It only sizes the storage.
  explicit PathTree(std::size_t names) {
    children_.reserve(names);
    nodes_.reserve(names + 1);
  }

  // Marks where `path` ends as the file `written`.
  void add(std::string_view path, const std::string& written) {
    // Both orders of a clash are caught. With "a" first, adding "a/b" finds a file on node a when
    // it creates b; with "a/b" first, adding "a" finds node a already marked as a parent.
    std::size_t node = 0;
    for_each_name(path, [&](std::string_view name) {
      // The number offered is the one the next node will get. It is used only if the key is new,
      // and then the node is appended at once, so numbers and positions in `nodes_` agree.
      auto [at, fresh] = children_.try_emplace(Key{node, name}, nodes_.size());
      if (fresh) {
        clash_ = clash_ || nodes_[node].file;
        nodes_[node].parent = true;
        nodes_.emplace_back();
      }
      node = at->second;
    });
    clash_ = clash_ || nodes_[node].parent;
    // Only the address is kept, and the keys are views into `path`, so both strings must outlive
    // the tree.
    nodes_[node].file = &written;
  }

  // Whether some file stands where another file's path needs a folder.
  bool has_clash() const { return clash_; }

  // The file that stands where one of the folders of `path` must be, the nearest the root.
  const std::string* file_above(std::string_view path) const {
    // Works only for paths already given to `add`, since `children_.at` throws on an unknown name.
    // The last name is cut off first, so a file is not reported as standing above itself.
    std::size_t node = 0;
    const std::string* found = nullptr;
    const auto last = path.rfind('/');
    if (last == std::string_view::npos) return nullptr;
    for_each_name(path.substr(0, last), [&](std::string_view name) {
      // The walk cannot be stopped early, so the remaining names are passed over to keep the find
      // nearest the root.
      if (found) return;
      node = children_.at(Key{node, name});
      found = nodes_[node].file;
    });
    return found;
  }

 private:
  // The same name under two parents gives two keys, so "a/x" and "b/x" have separate nodes for x.
  struct Key {
    std::size_t parent;
    std::string_view name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    // The name's hash and the parent, mixed as splitmix64 mixes: deep paths repeat names.
    std::size_t operator()(const Key& key) const {
      std::uint64_t h =
          std::hash<std::string_view>{}(key.name) + key.parent * 0x9E3779B97F4A7C15ull;
      h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
      h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
      return static_cast<std::size_t>(h ^ (h >> 31));
    }
  };

  template <class F>
  static void for_each_name(std::string_view path, F each) {
    for (std::size_t start = 0;;) {
      const std::size_t end = path.find('/', start);
      // For the last name `end` is npos and `substr` clamps the count: "a/b" gives "a", then "b".
      // Empty names are passed on as well.
      each(path.substr(start, end - start));
      if (end == std::string_view::npos) return;
      start = end + 1;
    }
  }

  struct Node {
    const std::string* file = nullptr;  // the file whose path ends here
    bool parent = false;                // some path goes on below
  };
  std::unordered_map<Key, std::size_t, KeyHash> children_;
  // The 1 is a count, so the vector starts with one default node, and new nodes are numbered from
  // 1.
  std::vector<Node> nodes_{1};  // node 0 is the root
  bool clash_ = false;
};

}  // namespace

std::string_view name(Platform platform) {
  switch (platform) {
    case Platform::LinuxX86_64:
      return "linux-x86_64";
    case Platform::WindowsX86_64:
      return "windows-x86_64";
    case Platform::MacosUniversal:
      return "macos-universal";
  }
  return {};
}

std::optional<Platform> parse_platform(std::string_view text) {
  for (Platform p : platforms)
    if (name(p) == text) return p;
  return std::nullopt;
}

// Splits at each slash and returns the first reason found. A leading, trailing or doubled slash
// yields an empty part, which `check_part` refuses, so only relative paths pass.
std::optional<std::string_view> check_path(std::string_view path) {
  if (path.empty()) return "it is empty";
  if (path.find('\\') != std::string_view::npos) return "it uses a backslash; use /";
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    if (auto reason = check_part(path.substr(start, end - start))) return reason;
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

bool is_reserved_on_windows(std::string_view name) {
  // Windows ignores the extension and spaces before it, so only the stem counts: "nul .tar.gz"
  // gives "nul " and then "NUL", which is reserved.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
      upper == "CONIN$" || upper == "CONOUT$")
    return true;
  // Exactly one digit from 1 to 9 may follow, so COM1 is reserved while COM0 and COM10 are not.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

bool is_game_id(std::string_view game) {
  if (game.size() < 2 || game.size() > 32) return false;
  for (char c : game)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool is_version(std::string_view version) {
  // Refusing the empty string first is what allows `front()` and `back()` below.
  if (version.empty() || version.size() > 32) return false;
  if (!is_ascii_alnum(version.front()) || !is_ascii_alnum(version.back())) return false;
  // Allowed characters alone are not enough: "com1.2" has the stem COM1 and is refused.
  if (is_reserved_on_windows(version)) return false;
  for (char c : version)
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_' && c != '+') return false;
  return true;
}

std::expected<Manifest, ManifestError> Manifest::parse(std::string_view text) {
  auto manifest = json::from_text<Manifest>(text);
  if (!manifest) return std::unexpected(ManifestError::Json{std::move(manifest.error().message)});
  // Callers of `parse` get only manifests that passed every rule in `validate`.
  if (auto valid = manifest->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return *std::move(manifest);
}

std::expected<void, ManifestError> Manifest::validate() const {
  using E = ManifestError;
  // Comes first, so an unsupported format is reported before any other fault in the manifest.
  if (format != 1) return std::unexpected(E::Format{format});
  if (!is_game_id(game)) return std::unexpected(E::GameId{game});
  if (!is_version(version)) return std::unexpected(E::Version{version});
  if (files.empty()) return std::unexpected(E::NoFiles{});

  // Lower-cased path to the path as written: two files may not differ only in case.
  std::unordered_map<std::string, const std::string*> folded;
  folded.reserve(files.size());
  std::vector<std::string_view> lowered;  // the keys of `folded`, which stay where they are
  lowered.reserve(files.size());
  for (const auto& file : files) {
    if (auto reason = check_path(file.path))
      return std::unexpected(E::Path{file.path, std::string(*reason)});
    if (!hash::is_sha256_hex(file.sha256)) return std::unexpected(E::Sha256{file.path});
    auto [at, fresh] = folded.try_emplace(lower_case(file.path), &file.path);
    // `at` is the entry of the earlier file: "Readme" and "README" both fold to "readme". A path
    // listed twice ends here too.
    if (!fresh) return std::unexpected(E::CaseClash{*at->second, file.path});
    lowered.push_back(at->first);
  }

  // No file may stand where another file's path needs a folder. The lower-cased paths form
  // a tree of names, so each path is walked once instead of looking up every prefix anew;
  // only a build that has such a file is walked again, to name the first one.
  std::size_t names = 0;
  // A path has one name more than it has slashes: "a/b/c" counts as 3.
  for (auto path : lowered)
    names += 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  PathTree tree(names);
  // The loop above added one lowered path per file, so index i means the same file in both lists.
  // The tree compares lowered names but keeps the path as written for the message.
  for (std::size_t i = 0; i < files.size(); ++i) tree.add(lowered[i], files[i].path);
  // Goes in file order, and the clashing file may come later in the list: for "Data/x" followed by
  // "data", the first pass already reports "data" as the file and "Data/x" as the path needing a
  // folder.
  for (std::size_t i = 0; tree.has_clash() && i < files.size(); ++i) {
    if (const std::string* file = tree.file_above(lowered[i]))
      return std::unexpected(E::FileIsFolder{*file, files[i].path});
  }

  const FileEntry* program = nullptr;
  for (const auto& file : files) {
    // An exact comparison, unlike the clash checks: "Game.exe" does not match a file listed as
    // "game.exe".
    if (file.path == launch.exe) {
      program = &file;
      break;
    }
  }
  if (!program) return std::unexpected(E::LaunchMissing{launch.exe});
  // The `exec` flag is not required for Windows builds.
  if (platform != Platform::WindowsX86_64 && !program->exec)
    return std::unexpected(E::LaunchNotExecutable{program->path});
  return {};
}

std::uint64_t Manifest::total_size() const {
  std::uint64_t total = 0;
  for (const auto& file : files) {
    // Compares with the room left, because adding first could wrap to a small number. A sum that
    // does not fit is reported as the largest value.
    if (file.size > std::numeric_limits<std::uint64_t>::max() - total)
      return std::numeric_limits<std::uint64_t>::max();
    total += file.size;
  }
  return total;
}

// The prefix ties a signature to this use, so one made over the bare text does not verify. The
// text follows byte for byte; parsing and writing the JSON again could change it and break the
// signature.
std::string signing_message(std::string_view manifest_text) {
  std::string message = "quarvel/v1/manifest/";
  message += manifest_text;
  return message;
}

// One matching key is enough, whichever it is. With no keys, nothing verifies.
bool verify_signature(std::span<const std::string> trusted_keys, std::string_view manifest_text,
                      std::string_view signature) {
  if (trusted_keys.empty()) return false;
  std::string message = signing_message(manifest_text);
  for (const auto& key : trusted_keys)
    if (ed::verify(key, message, signature)) return true;
  return false;
}

// Sorts the new files by content, not by path: one whose digest an old file has is paired with
// that old path, even if it was renamed, and the others are to be fetched. Without an old manifest
// everything is fetched. The result points into both manifests, so they must outlive it.
Diff diff(const Manifest* old_manifest, const Manifest& new_manifest) {
  // Digest to the path of the first old file with that content.
  std::unordered_map<std::string_view, const std::string*> on_disk;
  if (old_manifest) {
    on_disk.reserve(old_manifest->files.size());
    for (const auto& file : old_manifest->files) on_disk.try_emplace(file.sha256, &file.path);
  }
  Diff result;
  for (const auto& file : new_manifest.files) {
    if (auto hit = on_disk.find(file.sha256); hit != on_disk.end())
      result.reuse.push_back({&file, hit->second});
    else
      result.fetch.push_back(&file);
  }
  return result;
}

std::string ManifestError::text() const {
  // `std::visit` needs the same return type from each lambda, which is why the plain literal for
  // `NoFiles` is wrapped in `std::string`.
  return std::visit(
      Overloaded{
          [](const Json& e) { return "not a manifest: " + e.message; },
          [](const Format& e) {
            return "manifest format " + std::to_string(e.format) + " is not supported";
          },
          [](const GameId& e) { return "bad game id " + json::quoted(e.game); },
          [](const Version& e) {
            return "bad version " + json::quoted(e.version) +
                   ": use 1-32 letters, digits, dots, dashes, underscores or plus signs, "
                   "starting and ending with a letter or digit, and not a name Windows reserves";
          },
          [](const NoFiles&) { return std::string("the build has no files"); },
          [](const Path& e) { return "bad file path " + json::quoted(e.path) + ": " + e.reason; },
          [](const CaseClash& e) {
            return json::quoted(e.earlier) + " and " + json::quoted(e.later) +
                   " differ only in letter case, which Windows and macOS cannot store";
          },
          [](const FileIsFolder& e) {
            return json::quoted(e.file) + " is a file, but " + json::quoted(e.needs_folder) +
                   " needs it to be a folder";
          },
          [](const Sha256& e) { return "bad SHA-256 for " + json::quoted(e.path); },
          [](const LaunchMissing& e) {
            return "the launch program " + json::quoted(e.exe) + " is not one of the files";
          },
          [](const LaunchNotExecutable& e) {
            return "the launch program " + json::quoted(e.path) + " is not marked executable";
          },
      },
      value_);
}

}  // namespace quarvel::proto::manifest

namespace quarvel::proto::json {

namespace {

// These names repeat those in `manifest::name` and must be kept equal to them.
std::string unknown_platform(std::string_view found) {
  return unknown_variant(found, {"linux-x86_64", "windows-x86_64", "macos-universal"});
}

}  // namespace

// Accepts two forms, "linux-x86_64" and {"linux-x86_64": null}. `peek` picks the branch without
// consuming the value, so the chosen read still finds it.
Result<manifest::Platform> Codec<manifest::Platform>::read(Source& source) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::String) {
    auto text = source.string("variant identifier");
    if (!text) return std::unexpected(text.error());
    auto platform = manifest::parse_platform(*text);
    if (!platform) return std::unexpected(source.error(unknown_platform(*text)));
    return *platform;
  }
  if (*kind != Kind::Object) return std::unexpected(source.peek_error("expected value"));

  // The object form of a variant without data: {"name": null}.
  auto name = source.enter_variant();
  if (!name) return std::unexpected(name.error());
  auto platform = manifest::parse_platform(*name);
  if (!platform) return std::unexpected(source.error(unknown_platform(*name)));
  auto null = source.null();
  if (!null) return std::unexpected(null.error());
  // `null()` returned false and left the value unread, so `invalid_type` can still say what was
  // found there.
  if (!*null) return std::unexpected(source.invalid_type("unit"));
  // Closes the object and, for a source over a parsed value, refuses a second key.
  if (auto r = source.leave_variant(); !r) return std::unexpected(r.error());
  return *platform;
}

// Writes the plain string form only, which `read` accepts back.
Result<Value> Codec<manifest::Platform>::write(manifest::Platform platform) {
  return Value(std::string(manifest::name(platform)));
}

}  // namespace quarvel::proto::json
