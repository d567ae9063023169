// The user's four choices, kept in settings.json and exchanged with the web interface.
#pragma once

#include <filesystem>
#include <optional>
#include <tuple>

#include "quarvel/core/paths.hpp"
#include "quarvel/proto/json.hpp"

namespace quarvel::core {

// A missing file or key means: library none, auto_update on, close_to_tray on, autostart off.
struct Settings {
  // Where new installs go; none means the configuration's default library. Held as the
  // system's bytes; it can be written out only when it is UTF-8.
  std::optional<std::filesystem::path> library;
  bool auto_update = true;
  bool close_to_tray = true;
  bool autostart = false;

  bool operator==(const Settings&) const = default;
};

}  // namespace quarvel::core

template <>
struct quarvel::proto::json::Record<quarvel::core::Settings> {
  using S = quarvel::core::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      defaulted("library", &S::library), defaulted("auto_update", &S::auto_update),
      defaulted("close_to_tray", &S::close_to_tray), defaulted("autostart", &S::autostart)};
};
