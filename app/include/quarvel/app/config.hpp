// Configuration from the environment: the service, the publishing keys, the data folder and
// the self-update key, each with its built-in value.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/app/error.hpp"
#include "quarvel/core/launcher.hpp"

namespace quarvel::app::config {

// The program's identity on the desktop and the prefix of its single-instance identity.
inline constexpr std::string_view application_id = "app.quarvel.launcher";
inline constexpr std::string_view builtin_service = "https://api.quarvel.app";
// URL-safe base64 of the Ed25519 key that signs the service's manifests.
inline constexpr std::string_view builtin_publish_key = "tB2l80Ag0Kr9pT7EhDRUbtsbOO1uIY15LZ9lsdHQi_8";
// Standard base64 of the minisign public-key file that signs the launcher's own packages.
inline constexpr std::string_view builtin_updater_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkQ2RTkzN0UwNUMyOTU4MQpSV1NCbGNJRmZwTnVMZ"
    "HV6ditaTWZ4TG1qNTNwSk5SNWRSOGtGdGZmVEw4ZHZVZlNKRnB2T2o3WQo=";

// One environment variable as text; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> variable(const char* name);

// QUARVEL_DATA_DIR: unset when empty.
std::optional<std::string> data_dir();
// QUARVEL_UPDATER_KEY or the built-in key, trimmed of Unicode white space.
std::string updater_key();
// QUARVEL_SERVICE (an empty value included) or the built-in address.
std::string service();
// QUARVEL_PUBLISH_KEYS split at commas, spaces and newlines, empty pieces dropped; the
// built-in key alone when unset.
std::vector<std::string> publish_keys();

// The pieces of a key list, in order; nothing else is trimmed.
std::vector<std::string> split_keys(std::string_view text);
// Without leading and trailing characters of the Unicode White_Space property.
std::string trim_white_space(std::string_view text);

// The system's launcher configuration with the environment's service, keys and folders.
core::Result<core::Config> launcher_config();
// The configuration, then the launcher opened on it.
std::expected<std::shared_ptr<core::Launcher>, CommandError> open();

}  // namespace quarvel::app::config
