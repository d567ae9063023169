// Starting games, watching them while they run, booking their play time and stopping them;
// the session file handed to a game; the process table behind its seam.
#include "quarvel/core/play.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "quarvel/core/client.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/launcher.hpp"
#include "quarvel/core/session.hpp"
#include "quarvel/proto/time.hpp"

extern char** environ;

namespace quarvel::core {

namespace play {

namespace {

constexpr std::string_view session_variable = "QUARVEL_SESSION";

std::optional<std::string> read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The boot time, from the "btime" line of /proc/stat.
std::optional<std::uint64_t> boot_time() {
  auto stat = read_small("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream lines(*stat);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("btime ", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// Watch tasks read it while a test swaps it.
std::atomic<ProcessTable*>& current_table() {
  static ProcessTable system_table;
  static std::atomic<ProcessTable*> current = &system_table;
  return current;
}

}  // namespace

std::optional<ProcessEntry> ProcessTable::entry(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold blanks and brackets: the fields start after the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  // The state is the 3rd field, the start time in clock ticks after boot the 22nd.
  std::string state;
  std::string field;
  fields >> state;
  for (int i = 4; i <= 22; ++i) fields >> field;
  if (!fields) return std::nullopt;
  const auto boot = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  const std::uint64_t since_boot = std::strtoull(field.c_str(), nullptr, 10);
  return ProcessEntry{.zombie = state == "Z" || state == "X",
                      .start = *boot + since_boot / static_cast<std::uint64_t>(ticks)};
}

void ProcessTable::kill(std::uint32_t pid) {
  // 0 and numbers past the pid range would signal a whole process group.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  const auto id = static_cast<pid_t>(pid);
  // A game leads a group of its own that holds what it started (a script's real program);
  // one that leads none (started before games got their own, or moved) is signalled alone.
  (void)::kill(::getpgid(id) == id ? -id : id, SIGKILL);
}

ProcessTable& process_table() { return *current_table(); }

UseProcessTable::UseProcessTable(ProcessTable& replacement)
    : previous_(current_table().exchange(&replacement)) {}

UseProcessTable::~UseProcessTable() { current_table() = previous_; }

std::optional<std::uint64_t> process_start(std::uint32_t pid) {
  auto entry = process_table().entry(pid);
  if (!entry || entry->zombie) return std::nullopt;
  return entry->start;
}

namespace {

// Start times of the same process as two readings give them: at most 2 s apart.
bool within_tolerance(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= 2; }

}  // namespace

void kill_recorded(const Running& record) {
  // A recorded start of 0 could be any process that now has this number.
  const auto start = process_start(record.pid);
  if (start && record.process_start != 0 && within_tolerance(*start, record.process_start))
    process_table().kill(record.pid);
}

bool alive(const Running& record) {
  const auto start = process_start(record.pid);
  if (!start) return false;
  return record.process_start == 0 || within_tolerance(*start, record.process_start);
}

namespace {

// The signals the process started with, at their defaults and ignored; none until
// keep_start_signals ran.
struct Recorded {
  sigset_t defaults;
  sigset_t ignored;
};

struct StartSignals {
  std::mutex mutex;
  std::optional<Recorded> recorded;
};

StartSignals& start_signals() {
  static StartSignals signals;
  return signals;
}

std::optional<Recorded> recorded_signals() {
  auto& signals = start_signals();
  std::lock_guard lock(signals.mutex);
  return signals.recorded;
}

std::optional<sigset_t> signals_to_default() {
  const auto recorded = recorded_signals();
  if (!recorded) return std::nullopt;
  return recorded->defaults;
}

// Caught rather than ignored until the exec, which resets it to its default; one that comes
// first, in another thread (a write to a closed socket), does no more than an ignored one.
void caught_until_exec(int) {}

}  // namespace

void keep_start_signals() {
  Recorded recorded;
  sigemptyset(&recorded.defaults);
  sigemptyset(&recorded.ignored);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    // sigaddset refuses the C library's own signals, which stay as they are.
    if (::sigaction(number, nullptr, &current) == 0)
      (void)sigaddset(current.sa_handler == SIG_IGN ? &recorded.ignored : &recorded.defaults, number);
  }
  auto& signals = start_signals();
  std::lock_guard lock(signals.mutex);
  signals.recorded = recorded;
}

void restore_start_signals() {
  const auto recorded = recorded_signals();
  if (!recorded) return;
  struct sigaction caught {};
  caught.sa_handler = caught_until_exec;
  caught.sa_flags = SA_RESTART;
  sigemptyset(&caught.sa_mask);
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) continue;
    const bool ignored_now = current.sa_handler == SIG_IGN;
    if (ignored_now && sigismember(&recorded->defaults, number) == 1)
      (void)::sigaction(number, &caught, nullptr);
    else if (!ignored_now && sigismember(&recorded->ignored, number) == 1)
      (void)::sigaction(number, &ignored, nullptr);
  }
}

Result<pid_t> spawn(const Command& command) {
  std::vector<std::string> args{command.program.string()};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The launcher's environment, with QUARVEL_SESSION naming this game's file or absent.
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view pair(*entry);
    if (pair.starts_with(session_variable) && pair.size() > session_variable.size() &&
        pair[session_variable.size()] == '=')
      continue;
    env.emplace_back(pair);
  }
  if (command.session) env.push_back(std::string(session_variable) + "=" + command.session->string());
  std::vector<char*> envp;
  for (auto& pair : env) envp.push_back(pair.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int failed = posix_spawn_file_actions_init(&actions))
    return std::unexpected(CoreError::io(IoError::from_errno(failed)));
  if (int failed = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(CoreError::io(IoError::from_errno(failed)));
  }
  // A game gets none of the launcher's descriptors and none of its blocked signals.
  sigset_t none;
  sigemptyset(&none);
  // A session of its own makes the game lead its own group, which Stop ends whole; unlike a
  // group alone it keeps a game that reads the launcher's terminal from being stopped by it.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
  int failed = posix_spawn_file_actions_addchdir_np(&actions, command.folder.c_str());
  if (!failed) failed = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!failed) failed = posix_spawnattr_setsigmask(&attributes, &none);
  if (const auto defaults = signals_to_default(); !failed && defaults) {
    failed = posix_spawnattr_setsigdefault(&attributes, &*defaults);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  if (!failed) failed = posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  if (!failed)
    failed = posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(),
                         envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) return std::unexpected(CoreError::io(IoError::from_errno(failed)));
  return pid;
}

void Watched::exited(std::chrono::milliseconds exit_poll) const {
  if (const auto* child = std::get_if<Child>(&value)) {
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  const Running& record = std::get<Attached>(value).record;
  while (alive(record)) runtime::sleep(exit_poll, std::stop_token{});
}

namespace {

// The exit waiter's outcome: the moment the process was seen ended.
struct ExitSeen {
  std::mutex mutex;
  std::condition_variable seen;
  std::optional<std::int64_t> end;
};

std::chrono::milliseconds at_least_1ms(std::chrono::milliseconds period) {
  return std::max(period, std::chrono::milliseconds(1));
}

}  // namespace

void watch(std::weak_ptr<Launcher> launcher, std::string game, GameDir folder, Watched watched,
           Running record, Durations durations) {
  using Clock = std::chrono::steady_clock;
  const auto exit = std::make_shared<ExitSeen>();
  runtime::spawn([watched = std::move(watched), poll = durations.exit_poll, exit] {
    watched.exited(poll);
    {
      std::lock_guard lock(exit->mutex);
      exit->end = proto::time::now_unix();
    }
    exit->seen.notify_all();
  });

  const auto refresh_period = at_least_1ms(durations.session_refresh);
  const auto beat_period = at_least_1ms(durations.heartbeat);
  const auto began = Clock::now();
  auto next_refresh = began + refresh_period;
  auto next_beat = began + beat_period;
  std::minstd_rand pick(std::random_device{}());

  enum class Branch { Exit, Refresh, Beat };
  for (;;) {
    std::optional<std::int64_t> end;
    std::vector<Branch> ready;
    {
      std::unique_lock lock(exit->mutex);
      exit->seen.wait_until(lock, std::min(next_refresh, next_beat),
                            [&] { return exit->end.has_value(); });
      end = exit->end;
    }
    const auto now = Clock::now();
    if (end) ready.push_back(Branch::Exit);
    if (now >= next_refresh) ready.push_back(Branch::Refresh);
    if (now >= next_beat) ready.push_back(Branch::Beat);
    if (ready.empty()) continue;
    const Branch branch = ready[pick() % ready.size()];

    auto strong = launcher.lock();
    switch (branch) {
      case Branch::Exit:
        if (strong) (void)strong->ended(game, folder, record, *end);
        return;
      case Branch::Refresh:
        // Missed ticks are delivered one after another: the schedule is kept.
        next_refresh += refresh_period;
        if (strong) (void)strong->write_session(game);
        break;
      case Branch::Beat:
        next_beat += beat_period;
        if (strong)
          (void)strong->update_state(folder, [](GameState& state) {
            if (state.running) state.running->seen_at = proto::time::now_unix();
          });
        break;
    }
  }
}

}  // namespace play

// ---- The launcher's side ---------------------------------------------------------------

Result<void> Launcher::play(std::string_view game) {
  const auto folder = game_dir(game);
  const std::string id(game);
  if (!folder) return std::unexpected(CoreError::not_installed(id));
  std::string version;
  {
    std::lock_guard applying(apply_mutex);
    if (is_running(id)) return std::unexpected(CoreError::already_running(id));
    if (shared_state.lock()->busy_games.contains(id))
      return std::unexpected(CoreError::busy(id));
    // A failed apply leaves the installed version to be started.
    (void)apply_locked(id, *folder);
    auto installed = folder->state();
    if (!installed) return std::unexpected(std::move(installed.error()));
    if (!*installed) return std::unexpected(CoreError::not_installed(id));
    version = (*installed)->version;
    auto state = shared_state.lock();
    state->running_games.insert(id);
    state->starting_games.insert_or_assign(id, false);
  }
  auto started = start(id, *folder, version);
  if (!started) {
    auto state = shared_state.lock();
    state->running_games.erase(id);
    state->starting_games.erase(id);
  }
  return started;
}

Result<void> Launcher::start(const std::string& game, const GameDir& folder,
                             const std::string& version) {
  auto installed = folder.state();
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed) return std::unexpected(CoreError::not_installed(game));
  auto manifest = (*installed)->manifest();
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  // The child changes to its folder before it runs the program: the path must not be relative.
  std::error_code ignored;
  const auto version_folder = std::filesystem::absolute(folder.version(version), ignored);
  play::Command command{.program = version_folder / manifest->launch.exe,
                        .args = manifest->launch.args,
                        .folder = version_folder,
                        .session = std::nullopt};
  if (!std::filesystem::is_regular_file(command.program, ignored))
    return std::unexpected(CoreError::damaged(game));

  if (auto session = write_session(game)) {
    command.session = *std::move(session);
  } else if (!session.error().is<CoreError::Offline>()) {
    return std::unexpected(std::move(session.error()));
  }

  auto pid = play::spawn(command);
  if (!pid) return std::unexpected(std::move(pid.error()));
  const std::int64_t now = proto::time::now_unix();
  const auto child = static_cast<std::uint32_t>(*pid);
  const Running record{.pid = child,
                       .process_start = play::process_start(child).value_or(0),
                       .started_at = now,
                       .seen_at = now};
  // The watch task books the run even when the record could not be kept.
  (void)update_state(folder, [&](GameState& state) { state.running = record; });
  bool stop_asked = false;
  {
    auto state = shared_state.lock();
    if (auto starting = state->starting_games.find(game); starting != state->starting_games.end()) {
      stop_asked = starting->second;
      state->starting_games.erase(starting);
    }
  }
  // A Stop that came before the record existed had nothing to act on.
  if (stop_asked) play::kill_recorded(record);
  emit(Event::Started{game});
  const play::Durations durations{base_config.session_refresh, base_config.heartbeat,
                                  base_config.exit_poll};
  runtime::spawn([weak = weak(), game, folder, pid = *pid, record, durations] {
    play::watch(weak, game, folder, play::Watched{play::Watched::Child{pid}}, record, durations);
  });
  return {};
}

Result<void> Launcher::ended(const std::string& game, const GameDir& folder,
                             const Running& record, std::int64_t end) {
  const std::int64_t played = std::max<std::int64_t>(end - record.started_at, 0);
  // Once the game is no longer marked running a download may apply its update: the booking
  // must not write back a state.json read before that apply. A claim and a start test the
  // mark under apply_mutex too, so no verify, uninstall or new run begins before the booking
  // and the waiting update are done.
  std::lock_guard applying(apply_mutex);
  shared_state.lock()->running_games.erase(game);
  if (auto installed = folder.state(); installed && *installed) {
    GameState state = **installed;
    state.playtime += played;
    state.last_played = end;
    state.running.reset();
    (void)folder.save_state(state);
  }
  emit(Event::Exited{game, played});
  auto applied = apply_locked(game, folder);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

Result<void> Launcher::stop(std::string_view game) {
  const auto folder = game_dir(game);
  if (!folder) return {};
  {
    // Decided under the lock the start takes once its record is written: no Stop is lost.
    auto state = shared_state.lock();
    if (auto starting = state->starting_games.find(std::string(game));
        starting != state->starting_games.end()) {
      starting->second = true;
      return {};
    }
  }
  auto installed = folder->state();
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed || !(*installed)->running) return {};
  play::kill_recorded(*(*installed)->running);
  return {};
}

Result<std::filesystem::path> Launcher::write_session(const std::string& game) {
  const Paths& data = base_config.data_folder;
  const auto path = data.session_file(game);
  SessionFile file{.format = 1,
                   .game = game,
                   .service = service_client->service(),
                   .user = {},
                   .picture_file = {},
                   .ticket = {},
                   .ticket_expires = 0};

  std::optional<CoreError> failure;
  if (auto profile = me(); !profile) {
    failure = std::move(profile.error());
  } else if (auto ticket = service_client->ticket(game); !ticket) {
    failure = std::move(ticket.error());
  } else {
    file.user = std::move(profile->profile);
    file.ticket = std::move(ticket->ticket);
    file.ticket_expires = ticket->expires_at;
  }
  if (failure) {
    if (!failure->is<CoreError::Offline>()) return std::unexpected(std::move(*failure));
    auto cached = files::read_json<proto::api::Profile>(data.cache("profile.json"));
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (!*cached) return std::unexpected(std::move(*failure));
    file.user = **std::move(cached);
    // The previous ticket still serves while it belongs to the same user.
    if (auto previous = files::read_json<SessionFile>(path);
        previous && *previous && (*previous)->user.uid == file.user.uid) {
      file.ticket = std::move((*previous)->ticket);
      file.ticket_expires = (*previous)->ticket_expires;
    }
  }
  if (auto picture = local_picture(file.user.picture)) file.picture_file = paths::to_text(*picture);
  if (auto written = files::write_json(path, file); !written)
    return std::unexpected(std::move(written.error()));
  return path;
}

std::optional<std::filesystem::path> Launcher::local_picture(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto file = picture_file(name);
  if (!file) return std::nullopt;
  return *std::move(file);
}

Result<void> Launcher::update_state(const GameDir& folder,
                                    const std::function<void(GameState&)>& change) {
  auto installed = folder.state();
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed) return {};
  change(**installed);
  return folder.save_state(**installed);
}

}  // namespace quarvel::core
