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

// The service's address when QUARVEL_SERVICE is unset.
inline constexpr std::string_view builtin_service = "https://api.quarvel.app";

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
