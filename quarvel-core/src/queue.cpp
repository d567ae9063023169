// The install queue and its one worker, one game's download, and verifying and uninstalling
// a game: everything that works on a game's files under its lock.
#include <algorithm>
#include <limits>

#include "quarvel/core/files.hpp"
#include "quarvel/core/launcher.hpp"
#include "quarvel/proto/time.hpp"

namespace quarvel::core {

namespace {

bool queued(const State& state, std::string_view game) {
  return std::find(state.queue_ids.begin(), state.queue_ids.end(), game) != state.queue_ids.end();
}

// Does nothing when the game is not queued; finish relies on that after an uninstall's claim has
// already taken the game out.
void unqueue(State& state, std::string_view game) {
  std::erase(state.queue_ids, game);
}

// Both callers hold the state lock across this write, so two saves cannot overlap and the file
// matches the roots in memory.
Result<void> save_installs(const Paths& data, const Installs& roots) {
  return files::write_json(data.file("installs.json"), roots);
}

// A lock taken only when it is free at once.
class TryLock {
 public:
  explicit TryLock(std::mutex& mutex) : mutex_(mutex), held_(mutex.try_lock()) {}
  ~TryLock() {
    if (held_) mutex_.unlock();
  }
  TryLock(const TryLock&) = delete;
  TryLock& operator=(const TryLock&) = delete;
  explicit operator bool() const { return held_; }

 private:
  std::mutex& mutex_;
  bool held_;
};

}  // namespace

// ---- The queue -------------------------------------------------------------------------

Result<void> Launcher::install(std::string_view game) {
  {
    // The state lock spans all checks and the push, so no uninstall can claim the game between the
    // test below and its entry in the queue.
    auto state = shared_state.lock();
    if (!proto::manifest::is_game_id(game) || !latest(*state, game))
      return std::unexpected(CoreError::unavailable(std::string(game)));
    const std::string id(game);
    // The uninstall would drop the queued game and its root once it ends.
    if (state->uninstalling_games.contains(id)) return std::unexpected(CoreError::busy(id));
    // A root already on record is kept, so a later change of the library setting does not move a
    // game to another folder. The root is saved before the game is queued, and a failed save
    // queues nothing.
    if (!state->install_roots.contains(id)) {
      state->install_roots.emplace(
          id, state->held_settings.library.value_or(base_config.library_folder));
      if (auto saved = save_installs(base_config.data_folder, state->install_roots); !saved) {
        // Kept in memory, the root would never be written by a later install.
        state->install_roots.erase(id);
        return saved;
      }
    }
    // An explicit install tries a refused build again; with the mark left in place, queue_updates
    // would go on skipping that version.
    state->unverified_versions.erase(id);
    if (!queued(*state, game)) state->queue_ids.push_back(id);
  }
  emit(Event::Queue{});
  wake_worker->notify();
  return {};
}

void Launcher::queue_updates() {
  bool added = false;
  {
    // Held for the whole pass, so the queue, the job and the busy games cannot change between a
    // check and the push it allows.
    auto state = shared_state.lock();
    const Installs roots = state->install_roots;
    for (const auto& [game, root] : roots) {
      if (!proto::manifest::is_game_id(game)) continue;
      const auto build = latest(*state, game);
      if (!build) continue;
      const GameDir folder = GameDir::make(root, game);
      auto installed = folder.state();
      // A root alone is no installation, since install records it before anything is downloaded.
      // Games without an installed state, or whose state cannot be read, are skipped.
      if (!installed || !*installed) continue;
      // Versions are compared for equality only, so any difference counts as an update, a lower
      // version included.
      if ((*installed)->version == build->version) {
        if (state->current_job && state->current_job->first == game) continue;
        // Only a staging nobody works on is cleared, and never while an apply may use it.
        const auto game_lock = lock_for(game);
        // Only tried, never waited for: the state lock is held here, while download takes the game
        // lock first and the state lock inside it. Waiting in this order could deadlock, and the
        // same holds for the apply lock.
        TryLock held(*game_lock);
        if (!held) continue;
        TryLock applying(apply_mutex);
        if (applying) (void)folder.clear_staging();
        continue;
      }
      // Tested after the branch above, so leftover stagings are cleared even with automatic
      // updates off.
      if (!state->held_settings.auto_update) continue;
      // A build that failed verification is not queued again by itself. The mark names one
      // version, so a different latest build gets through.
      if (auto marked = state->unverified_versions.find(game);
          marked != state->unverified_versions.end() && marked->second == build->version)
        continue;
      // A game being verified or removed is left alone; an uninstall must not find it queued.
      if (state->busy_games.contains(game) || queued(*state, game)) continue;
      state->queue_ids.push_back(game);
      added = true;
    }
  }
  if (!added) return;
  emit(Event::Queue{});
  wake_worker->notify();
}

// Picks the front game but leaves it in the queue; finish decides whether it goes. The token in
// current_job and the returned one share their state, so cancelling through current_job reaches
// the running download. While current_job is set no second job starts.
std::optional<std::pair<std::string, runtime::CancelToken>> Launcher::start_next() {
  auto state = shared_state.lock();
  if (state->queue_paused || state->current_job || state->queue_ids.empty()) return std::nullopt;
  runtime::CancelToken token;
  state->current_job.emplace(state->queue_ids.front(), token);
  return std::pair{state->queue_ids.front(), token};
}

// Settles the queue after a download and returns how long the worker should wait before its next
// try, or nothing to go on at once. Success and lasting failures take the game out; cancellation,
// a full disk and being offline leave it queued.
std::optional<std::chrono::milliseconds> Launcher::finish(
    const std::string& game, const Result<void>& result,
    std::optional<std::chrono::milliseconds>& backoff) {
  std::optional<std::chrono::milliseconds> wait;
  {
    auto state = shared_state.lock();
    state->current_job.reset();
    state->progress_by_game.erase(game);
    if (result) {
      unqueue(*state, game);
      backoff.reset();
    } else if (const CoreError& error = result.error(); error.is<CoreError::Cancelled>()) {
      // Kept at the front: a resume starts it again from its staging.
    } else if (error.is_disk_full()) {
      // The game stays queued, but nothing starts until resume clears the pause.
      state->queue_paused = true;
      emit(Event::DiskFull{game, error.text()});
    } else if (error.is<CoreError::Offline>()) {
      // Doubles up to the maximum: with a start of 2 s and a maximum of 15 s, tries in a row wait
      // 2, 4, 8, 15 and 15 s. Only a successful download resets it.
      backoff = backoff ? std::min(*backoff * 2, base_config.backoff_max)
                        : base_config.backoff_start;
      wait = backoff;
      emit(Event::Offline{});
    } else {
      unqueue(*state, game);
      if (const auto* refused = error.get<CoreError::Unverified>())
        state->unverified_versions[game] = refused->version;
      emit(Event::Failed{game, error.text()});
    }
  }
  emit(Event::Queue{});
  return wait;
}

void Launcher::pause() {
  {
    auto state = shared_state.lock();
    // Set under the same lock as the cancel, so when the cancelled job ends, start_next already
    // sees the pause and does not start it again.
    state->queue_paused = true;
    if (state->current_job) state->current_job->second.cancel();
  }
  emit(Event::Queue{});
}

void Launcher::resume() {
  shared_state.lock()->queue_paused = false;
  emit(Event::Queue{});
  // The worker sleeps without a deadline when it finds nothing to start, so clearing the flag
  // alone would not get it going.
  wake_worker->notify();
}

std::vector<std::string> Launcher::queue() {
  // A copy taken under the lock; a running game is still in it, at the front.
  auto state = shared_state.lock();
  return {state->queue_ids.begin(), state->queue_ids.end()};
}

bool Launcher::paused() { return shared_state.lock()->queue_paused; }

// Runs one job at a time until the launcher is gone. It holds a strong reference only while it
// uses the launcher, so its waits do not keep the launcher alive. The notifier is owned separately
// and stays valid through them.
void worker(std::weak_ptr<Launcher> launcher, std::shared_ptr<runtime::Notify> wake) {
  std::optional<std::chrono::milliseconds> backoff;
  for (;;) {
    std::optional<std::pair<std::string, runtime::CancelToken>> job;
    {
      auto strong = launcher.lock();
      if (!strong) return;
      job = strong->start_next();
    }
    if (!job) {
      // A notify that came after start_next returned is remembered by the notifier, so this wait
      // returns at once and no queued game is missed.
      wake->wait();
      continue;
    }
    std::optional<std::chrono::milliseconds> wait;
    {
      auto strong = launcher.lock();
      if (!strong) return;
      auto result = strong->download(job->first, job->second);
      wait = strong->finish(job->first, result, backoff);
    }
    // Any notify, such as a new install or a resume, cuts the backoff short.
    if (wait) (void)wake->wait_for(*wait);
  }
}

// ---- One game's download ---------------------------------------------------------------

std::shared_ptr<std::mutex> Launcher::lock_for(std::string_view game) {
  return game_locks.lock_for(game);
}

std::optional<GameDir> Launcher::game_dir(std::string_view game) {
  // An id from outside forms a path only once it is known to stay inside its folder.
  if (!proto::manifest::is_game_id(game)) return std::nullopt;
  auto state = shared_state.lock();
  auto root = state->install_roots.find(std::string(game));
  if (root == state->install_roots.end()) return std::nullopt;
  return GameDir::make(root->second, game);
}

// Brings one game to its latest build: fetch the verified manifest, stage the files, then apply
// them. The game lock is held throughout, while the apply lock, shared by all games, is taken only
// for clearing or applying, so a long download does not block other games. Locks are taken in the
// order game, apply, state.
Result<void> Launcher::download(const std::string& game, const runtime::CancelToken& cancel) {
  const auto game_lock = lock_for(game);
  std::lock_guard held(*game_lock);
  // Checked after the wait for the game lock: an uninstall may have held it and cancelled this job
  // meanwhile.
  if (cancel.is_cancelled()) return std::unexpected(CoreError::cancelled());
  const auto build = latest(*shared_state.lock(), game);
  if (!build) return std::unexpected(CoreError::unavailable(game));
  const auto folder = game_dir(game);
  if (!folder) return std::unexpected(CoreError::not_installed(game));
  auto installed = folder->state();
  if (!installed) return std::unexpected(std::move(installed.error()));
  // Nothing to download, but a staging may be left over; clearing it counts as success and takes
  // the game off the queue.
  if (*installed && (*installed)->version == build->version) {
    std::lock_guard applying(apply_mutex);
    return folder->clear_staging();
  }

  auto verified = install_engine.fetch_verified(game, *build, &cancel);
  if (!verified) return std::unexpected(std::move(verified.error()));

  // A complete staging of another build is cleared here, where no apply can be using it.
  auto staged = folder->staged();
  if (!staged) return std::unexpected(std::move(staged.error()));
  // An incomplete staging, or a complete one of this very build, is kept and handed to stage.
  if (*staged && (*staged)->complete && (*staged)->build != verified->signed_manifest) {
    std::lock_guard applying(apply_mutex);
    if (auto cleared = folder->clear_staging(); !cleared) return cleared;
  }

  // The start value is no real percentage, so the first report is sent even at 0 percent.
  runtime::Guarded<std::uint64_t> last_percent(std::numeric_limits<std::uint64_t>::max());
  const engine::Progress on_progress = [&](std::uint64_t done, std::uint64_t total) {
    // Rounds down, so with a total of 40000 the values 400 to 799 all give 1 and send one event.
    // The stored progress is still updated on each call. An empty total counts as 100 and avoids
    // dividing by zero.
    const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
    shared_state.lock()->progress_by_game[game] = DoneTotal{done, total};
    auto last = last_percent.lock();
    if (*last == percent) return;
    *last = percent;
    emit(Event::Progress{game, done, total});
  };
  if (auto staged_now = install_engine.stage(*folder, *verified, cancel, on_progress); !staged_now)
    return staged_now;

  std::lock_guard applying(apply_mutex);
  auto applied = apply_locked(game, *folder);
  // A running game gives an empty value, not an error. The download then counts as done and its
  // staging stays for a later apply.
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

// The caller holds the apply lock. Returns the version applied, or nothing if the game is running
// or there was nothing to apply.
Result<std::optional<std::string>> Launcher::apply_locked(const std::string& game,
                                                          const GameDir& folder) {
  if (is_running(game)) {
    auto staged = folder.staged();
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (*staged && (*staged)->complete) emit(Event::Ready{game, (*staged)->version});
    return std::nullopt;
  }
  auto applied = engine::apply(folder, proto::time::now_unix());
  if (!applied) return applied;
  if (*applied) {
    shared_state.lock()->unverified_versions.erase(game);
    emit(Event::Installed{game, **applied});
  }
  return applied;
}

// ---- Verifying and uninstalling --------------------------------------------------------

Result<Busy> Launcher::claim(const std::string& game, bool to_uninstall) {
  std::lock_guard applying(apply_mutex);
  auto state = shared_state.lock();
  if (state->running_games.contains(game)) return std::unexpected(CoreError::already_running(game));
  if (!state->busy_games.insert(game).second) return std::unexpected(CoreError::busy(game));
  if (to_uninstall) {
    // In the claim's own step: an install between the two would be queued, then dropped.
    state->uninstalling_games.insert(game);
    unqueue(*state, game);
    // Only asks the download to stop; uninstall then waits for it at the game lock.
    if (state->current_job && state->current_job->first == game) state->current_job->second.cancel();
  }
  return Busy(game, *this);
}

Result<std::uint64_t> Launcher::verify(std::string_view game) {
  const auto folder = game_dir(game);
  if (!folder) return std::unexpected(CoreError::not_installed(std::string(game)));
  const std::string id(game);
  auto claimed = claim(id);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  // Waits here for a download of the same game to finish, since a claim for verifying does not
  // cancel it.
  const auto game_lock = lock_for(id);
  std::lock_guard held(*game_lock);
  // Nobody else holds this token: neither a pause nor an uninstall stops a verify.
  const runtime::CancelToken never;
  const engine::Progress on_progress = [&](std::uint64_t done, std::uint64_t total) {
    emit(Event::Progress{id, done, total});
  };
  auto damaged = install_engine.verify(*folder, never, on_progress);
  if (!damaged) return std::unexpected(std::move(damaged.error()));
  return static_cast<std::uint64_t>(*damaged);
}

Result<void> Launcher::uninstall(std::string_view game) {
  const auto folder = game_dir(game);
  if (!folder) return std::unexpected(CoreError::not_installed(std::string(game)));
  const std::string id(game);
  // Must come before the game lock: a download holds that lock for its whole run, and this claim
  // is what cancels it.
  auto claimed = claim(id, true);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  const auto game_lock = lock_for(id);
  std::lock_guard held(*game_lock);
  // On failure the root stays on record, so the uninstall can be called again.
  if (auto removed = engine::uninstall(*folder); !removed) return removed;
  {
    auto state = shared_state.lock();
    state->install_roots.erase(id);
    state->unverified_versions.erase(id);
    if (auto saved = save_installs(base_config.data_folder, state->install_roots); !saved)
      return saved;
  }
  emit(Event::Uninstalled{id});
  emit(Event::Queue{});
  return {};
}

}  // namespace quarvel::core
