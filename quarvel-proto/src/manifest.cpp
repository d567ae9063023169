#include "quarvel/proto/manifest.hpp"

#include <array>

namespace quarvel::proto::manifest {

namespace {

constexpr std::array platforms{Platform::LinuxX86_64, Platform::WindowsX86_64,
                               Platform::MacosUniversal};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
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

std::string ManifestError::text() const {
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

std::string unknown_platform(std::string_view found) {
  return unknown_variant(found, {"linux-x86_64", "windows-x86_64", "macos-universal"});
}

}  // namespace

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
  if (*kind != Kind::Object) return std::unexpected(source.error("expected value"));

  // The object form of a variant without data: {"name": null}.
  if (auto r = source.enter_object(); !r) return std::unexpected(r.error());
  auto key = source.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(source.error("expected value"));
  auto platform = manifest::parse_platform(**key);
  if (!platform) return std::unexpected(source.error(unknown_platform(**key)));
  auto null = source.null();
  if (!null) return std::unexpected(null.error());
  if (!*null) return std::unexpected(source.invalid_type("unit"));
  auto more = source.next_key();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(source.error("expected value"));
  if (auto r = source.leave_object(); !r) return std::unexpected(r.error());
  return *platform;
}

Result<Value> Codec<manifest::Platform>::write(manifest::Platform platform) {
  return Value(std::string(manifest::name(platform)));
}

}  // namespace quarvel::proto::json
