// The picture and artwork caches: files named by the SHA-256 of their content, written only
// when the content matches. The launcher's operations on them are in launcher.hpp.
#pragma once

#include <filesystem>
#include <string_view>

#include "quarvel/core/error.hpp"

namespace quarvel::core::images {

// Writes the bytes atomically, only when their SHA-256 equals `sha256`; otherwise
// CoreError::HashMismatch and nothing is written.
Result<void> save(const std::filesystem::path& path, std::string_view sha256,
                  std::string_view bytes);

// A picture name is a digest: 64 characters 0-9, a-f.
bool is_picture_name(std::string_view name);
// An asset name is a digest, ".", and "png", "jpg" or "webp". Neither name can hold a "/",
// so either is safe to join to its cache folder.
bool is_asset_name(std::string_view name);

}  // namespace quarvel::core::images
