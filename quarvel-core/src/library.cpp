/*
 * Ties a game's folder to its records and to the version, staging and download folders inside it.
 * Records are read and written whole as JSON; the manifest text they hold is parsed on request and
 * must agree with the recorded version. Reading keeps a missing record apart from a broken one,
 * and removing what is already gone counts as success, so a cleanup can be repeated.
 */
#include "quarvel/core/library.hpp"

#include "quarvel/core/files.hpp"
#include "quarvel/core/paths.hpp"

namespace quarvel::core {

namespace {

// The longest work-file name the engine uses: a digest and ".part".
const std::string longest_work_file = std::string(64, '0') + ".part";

// The record's manifest, which must be of the record's version: that version, not the signed
// one, forms the paths of the version's folders.
Result<proto::manifest::Manifest> manifest_of(const std::filesystem::path& file,
                                              const std::string& version,
                                              const proto::manifest::SignedManifest& build) {
  // A manifest that does not parse skips the check and is returned as its error. A record of
  // version 1.2 holding a manifest of version 1.3 gives a bad_file error.
  auto manifest = library::parse_manifest(build.manifest);
  if (manifest && manifest->version != version)
    return std::unexpected(CoreError::bad_file(
        file, "the version " + proto::json::quoted(version) +
                  " is not the version of its manifest, " + proto::json::quoted(manifest->version)));
  return manifest;
}

}  // namespace

// The file name only labels the error; nothing is read from disk here.
Result<proto::manifest::Manifest> GameState::manifest() const {
  return manifest_of("state.json", version, build);
}

Result<proto::manifest::Manifest> Staged::manifest() const {
  return manifest_of("staging.json", version, build);
}

GameDir GameDir::make(const std::filesystem::path& library, std::string_view game) {
  return GameDir{library / paths::game_name(game)};
}

Result<std::optional<GameState>> GameDir::state() const {
  return files::read_json<GameState>(state_file());
}

Result<std::optional<Staged>> GameDir::staged() const {
  return files::read_json<Staged>(staged_file());
}

Result<void> GameDir::save_state(const GameState& state) const {
  return files::write_json(state_file(), state);
}

Result<void> GameDir::save_staged(const Staged& staged) const {
  return files::write_json(staged_file(), staged);
}

Result<void> GameDir::clear_staging() const {
  // The record goes first: if a later step fails, no staging.json is left that describes folders
  // already half removed.
  if (auto r = library::remove_if_there(staged_file()); !r) return r;
  if (auto r = library::remove_dir_if_there(dir / "staging"); !r) return r;
  return library::remove_dir_if_there(dir / "downloads");
}

// Tests the paths a version will have once installed, before they exist. Lengths are counted in
// the path's native characters, and a path of exactly max passes.
Result<void> GameDir::check_path_lengths(const proto::manifest::Manifest& manifest,
                                         std::size_t max) const {
  auto base = version(manifest.version);
  for (const auto& file : manifest.files) {
    auto path = base / file.path;
    if (path.native().size() > max) return std::unexpected(CoreError::path_too_long(path, max));
  }
  // One test stands for all downloads: the digest's 64 characters and ".part" make 69, the longest
  // name used there.
  auto work = dir / "downloads" / longest_work_file;
  if (work.native().size() > max) return std::unexpected(CoreError::path_too_long(work, max));
  return {};
}

// Staging and installed versions share the version_folder mapping, so a version has the same
// folder name in both places.
std::filesystem::path GameDir::staging(std::string_view version) const {
  return dir / "staging" / files::version_folder(version);
}

std::filesystem::path GameDir::version(std::string_view version) const {
  return dir / "versions" / files::version_folder(version);
}

namespace library {

Result<proto::manifest::Manifest> parse_manifest(std::string_view text) {
  auto manifest = proto::manifest::Manifest::parse(text);
  if (!manifest) return std::unexpected(CoreError::bad_file("state.json", manifest.error().text()));
  return *std::move(manifest);
}

// Only a failure other than "not found" is reported; the caller need not test first whether the
// file exists.
Result<void> remove_if_there(const std::filesystem::path& path) {
  auto removed = files::system().remove_file(path);
  if (!removed && !removed.error().is_not_found())
    return std::unexpected(CoreError::io(removed.error()));
  return {};
}

Result<void> remove_dir_if_there(const std::filesystem::path& path) {
  auto removed = files::system().remove_folder(path);
  if (!removed && !removed.error().is_not_found())
    return std::unexpected(CoreError::io(removed.error()));
  return {};
}

}  // namespace library

}  // namespace quarvel::core
