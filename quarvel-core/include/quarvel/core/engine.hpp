// The install engine's work on a game folder: reusing installed files, switching to a staged
// version, verifying and repairing installed files, and removing a game.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/core/error.hpp"
#include "quarvel/core/library.hpp"
#include "quarvel/core/runtime.hpp"
#include "quarvel/proto/api.hpp"
#include "quarvel/proto/manifest.hpp"

namespace quarvel::core {
struct Config;
namespace client {
class Api;
}
}  // namespace quarvel::core

namespace quarvel::core::engine {

using proto::manifest::FileEntry;

// Bytes done and bytes total of a download. Calls are serialised; the callee must neither
// wait nor call back into the download.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The download of a file set (Engine::download): fetch every distinct content of `files` once,
// place each at `destination`/its path with its mode, keep part and decode files in `work_dir`,
// honour `cancel` and report through `on_progress`, (0, total) first. The entries have passed
// the manifest's validation and outlive the call.
using DownloadFiles = std::function<Result<void>(
    std::span<const FileEntry* const> files, const std::filesystem::path& destination,
    const std::filesystem::path& work_dir, const runtime::CancelToken& cancel,
    const Progress& on_progress)>;

// Reuses an installed file for a staging: clones `source` (copy-on-write where the file system
// can, else an ordinary copy) to work_dir/{sha256}.copy, hashes the copy and, only when it
// matches the entry, gives it its mode and renames it to `destination`. True: in place. False:
// not reused (the copy or its hash failed, or the digest differs); the file is to be downloaded.
// An error stops the staging. The file work runs on the blocking pool.
Result<bool> copy_checked(const std::filesystem::path& source,
                          const std::filesystem::path& destination,
                          const std::filesystem::path& work_dir, const FileEntry& entry);

// One installed file to reuse and the place of its copy.
struct ReuseCopy {
  std::filesystem::path source;
  std::filesystem::path destination;
  const FileEntry* entry;  // outlives the call
};

// copy_checked for a group, with the syncs of its copies waited for together: the copies are
// made and hashed one after another on the blocking pool, then synced a few at once there, then
// renamed into place in the group's order, so a copy is renamed only after its own sync
// returned. The digests of the group differ (they name the copies). One outcome a copy, in
// order; the first error stops the group and leaves the copies not yet renamed in `work_dir`.
// Called from a task, never from the blocking pool.
Result<std::vector<bool>> copy_checked_group(std::span<const ReuseCopy> group,
                                             const std::filesystem::path& work_dir);

// Makes a completely staged version the installed one: one rename of its folder into
// versions/, state.json rewritten with the play time carried over and `now` as install time,
// the staging area cleared and every other version removed. An apply that stopped after its
// rename is finished. The applied version, or none when nothing complete is staged.
// Synchronous; the caller holds the apply lock and the game is not running.
Result<std::optional<std::string>> apply(const GameDir& game, std::int64_t now);

// Hashes every file of the installed version one after another on the blocking pool, then
// downloads the damaged and missing ones into place through game/repair with `download`
// (always called, with an empty list when nothing is damaged) and removes that folder.
// The number of damaged files found. Engine::verify is this with the engine's own download.
Result<std::size_t> verify(const GameDir& game, const DownloadFiles& download,
                           const runtime::CancelToken& cancel, const Progress& on_progress);

// Removes the whole game folder; one that is not there is success. The folder is first
// renamed in its library folder, so that it is gone from its place at once or not at all; a
// tree whose removal failed or was cut short is left for remove_leftovers.
Result<void> uninstall(const GameDir& game);

// Removes what uninstalls left half removed in the library folder; failures are dropped.
void remove_leftovers(const std::filesystem::path& library);

// ---- The engine record: downloading a file set, checking a manifest, staging a build ----

// Free bytes for this user on the file system that holds the path; safe from any thread.
using FreeSpace =
    std::function<std::expected<std::uint64_t, IoError>(const std::filesystem::path& path)>;

// files::free_space through the storage module's file system.
std::expected<std::uint64_t, IoError> statfs_free_space(const std::filesystem::path& path);

// Transfers of one download call that run at once.
inline constexpr std::size_t max_transfers = 3;

// A build whose signed manifest passed the engine's test.
struct Verified {
  proto::manifest::SignedManifest signed_manifest;  // exactly as the service delivered it
  proto::manifest::Manifest manifest;               // parsed from its text
  bool operator==(const Verified&) const = default;
};

// Built once by the launcher and never changed afterwards.
struct Engine {
  std::vector<std::string> publish_keys;
  std::chrono::milliseconds retry_delay{2000};  // first wait before retrying a blob download
  std::uint32_t retry_limit = 3;                // retries after the first attempt
  std::shared_ptr<client::Api> service_client;
  FreeSpace free_space = statfs_free_space;
  std::size_t max_path = 4095;  // longest installed-file or work-file path, in bytes
  // Bounds of a group of reused copies synced together: its open copies and the bytes that
  // wait to be written.
  struct ReuseGroup {
    std::size_t files = 64;
    std::uint64_t bytes = std::uint64_t{256} << 20;
  } reuse_group;
  proto::manifest::Platform build_platform = proto::manifest::Platform::LinuxX86_64;

  // From the launcher's configuration: its keys, retry settings, free-space probe (statfs
  // when it has none) and platform (Linux when it names none).
  static Engine make(const Config& config, std::shared_ptr<client::Api> service_client);

  // Fetches every distinct content of `files` once, at most max_transfers at a time in
  // ascending digest order, into each of its paths under `destination`, with the part files
  // in `work_dir`. Reports (done, total) through one callback, starting with (0, total). The
  // first failure stops the other transfers and is returned; a cancellation is returned only
  // when nothing else failed. The entries must have passed the manifest's validation.
  Result<void> download(std::span<const FileEntry* const> files,
                        const std::filesystem::path& destination,
                        const std::filesystem::path& work_dir, const runtime::CancelToken& cancel,
                        const Progress& on_progress) const;

  // The signed manifest of a catalogue build, accepted only when a publishing key signed it
  // and its game, platform and version are the ones asked for; otherwise
  // CoreError::Unverified with the requested game and the catalogue's version. `cancel`
  // ends the request (sign-in and body included) with CoreError::Cancelled.
  Result<Verified> fetch_verified(std::string_view game, const proto::api::Build& build,
                                  const runtime::CancelToken* cancel = nullptr) const;

  // Fills the game folder's staging area with the build: resumes an unfinished staging of
  // the same build, reuses unchanged installed files (in groups within reuse_group, a group
  // ending before a digest it already holds) and downloads the rest, and syncs the staging
  // folders before the record says complete. A complete staging of the same build returns at
  // once without a progress report; staged files without a record are removed first.
  Result<void> stage(const GameDir& game, const Verified& build, const runtime::CancelToken& cancel,
                     const Progress& on_progress) const;

  // engine::verify with this engine's download.
  Result<std::size_t> verify(const GameDir& game, const runtime::CancelToken& cancel,
                             const Progress& on_progress) const;
};

}  // namespace quarvel::core::engine

namespace quarvel::core {
using engine::Engine;
using engine::Verified;
}  // namespace quarvel::core
