// The small sample catalogue that the demo service serves.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "quarvel/devservice/service.hpp"

namespace quarvel::devservice::sample {

// Adds three games with artwork and small builds (one also for Windows); answers an invite
// code for a first registration.
std::expected<std::string, std::string> load(Service& service);

// Adds the games that a JSON file lists, each {"id", "title", "description", "builds":
// {platform: the build entry that quarvel-publish printed}} and optionally the files of its
// "cover", "banner" and "icon" (else artwork is made here), in place of the sample
// catalogue; answers an invite code.
std::expected<std::string, std::string> load_published(Service& service,
                                                       const std::filesystem::path& file);

}  // namespace quarvel::devservice::sample
