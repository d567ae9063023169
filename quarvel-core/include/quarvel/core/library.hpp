// A game's folder in a library folder, with its install and staging records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "quarvel/core/error.hpp"
#include "quarvel/proto/json.hpp"
#include "quarvel/proto/manifest.hpp"

namespace quarvel::core {

// The game process that the launcher started and has not yet seen end.
struct Running {
  std::uint32_t pid = 0;
  // As the process table gave it right after the start; 0 when it gave none.
  std::uint64_t process_start = 0;
  std::int64_t started_at = 0;
  std::int64_t seen_at = 0;

  bool operator==(const Running&) const = default;
};

// state.json: the installed version.
struct GameState {
  std::string game;
  std::string version;
  proto::manifest::SignedManifest build;
  std::int64_t installed_at = 0;
  std::int64_t playtime = 0;
  std::optional<std::int64_t> last_played;
  std::optional<Running> running;

  // The Manifest of build's text; CoreError::BadFile "state.json" when it does not validate
  // or its version is not `version`, which names the version's folder.
  Result<proto::manifest::Manifest> manifest() const;

  bool operator==(const GameState&) const = default;
};

// staging.json: the version being staged.
struct Staged {
  std::string version;
  proto::manifest::SignedManifest build;
  // Every file of the build lies checked in staging/{version folder}/.
  bool complete = false;

  // The Manifest of build's text, as GameState::manifest reads it; a version other than
  // `version` is CoreError::BadFile "staging.json".
  Result<proto::manifest::Manifest> manifest() const;

  bool operator==(const Staged&) const = default;
};

// A game folder: library folder/{game id, "_" appended when Windows reserves it}. Making one
// touches nothing; an id from outside must pass manifest::is_game_id first.
struct GameDir {
  std::filesystem::path dir;

  static GameDir make(const std::filesystem::path& library, std::string_view game);

  // None when the record file does not exist.
  Result<std::optional<GameState>> state() const;
  Result<std::optional<Staged>> staged() const;
  Result<void> save_state(const GameState& state) const;
  Result<void> save_staged(const Staged& staged) const;

  // Removes staging.json, staging/ and downloads/, in that order, stopping at the first
  // failure; nothing there is no failure.
  Result<void> clear_staging() const;

  // Every file's path under versions/ and the longest work-file path must be at most `max`
  // bytes; otherwise CoreError::PathTooLong for the first that is not. Touches nothing.
  Result<void> check_path_lengths(const proto::manifest::Manifest& manifest, std::size_t max) const;

  // dir/staging/{version folder} and dir/versions/{version folder}.
  std::filesystem::path staging(std::string_view version) const;
  std::filesystem::path version(std::string_view version) const;

  std::filesystem::path state_file() const { return dir / "state.json"; }
  std::filesystem::path staged_file() const { return dir / "staging.json"; }

  bool operator==(const GameDir&) const = default;
};

namespace library {

// A stored manifest text as a Manifest, or CoreError::BadFile {"state.json", the reason}.
Result<proto::manifest::Manifest> parse_manifest(std::string_view text);

// Success when the file was removed or was not there. A folder in its place fails; a
// symbolic link is removed, not followed.
Result<void> remove_if_there(const std::filesystem::path& path);

// The folder and everything in it; success when it was not there. A file in its place
// fails; symbolic links are removed as links, never followed.
Result<void> remove_dir_if_there(const std::filesystem::path& path);

}  // namespace library

}  // namespace quarvel::core

namespace quarvel::proto::json {

template <>
struct Record<quarvel::core::Running> {
  using R = quarvel::core::Running;
  static constexpr std::string_view name = "Running";
  static constexpr auto fields =
      std::tuple{required("pid", &R::pid), required("process_start", &R::process_start),
                 required("started_at", &R::started_at), required("seen_at", &R::seen_at)};
};

template <>
struct Record<quarvel::core::GameState> {
  using G = quarvel::core::GameState;
  static constexpr std::string_view name = "GameState";
  static constexpr auto fields =
      std::tuple{required("game", &G::game),          required("version", &G::version),
                 required("build", &G::build),        required("installed_at", &G::installed_at),
                 defaulted("playtime", &G::playtime), defaulted("last_played", &G::last_played),
                 defaulted("running", &G::running)};
};

template <>
struct Record<quarvel::core::Staged> {
  using S = quarvel::core::Staged;
  static constexpr std::string_view name = "Staged";
  static constexpr auto fields =
      std::tuple{required("version", &S::version), required("build", &S::build),
                 required("complete", &S::complete)};
};

}  // namespace quarvel::proto::json
