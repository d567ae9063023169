// The small sample catalogue that the demo service serves.
#pragma once

#include <expected>
#include <string>

#include "quarvel/devservice/service.hpp"

namespace quarvel::devservice::sample {

// Adds three games with artwork and small builds (one also for Windows); answers an invite
// code for a first registration.
std::expected<std::string, std::string> load(Service& service);

}  // namespace quarvel::devservice::sample
