/*
 * Builds the launcher from what is on disk, picks up games that outlived an earlier run, answers
 * questions about games and writes events as JSON. Opening gathers the device key, caches,
 * settings and install roots into one State, and only then starts the background tasks, which hold
 * the launcher weakly so that they do not keep it alive. A status joins two sources: the game's
 * folder, read through a cache keyed by file identities, and the shared state, read under its
 * lock. The JSON part at the end derives an event's fields from a compile-time table.
 */
#include "quarvel/core/launcher.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <type_traits>

#include "quarvel/core/client.hpp"
#include "quarvel/core/device.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/play.hpp"

namespace quarvel::core {

namespace {

// Capacity of the event channel: a receiver further behind skips what it missed.
constexpr std::size_t event_history = 256;

}  // namespace

Result<Config> Config::system(std::string service_url, std::vector<std::string> publish_keys) {
  using std::chrono::seconds;
  auto data = paths::user_data_folder();
  auto library = paths::default_library();
  if (!data || !library)
    return std::unexpected(
        CoreError::io(IoError::custom(IoError::Kind::Other, "this system has no data folder")));
  Config config;
  config.service_url = std::move(service_url);
  config.publish_keys = std::move(publish_keys);
  // With XDG_DATA_HOME set to /d the data goes to /d/quarvel and the library to
  // /d/quarvel/library.
  config.data_folder = Paths{*data / "quarvel"};
  config.library_folder = *std::move(library);
  config.retry_delay = seconds(2);
  config.retry_limit = 3;
  config.backoff_start = seconds(5);
  config.backoff_max = seconds(300);
  config.catalog_interval = seconds(600);
  config.session_refresh = seconds(1800);
  // The period at which a watch renews the run's seen_at. When a game ends with no launcher
  // watching, its play time is booked only up to that last mark.
  config.heartbeat = seconds(60);
  // Used for games found running at start; a game this process started is waited for with waitpid
  // instead.
  config.exit_poll = seconds(2);
  config.build_platform = proto::manifest::Platform::LinuxX86_64;
  return config;
}

std::string_view Event::name() const {
  // Indexed by the variant's alternative, so the names must stand in the order of Event::Variant.
  // The size follows the variant: a forgotten name still compiles, but shifts the later ones or
  // leaves the last one empty.
  static constexpr std::array<std::string_view, std::variant_size_v<Variant>> names = {
      "account", "catalog",   "queue",   "progress", "ready",   "installed", "uninstalled",
      "failed",  "disk_full", "offline", "online",   "started", "exited"};
  return names[value.index()];
}

Result<std::shared_ptr<Launcher>> Launcher::open(Config config) {
  // Refers into config, so every path has to be taken from it before config is moved into the
  // launcher below.
  const Paths& data = config.data_folder;
  auto key = device::load_or_create(data.file("device.key"));
  if (!key) return std::unexpected(std::move(key.error()));
  auto client = Api::make(config.service_url, *std::move(key));
  if (!client) return std::unexpected(std::move(client.error()));

  State state;
  // The caches only save a request or show something sooner: a broken one counts as none.
  if (auto cached = files::read_json<CachedCatalog>(data.cache("catalog.json"));
      cached && *cached) {
    state.held_catalog.emplace(std::move((*cached)->catalog));
    // A hand-edited tag that cannot go out as a header would fail every refresh.
    if ((*cached)->etag && client::plain_header_text(*(*cached)->etag))
      state.catalog_etag = std::move((*cached)->etag);
  }
  // The last known profile counts as signed in at once, without asking the service.
  if (auto profile = files::read_json<proto::api::Profile>(data.cache("profile.json"));
      profile && *profile)
    state.account_state = Account::SignedIn{**std::move(profile)};
  // Unlike the caches, settings and install roots cannot be fetched again: a file that cannot be
  // read stops the opening, and only a missing one gives the defaults.
  auto settings = files::read_json<Settings>(data.file("settings.json"));
  if (!settings) return std::unexpected(std::move(settings.error()));
  state.held_settings = settings->value_or(Settings{});
  auto roots = files::read_json<Installs>(data.file("installs.json"));
  if (!roots) return std::unexpected(std::move(roots.error()));
  state.install_roots = roots->value_or(Installs{});

  // Uninstalls that a quit cut short are finished in the background: the window waits for
  // nothing.
  std::set<std::filesystem::path> libraries{config.library_folder};
  // Games may lie in libraries other than the chosen one, so each recorded root is swept as well;
  // the set visits a shared root once.
  if (state.held_settings.library) libraries.insert(*state.held_settings.library);
  for (const auto& [game, root] : state.install_roots) libraries.insert(root);

  auto launcher = std::make_shared<Launcher>(Private{}, std::move(config), *std::move(client),
                                             std::move(state));
  // The tasks and reattach below work through weak(), so this has to come before them.
  launcher->weak_self = launcher;
  // The task owns its list and holds no launcher, so it can finish after the launcher is gone.
  runtime::spawn([libraries = std::move(libraries)] {
    for (const auto& library : libraries) engine::remove_leftovers(library);
  });
  // The wake object is held strongly and the launcher weakly: the worker can wait on the one
  // without keeping the other alive, and the destructor's notify still reaches it.
  runtime::spawn([weak = launcher->weak(), wake = launcher->wake_worker] { worker(weak, wake); });
  runtime::spawn(
      [weak = launcher->weak(), wake = launcher->wake_catalog] { catalog_timer(weak, wake); });
  // Marks the games that still run before updates are queued: the mark is what keeps a downloaded
  // update from being applied under a running game.
  launcher->reattach();
  launcher->queue_updates();
  return launcher;
}

// Settles the runs an earlier launcher recorded. A process that is still there is marked and
// watched again; one that is gone is booked at once up to its last seen_at, so a run started at
// 1000 and last seen at 1600 counts 600 seconds.
void Launcher::reattach() {
  const play::Durations durations{base_config.session_refresh, base_config.heartbeat,
                                  base_config.exit_poll};
  // Loops over a copy: ended takes the state lock itself, so the lock must not be held here.
  for (const auto& [game, root] : installs()) {
    // The keys of installs.json are read as plain strings, so one that is no game id is dropped
    // before it forms a path.
    if (!proto::manifest::is_game_id(game)) continue;
    const GameDir folder = GameDir::make(root, game);
    auto recorded = folder.state();
    // A record that cannot be read is passed over, so one broken folder does not keep the other
    // games from being picked up.
    if (!recorded || !*recorded || !(*recorded)->running) continue;
    const Running record = *(*recorded)->running;
    if (play::alive(record)) {
      // Marked before the watch starts: a game that ends at once would otherwise be unmarked first
      // and then stay marked.
      shared_state.lock()->running_games.insert(game);
      runtime::spawn([weak = weak(), game, folder, record, durations] {
        play::watch(weak, game, folder, play::Watched{play::Watched::Attached{record}}, record,
                    durations);
      });
    } else {
      (void)ended(game, folder, record, record.seen_at);
    }
  }
}

// Engine::make is given base_config and service_client, so the class must declare both before
// install_engine: members are initialised in the order of their declaration.
Launcher::Launcher(Private, Config config, std::shared_ptr<Api> client, State state)
    : base_config(std::move(config)),
      service_client(std::move(client)),
      install_engine(Engine::make(base_config, service_client)),
      event_sender(event_history),
      shared_state(std::move(state)) {}

Launcher::~Launcher() {
  // The worker and the timer may be waiting: woken, they find the launcher gone and end.
  wake_worker->notify();
  wake_catalog->notify();
}

// Gives the game back when the claim ends; a claim that holds no launcher releases nothing.
Busy::~Busy() {
  if (!launcher_) return;
  // One lock covers both sets, so nobody sees the game free but still marked as being uninstalled.
  auto state = launcher_->shared_state.lock();
  state->busy_games.erase(game_);
  // Only the claim's own uninstall can have marked the game.
  state->uninstalling_games.erase(game_);
}

// The build for this platform, or none when the platform, the catalog, the game's entry or its
// build is missing. The caller holds the state lock; the build is returned by value, so it may be
// used after the lock is released.
std::optional<proto::api::Build> Launcher::latest(const State& state, std::string_view game) const {
  if (!base_config.build_platform || !state.held_catalog) return std::nullopt;
  const auto* entry = state.held_catalog->first(game);
  if (!entry) return std::nullopt;
  auto build = entry->builds.find(*base_config.build_platform);
  if (build == entry->builds.end()) return std::nullopt;
  return build->second;
}

// The answer can be outdated as soon as the lock is released; play therefore asks while it holds
// apply_mutex.
bool Launcher::is_running(std::string_view game) {
  return shared_state.lock()->running_games.contains(std::string(game));
}

void Launcher::emit(Event event) const { event_sender.send(std::move(event)); }

runtime::Receiver<Event> Launcher::subscribe() const { return event_sender.subscribe(); }

// Reads both records and parses the manifest only when the folder or the identity of one of the
// files has changed since the last answer.
Result<FolderStatus> Launcher::folder_status(const std::string& game, const GameDir& folder) {
  // Taken before the reads: a file replaced while it is read differs from them next time.
  auto state_id = files::identity(folder.state_file());
  auto staged_id = files::identity(folder.staged_file());
  // Without both identities the cache is neither asked nor filled, and the status is read anew.
  const bool identified = state_id && staged_id;
  if (identified) {
    auto known = known_statuses.lock();
    if (auto found = known->find(game); found != known->end() && found->second.folder == folder &&
                                        found->second.state == *state_id &&
                                        found->second.staged == *staged_id)
      return found->second.status;
  }
  FolderStatus status;
  auto installed = folder.state();
  if (!installed) return std::unexpected(std::move(installed.error()));
  auto staged = folder.staged();
  if (!staged) return std::unexpected(std::move(staged.error()));
  // A staged version that is not complete is still being prepared and is not reported as ready.
  if (*staged && (*staged)->complete) status.ready = (*staged)->version;
  if (*installed) {
    const GameState& record = **installed;
    auto manifest = record.manifest();
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    status.installed = Installed{.version = record.version,
                                 .size = manifest->total_size(),
                                 .installed_at = record.installed_at,
                                 .playtime = record.playtime,
                                 .last_played = record.last_played,
                                 .folder = folder.version(record.version),
                                 .notes = record.build.notes};
  }
  // Each failure above has already returned, so only complete answers are remembered.
  if (identified)
    known_statuses.lock()->insert_or_assign(game, KnownStatus{folder, *state_id, *staged_id, status});
  return status;
}

// Joins the disk's answer with the one in memory. They are read one after the other and may stem
// from slightly different moments.
Result<GameStatus> Launcher::status(std::string_view game) {
  GameStatus status;
  const std::string id(game);
  // The files first; the state lock is held only for the lookups.
  if (const auto folder = game_dir(game)) {
    auto found = folder_status(id, *folder);
    if (!found) return std::unexpected(std::move(found.error()));
    status.installed = std::move(found->installed);
    status.ready = std::move(found->ready);
  } else {
    // The game has no folder now, so an answer kept from an earlier install is dropped.
    known_statuses.lock()->erase(id);
  }
  auto state = shared_state.lock();
  if (auto build = latest(*state, game)) status.latest = std::move(build->version);
  status.queued = std::find(state->queue_ids.begin(), state->queue_ids.end(), id) !=
                  state->queue_ids.end();
  if (auto found = state->progress_by_game.find(id); found != state->progress_by_game.end())
    status.progress = found->second;
  status.running = state->running_games.contains(id);
  if (auto found = state->unverified_versions.find(id); found != state->unverified_versions.end())
    status.unverified = found->second;
  return status;
}

// The result is built while the lock is still held, so a refresh cannot change the catalog during
// the copy.
std::optional<proto::api::Catalog> Launcher::catalog() {
  auto state = shared_state.lock();
  if (!state->held_catalog) return std::nullopt;
  return state->held_catalog->catalog();
}

Installs Launcher::installs() { return shared_state.lock()->install_roots; }

Settings Launcher::settings() { return shared_state.lock()->held_settings; }

Result<void> Launcher::set_settings(Settings settings) {
  // Written before the memory changes: when the write fails, the old settings stay in force and
  // still match the file.
  if (auto written = files::write_json(base_config.data_folder.file("settings.json"), settings);
      !written)
    return written;
  // The lock ends with this statement, before queue_updates runs.
  shared_state.lock()->held_settings = std::move(settings);
  queue_updates();
  return {};
}

}  // namespace quarvel::core

namespace quarvel::proto::json {

namespace {

// False for whatever is no variant; the specialization below compares E with each alternative.
template <class E, class V>
constexpr bool alternative_of = false;
template <class E, class... A>
constexpr bool alternative_of<E, std::variant<A...>> = (std::is_same_v<E, A> || ...);

// What each event carries after its game, in wire order.
template <class E>
constexpr auto after_game = std::tuple{};
// An event without a specialization, such as Started, carries only its game. A field added to an
// event is not written until it is listed here.
template <>
constexpr auto after_game<core::Event::Progress> =
    std::tuple{required("done", &core::Event::Progress::done),
               required("total", &core::Event::Progress::total)};
template <>
constexpr auto after_game<core::Event::Ready> =
    std::tuple{required("version", &core::Event::Ready::version)};
template <>
constexpr auto after_game<core::Event::Installed> =
    std::tuple{required("version", &core::Event::Installed::version)};
template <>
constexpr auto after_game<core::Event::Failed> =
    std::tuple{required("error", &core::Event::Failed::error)};
template <>
constexpr auto after_game<core::Event::DiskFull> =
    std::tuple{required("message", &core::Event::DiskFull::message)};
template <>
constexpr auto after_game<core::Event::Exited> =
    std::tuple{required("played", &core::Event::Exited::played)};

}  // namespace

// The events that name a game: "game" first, then their own fields.
template <class E>
requires alternative_of<E, core::Event::Variant> && requires { &E::game; }
struct Record<E> {
  static constexpr std::string_view name = "Event";
  static constexpr auto fields =
      std::tuple_cat(std::tuple{required("game", &E::game)}, after_game<E>);
};

// A pair instead of an object: 3 done of 10 is written as [3,10].
Result<Value> Codec<core::DoneTotal>::write(const core::DoneTotal& progress) {
  return Value::array({progress.done, progress.total});
}

// Exited for game "g" with 600 seconds played becomes an object with event "exited", game "g" and
// played 600.
Result<Value> Codec<core::Event>::write(const core::Event& event) {
  Value out = Value::object();
  out["event"] = std::string(event.name());
  // The visitor can only return whether it worked, so the error leaves it through this variable.
  Error failure;
  const bool written = std::visit(
      [&](const auto& variant) {
        using V = std::remove_cvref_t<decltype(variant)>;
        // An event type without a described record is written as its name alone.
        if constexpr (Described<V>) {
          auto fields = Codec<V>::write(variant);
          if (!fields) {
            failure = fields.error();
            return false;
          }
          // The fields land beside "event" in the same object, so no event may have a field of
          // that name: it would overwrite the event's own name.
          for (const auto& field : fields->items()) out[field.key()] = field.value();
        }
        return true;
      },
      event.value);
  if (!written) return std::unexpected(failure);
  return out;
}

}  // namespace quarvel::proto::json
