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
#include <system_error>
#include <utility>
#include <vector>

#include "quarvel/core/client.hpp"
#include "quarvel/core/download.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/launcher.hpp"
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

// `copy` (a new file in place of whatever was there) with the content of `source`, its writing
// to disk begun; the open copy is the caller's to sync and close.
std::expected<int, IoError> clone_or_copy(const std::filesystem::path& source,
                                          const std::filesystem::path& copy) {
  auto& fs = files::system();
  auto in = files::open_regular(source);
  if (!in) return std::unexpected(in.error());
  auto out = files::create_new(copy, 0666);
  if (!out) {
    fs.close(*in);
    return std::unexpected(out.error());
  }
  auto copied = fill(*in, *out);
  fs.close(*in);
  if (!copied) {
    fs.close(*out);
    return std::unexpected(copied.error());
  }
  // Only a hint: the disk writes while the copy is hashed, so the sync after it waits less.
  (void)::sync_file_range(*out, 0, 0, SYNC_FILE_RANGE_WRITE);
  return *out;
}

Result<bool> reuse(const std::filesystem::path& source, const std::filesystem::path& destination,
                   const std::filesystem::path& work_dir, const FileEntry& entry) {
  if (auto made = files::system().create_folders(work_dir); !made) return io(made.error());
  const auto copy = work_dir / (entry.sha256 + ".copy");
  bool same = false;
  if (auto out = clone_or_copy(source, copy)) {
    auto digest = download::hash_file(copy);
    // Synced before it is renamed into place: a resumed staging does not hash a staged file
    // again, so it must not come back empty after a power cut.
    same = digest && *digest == entry.sha256 && files::system().sync(*out);
    files::system().close(*out);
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

Result<void> uninstall(const GameDir& game) { return library::remove_dir_if_there(game.dir); }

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
    for (const auto& reuse : diff.reuse) {
      const auto target = staging / reuse.entry->path;
      if (has_metadata(target)) continue;
      auto copied = copy_checked(from / *reuse.from, target, work_dir, *reuse.entry);
      if (!copied) return std::unexpected(std::move(copied.error()));
      if (!*copied) to_fetch.push_back(reuse.entry);
    }
  }

  if (auto fetched = download(to_fetch, staging, work_dir, cancel, on_progress); !fetched) {
    return fetched;
  }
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
