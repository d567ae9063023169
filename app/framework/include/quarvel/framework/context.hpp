// The constant description of one application that the framework runs: configuration, web
// assets, icons, package identity and the command authority. The program fills it once at
// start; the framework owns it from then on and never changes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/framework/acl.hpp"

namespace quarvel::framework {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// RGBA pixels, row by row from the top; borrowed from constant data or owned.
struct Image {
  std::variant<std::span<const std::uint8_t>, Bytes> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::span<const std::uint8_t> rgba() const;
};

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // a page of the embedded assets
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool visible = true;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool focus = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::string pattern = "brownfield";  // the page talks to the framework directly
  std::vector<std::string> capabilities;
};

struct ApplicationSettings {
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool with_global_interface = false;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
};

struct BuildSettings {
  std::string frontend_dist;  // relative to the folder of the configuration
  std::string dev_url;        // parsed once when the context is built
  std::vector<std::string> before_commands;
};

struct PackagingSettings {
  bool active = false;
  std::string targets = "all";
  bool create_updater_artifacts = false;
  std::vector<std::string> icons;
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  ApplicationSettings app;
  BuildSettings build;
  PackagingSettings bundle;
  std::map<std::string, Json> plugins;  // by plug-in name
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;

  static std::optional<SemVer> parse(std::string_view text);
  std::string text() const;
  // Semantic Versioning precedence; the build part is ignored.
  friend int compare(const SemVer& a, const SemVer& b);
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct PolicyHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view source;  // "'sha256-…'"
};

// The embedded web assets, reached by key ("/index.html").
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual void setup() = 0;
  virtual std::optional<Bytes> get(std::string_view key) const = 0;
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const = 0;
  virtual std::vector<PolicyHash> policy_hashes(std::string_view page_key) const = 0;
};

struct ApplicationContext {
  ApplicationConfig configuration;
  std::unique_ptr<AssetSource> web_assets;
  std::optional<Image> window_icon;
  std::optional<Bytes> application_icon;
  std::optional<Image> tray_image;
  PackageIdentity package;
  CommandAuthority command_authority;
  std::optional<std::vector<std::string>> global_interface_scripts;
};

}  // namespace quarvel::framework
