#include "quarvel/core/engine.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "quarvel/core/client.hpp"
#include "quarvel/core/download.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/launcher.hpp"
#include "quarvel/core/paths.hpp"
#include "quarvel/proto/b64.hpp"
#include "quarvel/proto/hash.hpp"
#include "quarvel/proto/panic.hpp"
#include "quarvel/proto/random.hpp"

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

// `copy` (a new file in place of whatever was there) with the content of `source`, its writing
// to disk begun; the open copy is the caller's to sync.
std::expected<files::Fd, IoError> clone_or_copy(const std::filesystem::path& source,
                                                const std::filesystem::path& copy) {
  auto in = files::open_regular(source);
  if (!in) return std::unexpected(in.error());
  const files::Fd from(*in);
  auto out = files::create_new(copy, 0666);
  if (!out) return std::unexpected(out.error());
  files::Fd to(*out);
  if (auto copied = fill(from.get(), to.get()); !copied) return std::unexpected(copied.error());
  // Only a hint: the disk writes while the next copies are made, so the group's syncs wait less.
  (void)::sync_file_range(to.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return to;
}

// The copy of `file` when its content is the entry's; none otherwise.
std::optional<files::Fd> checked_copy(const ReuseCopy& file, const std::filesystem::path& copy) {
  auto out = clone_or_copy(file.source, copy);
  if (!out) return std::nullopt;
  auto digest = download::hash_file(copy);
  if (!digest || *digest != file.entry->sha256) return std::nullopt;
  return std::move(*out);
}

// The copies of a group, each open when its content is the entry's; none otherwise.
using Copies = std::vector<std::optional<files::Fd>>;

std::filesystem::path copy_path(const std::filesystem::path& work_dir, const FileEntry& entry) {
  return work_dir / (entry.sha256 + ".copy");
}

// The group's copies, made and hashed one after another; a copy that is no use is removed.
Result<Copies> make_copies(std::span<const ReuseCopy> group,
                           const std::filesystem::path& work_dir) {
  if (auto made = files::system().create_folders(work_dir); !made) return io(made.error());
  Copies copies;
  copies.reserve(group.size());
  for (const auto& file : group) {
    const auto copy = copy_path(work_dir, *file.entry);
    copies.push_back(checked_copy(file, copy));
    if (copies.back()) continue;
    if (auto removed = library::remove_if_there(copy); !removed)
      return std::unexpected(removed.error());
  }
  return copies;
}

// Syncs of one group that run at once: the disk flushes its cache once for the syncs that
// wait together, where one after another each waits for a flush of its own.
constexpr std::size_t syncs_at_once = 4;

// Whether each open copy was synced, the syncs a few at a time on the blocking pool.
Result<std::vector<bool>> sync_copies(const Copies& copies) {
  // One element a task: unlike vector<bool>, neighbours can be written at once.
  std::vector<char> synced(copies.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i = next++; i < copies.size(); i = next++) {
      if (copies[i]) synced[i] = files::system().sync(copies[i]->get()).has_value();
    }
  };
  std::vector<runtime::Task<void>> workers;
  for (std::size_t i = 0; i < std::min(syncs_at_once, copies.size()); ++i)
    workers.push_back(runtime::spawn_blocking(worker));
  std::optional<runtime::Panicked> failed;
  for (auto& task : workers) {
    if (auto ended = task.join(); !ended) failed = std::move(ended.error());
  }
  if (failed) return task_failed(*failed);
  return std::vector<bool>(synced.begin(), synced.end());
}

// In the group's order: a synced copy is renamed into place, any other one removed.
Result<std::vector<bool>> place_copies(std::span<const ReuseCopy> group,
                                       const std::filesystem::path& work_dir, Copies& copies,
                                       const std::vector<bool>& synced) {
  std::vector<bool> placed(group.size(), false);
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (!copies[i]) continue;
    copies[i].reset();
    const FileEntry& entry = *group[i].entry;
    const auto copy = copy_path(work_dir, entry);
    if (!synced[i]) {
      if (auto removed = library::remove_if_there(copy); !removed)
        return std::unexpected(removed.error());
      continue;
    }
    if (auto moved = download::place(copy, group[i].destination, entry.exec); !moved)
      return std::unexpected(moved.error());
    placed[i] = true;
  }
  return placed;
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
  const ReuseCopy file{source, destination, &entry};
  auto placed = copy_checked_group({&file, 1}, work_dir);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return placed->front();
}

Result<std::vector<bool>> copy_checked_group(std::span<const ReuseCopy> group,
                                             const std::filesystem::path& work_dir) {
  std::set<std::string_view> digests;
  for (const auto& file : group) {
    // The digest names the copy: one that is no digest could point outside the folder, and
    // two copies of one digest would be one file.
    proto::ensure(proto::hash::is_sha256_hex(file.entry->sha256), "a reused file without a digest");
    proto::ensure(digests.insert(file.entry->sha256).second, "a digest twice in a reuse group");
  }
  // Each step is joined before the next, so the tasks may borrow the group and its copies.
  auto made = runtime::spawn_blocking([&] { return make_copies(group, work_dir); }).join();
  if (!made) return task_failed(made.error());
  if (!*made) return std::unexpected(std::move(made->error()));
  Copies copies = std::move(**made);
  // Synced before they are renamed into place: a resumed staging does not hash a staged file
  // again, so it must not come back empty after a power cut.
  auto synced = sync_copies(copies);
  if (!synced) return std::unexpected(std::move(synced.error()));
  auto placed = runtime::spawn_blocking([&] {
                  return place_copies(group, work_dir, copies, *synced);
                }).join();
  if (!placed) return task_failed(placed.error());
  return *std::move(placed);
}

Result<std::optional<std::string>> apply(const GameDir& game, std::int64_t now) {
  auto staged = game.staged();
  if (!staged) return std::unexpected(staged.error());
  if (!*staged || !(*staged)->complete) return std::nullopt;
  const Staged& record = **staged;
  auto manifest = record.manifest();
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

namespace {

// Folders being removed; a game folder's name never starts with a dot.
constexpr std::string_view leftover_prefix = ".quarvel-removing.";
constexpr std::size_t leftover_random_bytes = 6;

// The name uninstall gives a game folder on its way out, nothing else: the library may be a
// folder of the user's, whose own entries of that prefix stay.
bool is_leftover_name(std::string_view name) {
  if (!name.starts_with(leftover_prefix)) return false;
  name.remove_prefix(leftover_prefix.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto game_folder = name.substr(0, dot);
  std::string_view id = game_folder;
  if (id.ends_with('_')) id.remove_suffix(1);
  if (!proto::manifest::is_game_id(id) || paths::game_name(id) != game_folder) return false;
  // The strict decoding takes the alphabet uninstall's encoding uses and no other.
  const auto random = proto::b64::decode(name.substr(dot + 1));
  return random && random->size() == leftover_random_bytes;
}

// A folder seen as it is: a link of that name is the user's, wherever it leads.
bool is_leftover(const std::filesystem::directory_entry& entry) {
  std::error_code failed;
  return is_leftover_name(entry.path().filename().native()) &&
         entry.symlink_status(failed).type() == std::filesystem::file_type::directory;
}

}  // namespace

Result<void> uninstall(const GameDir& game) {
  struct stat st {};
  if (::lstat(game.dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return io(IoError::last_os_error());
  }
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return io(IoError::from_errno(ENOTDIR));
  // Out of its place in one step, so that a process ended during the removal leaves no half
  // game behind; the open clears what is left.
  const auto leftover =
      game.dir.parent_path() / (std::string(leftover_prefix) + game.dir.filename().native() + "." +
                                proto::b64::encode(proto::random::bytes<leftover_random_bytes>()));
  if (auto moved = files::system().rename(game.dir, leftover); !moved) {
    if (moved.error().is_not_found()) return {};
    return io(moved.error());
  }
  return library::remove_dir_if_there(leftover);
}

void remove_leftovers(const std::filesystem::path& library) {
  std::error_code failed;
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(library, failed), end; !failed && it != end;
       it.increment(failed)) {
    if (is_leftover(*it)) found.push_back(it->path());
  }
  for (const auto& leftover : found) (void)library::remove_dir_if_there(leftover);
}

// ---- The engine record: downloading a file set, checking a manifest, staging a build ----

namespace {

using proto::manifest::Manifest;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The first real failure of a download call; a cancellation gives way to any other.
class FirstError {
 public:
  void offer(CoreError error) {
    auto slot = slot_.lock();
    if (!*slot || (*slot)->is<CoreError::Cancelled>()) *slot = std::move(error);
  }
  Result<void> result() {
    auto slot = slot_.lock();
    if (*slot) return std::unexpected(std::move(**slot));
    return {};
  }

 private:
  runtime::Guarded<std::optional<CoreError>> slot_;
};

// Combines the jobs' reports into one (done, total) report.
class CombinedProgress {
 public:
  CombinedProgress(std::size_t jobs, std::uint64_t total, const Progress& report)
      : table_(Table{std::vector<std::uint64_t>(jobs, 0), 0}), total_(total), report_(report) {}

  // The callback is called under the lock, so its calls never overlap.
  void job_done(std::size_t job, std::uint64_t bytes) {
    auto table = table_.lock();
    table->sum = table->sum - table->last[job] + bytes;
    table->last[job] = bytes;
    report_(table->sum, total_);
  }

 private:
  struct Table {
    std::vector<std::uint64_t> last;  // the last report of each job; kept after it ended
    std::uint64_t sum = 0;
  };
  runtime::Guarded<Table> table_;
  std::uint64_t total_;
  const Progress& report_;
};

// The reuse list's files not yet staged, copied group by group; those not reused join
// `to_fetch` in the list's order.
Result<void> reuse_installed(std::span<const proto::manifest::Diff::Reuse> reuse,
                             const std::filesystem::path& from,
                             const std::filesystem::path& staging,
                             const std::filesystem::path& work_dir,
                             const Engine::ReuseGroup& bounds,
                             std::vector<const FileEntry*>& to_fetch) {
  std::vector<ReuseCopy> group;
  std::set<std::string_view> digests;
  std::uint64_t bytes = 0;
  const auto finish_group = [&]() -> Result<void> {
    auto placed = copy_checked_group(group, work_dir);
    if (!placed) return std::unexpected(std::move(placed.error()));
    for (std::size_t i = 0; i < group.size(); ++i)
      if (!(*placed)[i]) to_fetch.push_back(group[i].entry);
    group.clear();
    digests.clear();
    bytes = 0;
    return {};
  };
  for (const auto& pair : reuse) {
    const auto target = staging / pair.entry->path;
    if (has_metadata(target)) continue;
    const FileEntry& entry = *pair.entry;
    // The copies of a group are named by digest, so a repeated digest waits for the next one.
    const bool full = group.size() >= bounds.files ||
                      saturating_add(bytes, entry.size) > bounds.bytes ||
                      digests.contains(entry.sha256);
    if (!group.empty() && full) {
      if (auto finished = finish_group(); !finished) return finished;
    }
    group.push_back({from / *pair.from, target, &entry});
    digests.insert(entry.sha256);
    bytes = saturating_add(bytes, entry.size);
  }
  if (group.empty()) return {};
  return finish_group();
}

// Syncs every folder that holds a staged file, up to the one that holds the staging folder: a
// staging marked complete is trusted by name, so its renames must outlast a power cut.
Result<void> sync_folders(const std::filesystem::path& staging, std::span<const FileEntry> files) {
  std::set<std::filesystem::path> folders{staging.parent_path(), staging};
  for (const auto& file : files) {
    for (auto folder = (staging / file.path).parent_path();
         folder != staging && folders.insert(folder).second;) {
      folder = folder.parent_path();
    }
  }
  for (const auto& folder : folders) {
    if (auto synced = files::sync_folder(folder); !synced) return synced;
  }
  return {};
}

}  // namespace

std::expected<std::uint64_t, IoError> statfs_free_space(const std::filesystem::path& path) {
  auto free = files::free_space(path);
  if (free) return *free;
  // The storage probe fails only with the system's own error.
  const auto* failure = free.error().get<CoreError::Io>();
  proto::ensure(failure != nullptr, "free_space failed without an I/O error");
  return std::unexpected(failure->error);
}

Engine Engine::make(const Config& config, std::shared_ptr<client::Api> service_client) {
  Engine engine;
  engine.publish_keys = config.publish_keys;
  engine.retry_delay = config.retry_delay;
  engine.retry_limit = config.retry_limit;
  engine.service_client = std::move(service_client);
  if (config.free_space) engine.free_space = config.free_space;
  engine.build_platform = config.build_platform.value_or(proto::manifest::Platform::LinuxX86_64);
  return engine;
}

Result<void> Engine::download(std::span<const FileEntry* const> files,
                              const std::filesystem::path& destination,
                              const std::filesystem::path& work_dir,
                              const runtime::CancelToken& cancel,
                              const Progress& on_progress) const {
  // One job per content, in ascending digest order.
  std::map<std::string, download::Job, std::less<>> by_digest;
  for (const FileEntry* entry : files) {
    auto [at, fresh] = by_digest.try_emplace(entry->sha256);
    if (fresh) {
      at->second.sha256 = entry->sha256;
      at->second.size = entry->size;
    }
    at->second.targets.push_back({destination / entry->path, entry->exec});
  }
  std::vector<download::Job> jobs;
  jobs.reserve(by_digest.size());
  std::uint64_t total = 0;
  for (auto& [digest, job] : by_digest) {
    total = saturating_add(total, job.size);
    jobs.push_back(std::move(job));
  }

  on_progress(0, total);
  if (jobs.empty()) return {};

  const runtime::CancelToken child = cancel.child();
  const download::Downloader downloader{work_dir, retry_delay, retry_limit, service_client.get(),
                                        child};
  CombinedProgress progress(jobs.size(), total, on_progress);
  FirstError first_error;

  // Transfers block their thread, so each of the running jobs gets a task of its own; a
  // task takes the next job in order as soon as its last one ended.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    try {
      for (std::size_t i = next++; i < jobs.size(); i = next++) {
        auto ran =
            downloader.run(jobs[i], [&](std::uint64_t bytes) { progress.job_done(i, bytes); });
        if (!ran) {
          child.cancel();
          first_error.offer(std::move(ran.error()));
        }
      }
    } catch (...) {
      // A job that broke an invariant stops the others at once, as a failure does.
      child.cancel();
      throw;
    }
  };
  std::vector<runtime::Task<void>> workers;
  for (std::size_t i = 0; i < std::min(max_transfers, jobs.size()); ++i) {
    workers.push_back(runtime::spawn(worker));
  }
  std::optional<runtime::Panicked> panicked;
  for (auto& task : workers) {
    if (auto ended = task.join(); !ended) {
      child.cancel();
      panicked = std::move(ended.error());
    }
  }
  // A broken invariant in one job ends the whole download's task too.
  if (panicked) throw proto::Panic(panicked->message);
  return first_error.result();
}

Result<Verified> Engine::fetch_verified(std::string_view game, const proto::api::Build& build,
                                        const runtime::CancelToken* cancel) const {
  auto delivered = service_client->manifest(build.manifest_url, cancel);
  if (!delivered) return std::unexpected(std::move(delivered.error()));
  const auto refused = [&] {
    return std::unexpected(CoreError::unverified(std::string(game), build.version));
  };
  // The signature first: reading and validating an unsigned text is work for nobody.
  if (!proto::manifest::verify_signature(publish_keys, delivered->manifest, delivered->signature)) {
    return refused();
  }
  auto parsed = Manifest::parse(delivered->manifest);
  if (!parsed) return refused();
  if (parsed->game != game || parsed->platform != build_platform ||
      parsed->version != build.version) {
    return refused();
  }
  return Verified{*std::move(delivered), *std::move(parsed)};
}

Result<void> Engine::stage(const GameDir& game, const Verified& build,
                           const runtime::CancelToken& cancel, const Progress& on_progress) const {
  const Manifest& manifest = build.manifest;
  if (auto fits = game.check_path_lengths(manifest, max_path); !fits) return fits;

  auto earlier = game.staged();
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (*earlier && (*earlier)->build == build.signed_manifest) {
    if ((*earlier)->complete) return {};
  } else if (*earlier) {
    if (auto cleared = game.clear_staging(); !cleared) return cleared;
  } else {
    // Staged files without their record (a clearing stopped after removing it) may be of
    // another build. The part files stay: they are named by digest and proven when decoded.
    const auto staged_versions = game.staging(manifest.version).parent_path();
    if (auto removed = library::remove_dir_if_there(staged_versions); !removed) return removed;
  }

  const auto staging = game.staging(manifest.version);
  if (auto made = files::system().create_folders(staging); !made) return io(made.error());
  Staged record{manifest.version, build.signed_manifest, false};
  if (auto saved = game.save_staged(record); !saved) return saved;

  // Files already in the staging folder were proven when they were put there.
  std::uint64_t needed = 0;
  for (const auto& file : manifest.files) {
    if (!has_metadata(staging / file.path)) needed = saturating_add(needed, file.size);
  }
  const std::uint64_t required = saturating_add(needed, needed / 10);
  auto free = free_space(game.dir);
  if (!free) return io(free.error());
  if (required > *free) return std::unexpected(CoreError::disk_full(required, *free));

  auto installed = game.state();
  if (!installed) return std::unexpected(std::move(installed.error()));
  std::optional<Manifest> installed_manifest;
  if (*installed) {
    auto parsed = (*installed)->manifest();
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    installed_manifest = *std::move(parsed);
  }

  const auto diff =
      proto::manifest::diff(installed_manifest ? &*installed_manifest : nullptr, manifest);
  std::vector<const FileEntry*> to_fetch;
  for (const FileEntry* entry : diff.fetch) {
    if (!has_metadata(staging / entry->path)) to_fetch.push_back(entry);
  }
  const auto work_dir = game.dir / "downloads";
  if (*installed) {
    const auto from = game.version((*installed)->version);
    if (auto reused = reuse_installed(diff.reuse, from, staging, work_dir, reuse_group, to_fetch);
        !reused) {
      return reused;
    }
  }

  if (auto fetched = download(to_fetch, staging, work_dir, cancel, on_progress); !fetched) {
    return fetched;
  }
  if (auto synced = sync_folders(staging, manifest.files); !synced) return synced;
  record.complete = true;
  if (auto saved = game.save_staged(record); !saved) return saved;
  return library::remove_dir_if_there(work_dir);
}

Result<std::size_t> Engine::verify(const GameDir& game, const runtime::CancelToken& cancel,
                                   const Progress& on_progress) const {
  const DownloadFiles own = [this](std::span<const FileEntry* const> files,
                                   const std::filesystem::path& destination,
                                   const std::filesystem::path& work_dir,
                                   const runtime::CancelToken& token, const Progress& report) {
    return download(files, destination, work_dir, token, report);
  };
  return engine::verify(game, own, cancel, on_progress);
}

}  // namespace quarvel::core::engine
