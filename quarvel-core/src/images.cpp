#include "quarvel/core/images.hpp"

#include <system_error>

#include "quarvel/core/client.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/launcher.hpp"
#include "quarvel/proto/hash.hpp"

namespace quarvel::core {

namespace {

// A name stands for one content, so a file that is there is used as it is.
Result<std::optional<std::filesystem::path>> present(Result<std::filesystem::path> path) {
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ignored;
  if (std::filesystem::is_regular_file(*path, ignored)) return *std::move(path);
  return std::nullopt;
}

// The cached file, or the fetched bytes kept there when they match their digest.
template <class Fetch>
Result<std::filesystem::path> cached_or_fetched(Result<std::filesystem::path> path,
                                                std::string_view sha256, Fetch&& fetch) {
  auto found = present(path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return **found;
  auto bytes = fetch();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto saved = images::save(*path, sha256, *bytes); !saved)
    return std::unexpected(std::move(saved.error()));
  return path;
}

// The cache files; a name that is none forms no path.
Result<std::filesystem::path> picture_path(const Paths& data, std::string_view name) {
  if (!images::is_picture_name(name))
    return std::unexpected(CoreError::bad_name(std::string(name)));
  return data.picture(name);
}

Result<std::filesystem::path> asset_path(const Paths& data, std::string_view name) {
  if (!images::is_asset_name(name)) return std::unexpected(CoreError::bad_name(std::string(name)));
  return data.cache("assets") / name;
}

// The digest part of an asset name.
std::string_view digest_of(std::string_view asset) { return asset.substr(0, asset.find('.')); }

}  // namespace

namespace images {

Result<void> save(const std::filesystem::path& path, std::string_view sha256,
                  std::string_view bytes) {
  if (proto::hash::sha256_hex(bytes) != sha256)
    return std::unexpected(CoreError::hash_mismatch(std::string(sha256)));
  return files::write_atomic(path, bytes);
}

bool is_picture_name(std::string_view name) { return proto::hash::is_sha256_hex(name); }

bool is_asset_name(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  return proto::hash::is_sha256_hex(name.substr(0, dot)) &&
         (extension == "png" || extension == "jpg" || extension == "webp");
}

}  // namespace images

Result<std::optional<std::filesystem::path>> Launcher::cached_picture(std::string_view name) const {
  return present(picture_path(base_config.data_folder, name));
}

Result<std::optional<std::filesystem::path>> Launcher::cached_asset(std::string_view name) const {
  return present(asset_path(base_config.data_folder, name));
}

Result<std::filesystem::path> Launcher::picture_file(std::string_view name,
                                                     std::optional<http::Deadline> deadline) {
  // Pictures are public: their download says nothing about this device's account.
  return cached_or_fetched(picture_path(base_config.data_folder, name), name,
                           [&] { return service_client->picture(name, deadline); });
}

Result<std::filesystem::path> Launcher::asset_file(std::string_view name,
                                                   std::optional<http::Deadline> deadline) {
  return cached_or_fetched(asset_path(base_config.data_folder, name), digest_of(name), [&] {
    return note([&] { return service_client->asset(name, deadline); });
  });
}

Result<std::string> Launcher::latest_notes(std::string_view game) {
  auto build = latest(*shared_state.lock(), game);
  if (!build) return std::unexpected(CoreError::unavailable(std::string(game)));
  // Only shown, never installed from: the signature is not checked here.
  auto manifest = note([&] { return service_client->manifest(build->manifest_url); });
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return std::move(manifest->notes);
}

}  // namespace quarvel::core
