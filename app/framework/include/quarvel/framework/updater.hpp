// Self-update: ask a feed whether a newer version exists, download its package with
// progress, check the package's minisign signature, and replace the application image.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/framework/context.hpp"

namespace quarvel::framework {

struct HttpClientConfig {
  std::chrono::milliseconds connect_timeout{0};  // 0: none
  std::chrono::milliseconds read_timeout{0};     // longest wait between two reads; 0: none
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target;  // the platform key that was used
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file
  Json raw;               // the release document
};

// What every updater is built from: the component's registration and the running program.
struct UpdaterSettings {
  std::string pubkey;  // base64 of a minisign public-key file
  // The signature's trusted comment must carry the field "version:X" (fields are separated
  // by blanks or tabs), X being the version that the feed offered.
  bool require_signed_version = false;
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundle_type = "appimage";
  // The application image to replace; default: $APPIMAGE.
  std::optional<std::filesystem::path> image;
};

class Updater {
 public:
  // Nothing newer, or the offered update.
  std::expected<std::optional<Update>, std::string> check() const;
  // The package, after its signature verified. `progress` gets each piece's length and the
  // announced total.
  std::expected<Bytes, std::string> download(
      const Update& update,
      const std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>& progress,
      const std::function<void()>& complete) const;
  // Replaces the application image by rename in its folder.
  std::expected<void, std::string> install(const Update& update, const Bytes& package) const;

 private:
  friend class UpdaterBuilder;
  UpdaterSettings settings_;
  std::vector<std::string> endpoints_;
  HttpClientConfig client_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterSettings settings);
  UpdaterBuilder& endpoints(std::vector<std::string> urls);
  UpdaterBuilder& configure_client(std::function<void(HttpClientConfig&)> hook);
  std::expected<Updater, std::string> build() const;

 private:
  UpdaterSettings settings_;
  std::vector<std::string> endpoints_;
  std::function<void(HttpClientConfig&)> hook_;
};

// The registered component: its key and the signed-version rule of the configuration.
class UpdaterComponent {
 public:
  explicit UpdaterComponent(UpdaterSettings settings) : settings_(std::move(settings)) {}
  UpdaterBuilder builder() const { return UpdaterBuilder(settings_); }
  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
};

// minisign: Ed25519 over the BLAKE2b-512 of the data, and over the signature and its trusted
// comment. Both texts are base64 of the minisign files. Gives the trusted comment.
std::expected<std::string, std::string> verify_minisign(std::span<const std::uint8_t> data,
                                                        std::string_view signature_b64,
                                                        std::string_view pubkey_b64);

}  // namespace quarvel::framework
