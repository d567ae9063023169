// The device key file: the Ed25519 seed in base64url and a newline, mode 0600.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quarvel/core/error.hpp"
#include "quarvel/proto/ed.hpp"

namespace quarvel::core::device {

// Loads the key; makes and stores a new one only when the file does not exist. A file that
// holds no key is CoreError::BadFile "not a device key" and is left as it is.
Result<proto::KeyPair> load_or_create(const std::filesystem::path& path);

// Replaces the key file in one rename through "{name}.key.new" beside it, then syncs the
// folder. `placed` runs as soon as the new key is in the file, so that its users switch to it
// even when the sync that follows fails (that failure is still the result).
Result<void> save(const std::filesystem::path& path, const proto::KeyPair& key,
                  const std::function<void()>& placed = {});

// "{host} (Linux)", or "Desktop (Linux)" without a host name.
std::string default_name();
// The same for a given host name (the seam of the system's host name).
std::string default_name(const std::optional<std::string>& host_name);

}  // namespace quarvel::core::device
