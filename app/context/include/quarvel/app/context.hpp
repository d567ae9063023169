// The application context: the constant description of Quarvel that the desktop framework
// runs (configuration, embedded web assets, window icon, package identity, permissions).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "quarvel/framework/context.hpp"

namespace quarvel::app {

// Built-in values that the shell and the configuration share.
namespace builtin {
inline constexpr std::string_view identifier = "net.quarvel.launcher";
// Standard base64 of the minisign public-key file that update packages are signed with.
inline constexpr std::string_view updater_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDg1MzFBM0U1RTIzOTlCNkUKUldSdW16bmk1YU14aGZuLzFBMWFW"
    "OVVtOTM4cXZHbG13L3BrUWV5UmdWaFppS0UrcUl1V0c2N0IK";
// URL-safe base64 of the Ed25519 key that build manifests are signed with.
inline constexpr std::string_view publishing_key = "n1fHFqYF3m4F_rmZb0hTK6VkvpB1tvudx5JfHRxaGP4";
// Where a web view that maps custom schemes to http serves the image scheme.
inline constexpr std::string_view image_http_origin = "http://qvrl.localhost";
}  // namespace builtin

struct StoredAsset {
  std::string_view key;
  std::span<const std::uint8_t> stored;  // a Brotli stream
};

struct PageHashes {
  std::string_view page;
  std::span<const framework::PolicyHash> hashes;
};

// Constant references only; decompresses on every `get`.
class AssetTable final : public framework::AssetSource {
 public:
  AssetTable(std::span<const StoredAsset> assets, std::span<const framework::PolicyHash> global,
             std::span<const PageHashes> pages)
      : assets_(assets), global_(global), pages_(pages) {}

  void setup() override {}
  std::optional<framework::Bytes> get(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const override;
  std::vector<framework::PolicyHash> policy_hashes(std::string_view page_key) const override;

 private:
  std::span<const StoredAsset> assets_;
  std::span<const framework::PolicyHash> global_;
  std::span<const PageHashes> pages_;
};

// The web interface's build, embedded by the build (the product's or a test fixture).
AssetTable embedded_assets();

framework::ApplicationConfig application_config();
framework::Image default_window_icon();
std::map<std::string, framework::PluginManifest> permission_manifests();
// The one capability (core, dialog and opener defaults for the window "main", local pages)
// resolved against the manifests.
framework::PermissionTable permission_table(const std::map<std::string, framework::PluginManifest>& manifests);

// A broken invariant while the context is built; ends the building thread.
struct ContextPanic {
  std::string message;
};

// Throws ContextPanic only when a built-in constant does not parse.
framework::ApplicationContext build_context(AssetTable assets);

// Runs `build_context` on a thread of its own with an 8 MiB stack and waits for it. The
// failure text is what the process prints before it ends with exit status 101.
std::expected<framework::ApplicationContext, std::string> build_context_on_thread(AssetTable assets);

}  // namespace quarvel::app
