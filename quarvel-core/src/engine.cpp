#include "quarvel/core/engine.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "quarvel/core/download.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/paths.hpp"
#include "quarvel/proto/hash.hpp"
#include "quarvel/proto/panic.hpp"

namespace quarvel::core::engine {

namespace {

std::unexpected<CoreError> io(IoError error) {
  return std::unexpected(CoreError::io(std::move(error)));
}

// The error of a task on the blocking pool that did not run to its end.
std::unexpected<CoreError> task_failed(const runtime::Panicked& failure) {
  return io(IoError::custom(IoError::Kind::Other, failure.message));
}

std::expected<void, IoError> fill(int in, int out) {
  // A clone shares the source's blocks: no bytes move.
  if (::ioctl(out, FICLONE, in) == 0) return {};
  for (;;) {
    ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) return {};
  }
}

// `copy` (created or truncated) with the content of `source`, synced: a staged file must not
// come back empty after a power cut, since a resumed staging does not hash it again.
std::expected<void, IoError> clone_or_copy(const std::filesystem::path& source,
                                           const std::filesystem::path& copy) {
  auto& fs = files::system();
  auto in = fs.open(source, O_RDONLY | O_CLOEXEC, 0);
  if (!in) return std::unexpected(in.error());
  auto out = fs.open(copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!out) {
    fs.close(*in);
    return std::unexpected(out.error());
  }
  auto copied = fill(*in, *out);
  if (copied) copied = fs.sync(*out);
  fs.close(*out);
  fs.close(*in);
  return copied;
}

Result<bool> reuse(const std::filesystem::path& source, const std::filesystem::path& destination,
                   const std::filesystem::path& work_dir, const FileEntry& entry) {
  if (auto made = files::system().create_folders(work_dir); !made) return io(made.error());
  const auto copy = work_dir / (entry.sha256 + ".copy");
  bool same = false;
  if (clone_or_copy(source, copy)) {
    auto digest = download::hash_file(copy);
    same = digest && *digest == entry.sha256;
  }
  if (same) {
    if (auto placed = download::place(copy, destination, entry.exec); !placed)
      return std::unexpected(placed.error());
    return true;
  }
  if (auto removed = library::remove_if_there(copy); !removed)
    return std::unexpected(removed.error());
  return false;
}

bool has_metadata(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Every entry of the target's folder but the target, as far as they can be listed and removed.
void remove_others(const std::filesystem::path& target) {
  std::vector<std::filesystem::path> others;
  std::error_code error;
  for (std::filesystem::directory_iterator it(target.parent_path(), error), end;
       !error && it != end; it.increment(error)) {
    if (it->path() != target) others.push_back(it->path());
  }
  for (const auto& other : others) (void)library::remove_dir_if_there(other);
}

// Positions of the files whose content is missing, unreadable or other than the manifest says.
std::vector<std::size_t> damaged_files(const std::vector<FileEntry>& files,
                                       const std::filesystem::path& folder) {
  std::vector<std::size_t> damaged;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto digest = download::hash_file(folder / files[i].path);
    if (!digest || *digest != files[i].sha256) damaged.push_back(i);
  }
  return damaged;
}

}  // namespace

Result<bool> copy_checked(const std::filesystem::path& source,
                          const std::filesystem::path& destination,
                          const std::filesystem::path& work_dir, const FileEntry& entry) {
  // The digest names the copy: one that is no digest could point outside the folder.
  proto::ensure(proto::hash::is_sha256_hex(entry.sha256), "a reused file without a digest");
  auto outcome = runtime::spawn_blocking([source, destination, work_dir, entry] {
                   return reuse(source, destination, work_dir, entry);
                 }).join();
  if (!outcome) return task_failed(outcome.error());
  return *outcome;
}

Result<std::optional<std::string>> apply(const GameDir& game, std::int64_t now) {
  auto staged = game.staged();
  if (!staged) return std::unexpected(staged.error());
  if (!*staged || !(*staged)->complete) return std::nullopt;
  const Staged& record = **staged;
  auto manifest = library::parse_manifest(record.build.manifest);
  if (!manifest) return std::unexpected(manifest.error());

  const auto staging = game.staging(record.version);
  const auto target = game.version(record.version);
  if (has_metadata(staging)) {
    if (auto removed = library::remove_dir_if_there(target); !removed)
      return std::unexpected(removed.error());
    if (auto made = files::system().create_folders(target.parent_path()); !made)
      return io(made.error());
    // The switch: until here the old version stays installed.
    if (auto moved = files::system().rename(staging, target); !moved) return io(moved.error());
  } else if (!has_metadata(target)) {
    if (auto cleared = game.clear_staging(); !cleared) return std::unexpected(cleared.error());
    return std::nullopt;
  }
  // Without the staging folder but with the target, an earlier apply stopped after its rename.

  auto previous = game.state();
  if (!previous) return std::unexpected(previous.error());
  GameState next{.game = manifest->game,
                 .version = record.version,
                 .build = record.build,
                 .installed_at = now,
                 .playtime = 0,
                 .last_played = std::nullopt,
                 .running = std::nullopt};
  if (*previous) {
    next.playtime = (*previous)->playtime;
    next.last_played = (*previous)->last_played;
  }
  if (auto saved = game.save_state(next); !saved) return std::unexpected(saved.error());

  // Leftovers stay until a later apply or clear.
  (void)game.clear_staging();
  remove_others(target);
  return record.version;
}

Result<std::size_t> verify(const GameDir& game, const DownloadFiles& download,
                           const runtime::CancelToken& cancel, const Progress& on_progress) {
  auto state = game.state();
  if (!state) return std::unexpected(state.error());
  if (!*state) return std::unexpected(CoreError::not_installed(paths::to_text(game.dir)));
  auto manifest = (*state)->manifest();
  if (!manifest) return std::unexpected(manifest.error());
  const auto folder = game.version((*state)->version);

  auto scan = runtime::spawn_blocking([files = manifest->files, folder] {
                return damaged_files(files, folder);
              }).join();
  if (!scan) return task_failed(scan.error());

  std::vector<const FileEntry*> damaged;
  damaged.reserve(scan->size());
  for (std::size_t i : *scan) damaged.push_back(&manifest->files[i]);
  const auto work = game.dir / "repair";
  if (auto fetched = download(damaged, folder, work, cancel, on_progress); !fetched)
    return std::unexpected(fetched.error());
  if (auto removed = library::remove_dir_if_there(work); !removed)
    return std::unexpected(removed.error());
  return damaged.size();
}

Result<void> uninstall(const GameDir& game) { return library::remove_dir_if_there(game.dir); }

}  // namespace quarvel::core::engine
