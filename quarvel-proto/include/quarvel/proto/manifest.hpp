// Build manifests: the record of one build's files, its strict validation, the signed
// form in which the service delivers it, and the difference between two builds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarvel/proto/json.hpp"

namespace quarvel::proto::manifest {

// Declaration order is the order of comparison, so maps keyed by platform list them so.
enum class Platform : std::uint8_t { LinuxX86_64, WindowsX86_64, MacosUniversal };

// The wire name: "linux-x86_64", "windows-x86_64", "macos-universal".
std::string_view name(Platform platform);
// The platform whose wire name equals the text byte for byte.
std::optional<Platform> parse_platform(std::string_view text);

class ManifestError {
 public:
  // The variants, in their fixed order.
  struct Json {
    std::string message;
    bool operator==(const Json&) const = default;
  };
  struct Format {
    std::uint32_t format = 0;
    bool operator==(const Format&) const = default;
  };
  struct GameId {
    std::string game;
    bool operator==(const GameId&) const = default;
  };
  struct Version {
    std::string version;
    bool operator==(const Version&) const = default;
  };
  struct NoFiles {
    bool operator==(const NoFiles&) const = default;
  };
  struct Path {
    std::string path;
    std::string reason;
    bool operator==(const Path&) const = default;
  };
  struct CaseClash {
    std::string earlier;
    std::string later;
    bool operator==(const CaseClash&) const = default;
  };
  struct FileIsFolder {
    std::string file;
    std::string needs_folder;
    bool operator==(const FileIsFolder&) const = default;
  };
  struct Sha256 {
    std::string path;
    bool operator==(const Sha256&) const = default;
  };
  struct LaunchMissing {
    std::string exe;
    bool operator==(const LaunchMissing&) const = default;
  };
  struct LaunchNotExecutable {
    std::string path;
    bool operator==(const LaunchNotExecutable&) const = default;
  };

  using Variant = std::variant<Json, Format, GameId, Version, NoFiles, Path, CaseClash,
                               FileIsFolder, Sha256, LaunchMissing, LaunchNotExecutable>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, ManifestError>)
  ManifestError(V&& variant) : value_(std::forward<V>(variant)) {}

  const Variant& variant() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }

  // The English text.
  std::string text() const;

  bool operator==(const ManifestError&) const = default;

 private:
  Variant value_;
};

struct Launch {
  std::string exe;
  std::vector<std::string> args;
  bool operator==(const Launch&) const = default;
};

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool exec = false;
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::uint32_t format = 0;
  std::string game;
  std::string version;
  Platform platform = Platform::LinuxX86_64;
  Launch launch;
  std::vector<FileEntry> files;  // the publisher's order, which every use follows
  std::int64_t published_at = 0;

  // Reads one JSON document and validates it; the only way a checked manifest is made.
  static std::expected<Manifest, ManifestError> parse(std::string_view text);
  // The first rule broken, in the fixed order of checks.
  std::expected<void, ManifestError> validate() const;
  // The sum of all file sizes, saturating at the largest 64-bit value.
  std::uint64_t total_size() const;

  bool operator==(const Manifest&) const = default;
};

// The reason a path inside a build is refused, or none when it is acceptable.
std::optional<std::string_view> check_path(std::string_view path);
// True for the device names Windows reserves (CON, NUL, COM1, ...), with or without an
// extension.
bool is_reserved_on_windows(std::string_view name);
// 2 to 32 bytes of "a"-"z", "0"-"9" and "-".
bool is_game_id(std::string_view game);
// 1 to 32 bytes of letters, digits, ".", "-", "_" and "+", starting and ending with a letter
// or digit, and no name Windows reserves.
bool is_version(std::string_view version);

// A manifest's text exactly as the publisher signed it, with its signature and notes.
struct SignedManifest {
  std::string manifest;
  std::string signature;
  std::string notes;
  std::int64_t published_at = 0;
  bool operator==(const SignedManifest&) const = default;
};

// The bytes a publisher signs: "quarvel/v1/manifest/" followed by the manifest text.
std::string signing_message(std::string_view manifest_text);
// True when one of the keys, tried in order, verifies the signature over the signing
// message. Unreadable keys and signatures simply do not verify.
bool verify_signature(std::span<const std::string> trusted_keys, std::string_view manifest_text,
                      std::string_view signature);

// Which files of a new build are already on disk under an old path, and which must be
// fetched. The pointers refer into the manifests given to `diff` and live as long as they do.
struct Diff {
  struct Reuse {
    const FileEntry* entry;    // in the new manifest
    const std::string* from;   // path of an old file with the same digest
  };
  std::vector<Reuse> reuse;
  std::vector<const FileEntry*> fetch;
};

Diff diff(const Manifest* old_manifest, const Manifest& new_manifest);

}  // namespace quarvel::proto::manifest

namespace quarvel::proto::json {

// A wire name as a string, or an object whose one key is a wire name with the value null.
template <>
struct Codec<manifest::Platform> {
  static Result<manifest::Platform> read(Source& source);
  static Result<Value> write(manifest::Platform platform);
};

template <>
struct Record<manifest::Launch> {
  static constexpr std::string_view name = "Launch";
  static constexpr auto fields = std::tuple{required("exe", &manifest::Launch::exe),
                                            defaulted("args", &manifest::Launch::args)};
};

template <>
struct Record<manifest::FileEntry> {
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto fields = std::tuple{required("path", &manifest::FileEntry::path),
                                            required("size", &manifest::FileEntry::size),
                                            required("sha256", &manifest::FileEntry::sha256),
                                            defaulted("exec", &manifest::FileEntry::exec)};
};

template <>
struct Record<manifest::Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields =
      std::tuple{required("format", &manifest::Manifest::format),
                 required("game", &manifest::Manifest::game),
                 required("version", &manifest::Manifest::version),
                 required("platform", &manifest::Manifest::platform),
                 required("launch", &manifest::Manifest::launch),
                 required("files", &manifest::Manifest::files),
                 required("published_at", &manifest::Manifest::published_at)};
};

template <>
struct Record<manifest::SignedManifest> {
  static constexpr std::string_view name = "SignedManifest";
  static constexpr auto fields =
      std::tuple{required("manifest", &manifest::SignedManifest::manifest),
                 required("signature", &manifest::SignedManifest::signature),
                 required("notes", &manifest::SignedManifest::notes),
                 required("published_at", &manifest::SignedManifest::published_at)};
};

}  // namespace quarvel::proto::json
