// The install engine's work on a game folder: reusing installed files, switching to a staged
// version, verifying and repairing installed files, and removing a game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "quarvel/core/error.hpp"
#include "quarvel/core/library.hpp"
#include "quarvel/core/runtime.hpp"
#include "quarvel/proto/manifest.hpp"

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
// An error stops the staging. Runs as one task on the blocking pool.
Result<bool> copy_checked(const std::filesystem::path& source,
                          const std::filesystem::path& destination,
                          const std::filesystem::path& work_dir, const FileEntry& entry);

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

// Removes the whole game folder; one that is not there is success.
Result<void> uninstall(const GameDir& game);

}  // namespace quarvel::core::engine
