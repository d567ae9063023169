// Desktop operations that need no window: the single-instance identity, the data folder's
// lock, the login entry following the autostart setting, and the show-on-start marker. The
// window and tray operations of the same module live with the shell (quarvel/app/shell.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "quarvel/app/error.hpp"

namespace quarvel::app::desktop {

// Whether the tray icon exists; managed state of the shell.
struct Tray {
  bool built = false;
};

// The identity under which one instance runs: the application id, ".d" and 16 hexadecimal
// digits of the SHA-256 of the canonical folder; none for an absent or empty folder.
std::optional<std::string> instance_id(const std::optional<std::string>& folder);

// Makes the login entry follow `on`. The question comes first; a failed question counts as
// "not enabled". Enabling is always asked for; disabling only when an entry is enabled.
// `Autostart` offers is_enabled, enable and disable, each failing with a text.
template <class Autostart>
std::expected<void, FrameworkError> apply_autostart(const Autostart& autostart, bool on) {
  const auto asked = autostart.is_enabled();
  const bool enabled = asked && *asked;
  if (on) {
    if (auto done = autostart.enable(); !done) return std::unexpected(FrameworkError{done.error()});
  } else if (enabled) {
    if (auto done = autostart.disable(); !done) return std::unexpected(FrameworkError{done.error()});
  }
  return {};
}

// Writes the empty "show-on-start" marker into `folder` (which is not created); failures
// are ignored.
void mark_shown(const std::filesystem::path& folder);
// Removes the marker; true when it was there and is gone.
bool take_shown(const std::filesystem::path& folder);

// Takes the exclusive lock on the data folder's lock file (created, with the folder, when
// missing) and holds it until the process ends; false when another process holds it.
bool hold_data_folder(const std::filesystem::path& folder);

}  // namespace quarvel::app::desktop
