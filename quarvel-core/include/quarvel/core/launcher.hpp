// The launcher: the one object of the core that owns its state, with its configuration,
// the state behind its mutex and the events it publishes. Its operations live in the
// module of their subsystem (account.cpp, images.cpp, play.cpp) or, for the launcher's own,
// in files by concern (launcher.cpp, queue.cpp, catalog.cpp); this header declares them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "quarvel/core/account.hpp"
#include "quarvel/core/engine.hpp"
#include "quarvel/core/error.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/http.hpp"
#include "quarvel/core/library.hpp"
#include "quarvel/core/paths.hpp"
#include "quarvel/core/runtime.hpp"
#include "quarvel/core/settings.hpp"
#include "quarvel/proto/api.hpp"
#include "quarvel/proto/json.hpp"
#include "quarvel/proto/manifest.hpp"

namespace quarvel::core {

namespace client {
class Api;
}
using client::Api;

// The launcher's configuration. Config::system sets every default; nothing else does.
struct Config {
  using FreeSpace =
      std::function<std::expected<std::uint64_t, IoError>(const std::filesystem::path&)>;

  std::string service_url;
  std::vector<std::string> publish_keys;
  Paths data_folder;
  // Where a new install goes while the settings name no library.
  std::filesystem::path library_folder;
  std::chrono::milliseconds retry_delay{};
  std::uint32_t retry_limit = 0;
  std::chrono::milliseconds backoff_start{};
  std::chrono::milliseconds backoff_max{};
  std::chrono::milliseconds catalog_interval{};
  std::chrono::milliseconds session_refresh{};
  std::chrono::milliseconds heartbeat{};
  std::chrono::milliseconds exit_poll{};
  // Replaces the engine's free-space probe when set.
  FreeSpace free_space;
  // The platform whose builds this computer installs.
  std::optional<proto::manifest::Platform> build_platform;

  // This computer's configuration; fails with "this system has no data folder" when the
  // user's data folder cannot be found.
  static Result<Config> system(std::string service_url, std::vector<std::string> publish_keys);
};

// A change published for the web interface.
struct Event {
  // The variants, in their fixed order; `game` is always a game id.
  struct Account {
    bool operator==(const Account&) const = default;
  };
  struct Catalog {
    bool operator==(const Catalog&) const = default;
  };
  struct Queue {
    bool operator==(const Queue&) const = default;
  };
  struct Progress {
    std::string game;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const Progress&) const = default;
  };
  struct Ready {
    std::string game;
    std::string version;
    bool operator==(const Ready&) const = default;
  };
  struct Installed {
    std::string game;
    std::string version;
    bool operator==(const Installed&) const = default;
  };
  struct Uninstalled {
    std::string game;
    bool operator==(const Uninstalled&) const = default;
  };
  struct Failed {
    std::string game;
    std::string error;
    bool operator==(const Failed&) const = default;
  };
  struct DiskFull {
    std::string game;
    std::string message;
    bool operator==(const DiskFull&) const = default;
  };
  struct Offline {
    bool operator==(const Offline&) const = default;
  };
  struct Online {
    bool operator==(const Online&) const = default;
  };
  struct Started {
    std::string game;
    bool operator==(const Started&) const = default;
  };
  struct Exited {
    std::string game;
    std::int64_t played = 0;  // seconds of this run
    bool operator==(const Exited&) const = default;
  };

  using Variant = std::variant<Account, Catalog, Queue, Progress, Ready, Installed, Uninstalled,
                               Failed, DiskFull, Offline, Online, Started, Exited>;

  // clang-format off
  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, Event>)
  Event(V&& variant) : value(std::forward<V>(variant)) {}
  // clang-format on

  // The wire name: "account", "catalog", ..., "exited".
  std::string_view name() const;
  bool operator==(const Event&) const = default;

  Variant value;
};

// cache/catalog.json: the held catalogue and the entity tag of the answer that brought it.
struct CachedCatalog {
  std::optional<std::string> etag;
  proto::api::Catalog catalog;
  bool operator==(const CachedCatalog&) const = default;
};

// Bytes done and bytes total of a download; written as the array [done, total].
struct DoneTotal {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const DoneTotal&) const = default;
};

// The installed version of a game within its status.
struct Installed {
  std::string version;
  std::uint64_t size = 0;  // the manifest's file sizes summed, saturating
  std::int64_t installed_at = 0;
  std::int64_t playtime = 0;
  std::optional<std::int64_t> last_played;
  std::filesystem::path folder;  // the installed version's folder
  std::string notes;             // the installed build's release notes
  bool operator==(const Installed&) const = default;
};

// The held catalogue with, made once when it is held, where each id's first entry stands.
class HeldCatalog {
 public:
  explicit HeldCatalog(proto::api::Catalog catalog);
  const proto::api::Catalog& catalog() const { return catalog_; }
  // The first game with this id, or none.
  const proto::api::Game* first(std::string_view id) const;

 private:
  proto::api::Catalog catalog_;
  std::unordered_map<std::string, std::size_t> first_;
};

// One game's status for the web interface.
struct GameStatus {
  std::optional<Installed> installed;
  std::optional<std::string> latest;  // the latest build's version for this computer
  bool queued = false;                // in the queue, the current download included
  std::optional<DoneTotal> progress;  // the running download's last report
  std::optional<std::string> ready;   // a completely staged version waiting to be applied
  bool running = false;
  std::optional<std::string> unverified;  // a version whose manifest was refused
  bool operator==(const GameStatus&) const = default;
};

// What a game's record files (state.json, staging.json) give its status.
struct FolderStatus {
  std::optional<Installed> installed;
  std::optional<std::string> ready;
  bool operator==(const FolderStatus&) const = default;
};

// The launcher's mutable state, behind its mutex.
struct State {
  std::deque<std::string> queue_ids;  // front: the current or next download
  Settings held_settings;
  std::optional<HeldCatalog> held_catalog;
  std::optional<std::string> catalog_etag;  // changes together with held_catalog
  // The download in progress: its game and the token that cancels it.
  std::optional<std::pair<std::string, runtime::CancelToken>> current_job;
  // The public key that the service last banned or revoked; never stored on disk.
  std::optional<std::string> retired_key;
  Account account_state;
  std::unordered_map<std::string, DoneTotal> progress_by_game;
  std::unordered_map<std::string, std::string> unverified_versions;
  std::unordered_set<std::string> running_games;
  // Marked running, their record not yet written: whether a Stop came meanwhile.
  std::unordered_map<std::string, bool> starting_games;
  std::unordered_set<std::string> busy_games;  // claimed by a verify or an uninstall
  std::unordered_set<std::string> uninstalling_games;  // claimed by an uninstall: no install
  Installs install_roots;                      // the content of installs.json
  std::uint32_t failures = 0;                  // consecutive offline catalogue refreshes
  bool queue_paused = false;
};

class Launcher;

// A game claimed by a verify or an uninstall: while it lives the game is in busy_games and
// can be neither started nor claimed again.
class Busy {
 public:
  Busy(std::string game, Launcher& launcher) : game_(std::move(game)), launcher_(&launcher) {}
  Busy(Busy&& other) noexcept
      : game_(std::move(other.game_)), launcher_(std::exchange(other.launcher_, nullptr)) {}
  Busy& operator=(Busy&&) = delete;
  Busy(const Busy&) = delete;
  ~Busy();

  const std::string& game() const { return game_; }

 private:
  std::string game_;
  Launcher* launcher_;
};

// Shared by the launcher's tasks and the command layer. Operations that talk to the service
// block their caller until the service has answered; call them from a task.
class Launcher {
  struct Private {};

 public:
  // Loads or creates the device key, builds the service client and reads what the last run
  // left: broken caches are ignored, a broken settings.json or installs.json fails.
  static Result<std::shared_ptr<Launcher>> open(Config config);

  Launcher(Private, Config config, std::shared_ptr<Api> client, State state);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Read-only after opening.
  const Config base_config;
  const std::shared_ptr<Api> service_client;
  const Engine install_engine;

  std::weak_ptr<Launcher> weak() const { return weak_self; }

  // The game's build for this computer in the held catalogue (the first game with that id),
  // or none. The caller holds the state mutex and passes the state.
  std::optional<proto::api::Build> latest(const State& state, std::string_view game) const;
  bool is_running(std::string_view game);

  // Events go to every receiver subscribed at that moment; without one they are lost.
  // Emitting takes no lock and never waits.
  void emit(Event event) const;
  runtime::Receiver<Event> subscribe() const;

  // ---- The install queue and its worker (queue.cpp) ----

  // Queues the install or update of a catalogue game: CoreError::Unavailable without a
  // build for this computer, CoreError::Busy while it is being uninstalled; the first install
  // records the library folder in installs.json.
  Result<void> install(std::string_view game);
  // Queues every installed game whose latest build differs, while auto_update is on, and
  // clears the leftover staging of games that are up to date.
  void queue_updates();
  // The front entry as the current job, unless paused, busy or empty. Worker only.
  std::optional<std::pair<std::string, runtime::CancelToken>> start_next();
  // Books a download's result; the wait before the worker's next attempt, if any.
  std::optional<std::chrono::milliseconds> finish(
      const std::string& game, const Result<void>& result,
      std::optional<std::chrono::milliseconds>& backoff);
  // Stops the queue and cancels the current download; resume starts it again.
  void pause();
  void resume();
  std::vector<std::string> queue();  // front first
  bool paused();

  // ---- One game's download (queue.cpp) ----

  // Installs or updates the game to its latest build under the game's lock, then applies it
  // unless the game runs. Worker only.
  Result<void> download(const std::string& game, const runtime::CancelToken& cancel);
  // The game's lock: serialises download, verify and uninstall of one game.
  std::shared_ptr<std::mutex> lock_for(std::string_view game);
  // The game's folder in its recorded library, or none when no library is recorded.
  std::optional<GameDir> game_dir(std::string_view game);
  // Applies a complete staging (Event::Installed), or announces it (Event::Ready) while the
  // game runs. The caller holds apply_mutex. The applied version, or none.
  Result<std::optional<std::string>> apply_locked(const std::string& game, const GameDir& folder);

  // ---- Statuses and accessors ----

  Result<GameStatus> status(std::string_view game);
  std::optional<proto::api::Catalog> catalog();
  Installs installs();
  Settings settings();
  // Writes settings.json, then holds the new settings and queues updates; a failed write
  // changes nothing.
  Result<void> set_settings(Settings settings);

  // ---- The catalogue (catalog.cpp) ----

  // Fetches the catalogue with the held tag: true when a catalogue came and is now stored
  // and held, false on 304. Does the offline / online bookkeeping.
  Result<bool> refresh_catalog();
  // How long the catalogue timer waits before its next refresh.
  std::chrono::milliseconds catalog_wait();

  // ---- Playing (play.cpp) ----

  // Starts the installed game, after applying a waiting update.
  Result<void> play(std::string_view game);
  // Builds and spawns the game's process with its session file, records and watches it.
  Result<void> start(const std::string& game, const GameDir& folder, const std::string& version);
  // Books the end of a run: play time, last played, Event::Exited, then a waiting update.
  Result<void> ended(const std::string& game, const GameDir& folder, const Running& record,
                     std::int64_t end);
  // Kills the recorded process when the process table still shows it; a game still starting
  // is ended by its start once its record is written.
  Result<void> stop(std::string_view game);
  // Writes the game's session file; CoreError::Offline when the service cannot be reached
  // and no profile is cached (nothing is written then).
  Result<std::filesystem::path> write_session(const std::string& game);
  // The user's cached picture, fetched when missing; none on any failure.
  std::optional<std::filesystem::path> local_picture(std::string_view name);
  // Reads state.json, changes it and writes it back; no state.json is success.
  Result<void> update_state(const GameDir& folder, const std::function<void(GameState&)>& change);

  // ---- Verifying and uninstalling (queue.cpp) ----

  // Marks the game busy; for an uninstall also takes it out of the queue, cancels its download
  // and refuses installs until the claim ends.
  Result<Busy> claim(const std::string& game, bool to_uninstall = false);
  // The number of damaged files found and replaced.
  Result<std::uint64_t> verify(std::string_view game);
  Result<void> uninstall(std::string_view game);

  // ---- The account (account.cpp) ----

  Account account();
  // Stores the account; emits Event::Account when it differs from the one held.
  void set_account(Account account);
  // Runs one request made on the account's behalf. A service refusal with "banned",
  // "unknown_device" or "device_revoked" moves the account state, unless the device key
  // was replaced while the request ran; the result is returned unchanged either way.
  template <class Request>
  std::invoke_result_t<Request&> note(Request&& request) {
    const std::string before = public_key();
    auto result = request();
    if (!result) note_refusal(before, result.error());
    return result;
  }
  // Caches the profile (a failed write is ignored) and marks the account signed in.
  void keep_profile(const proto::api::Profile& profile);
  Result<proto::api::Me> me();
  // The account after fetching the profile; the three account verdicts count as success.
  Result<Account> sign_in();
  Result<proto::api::Me> update(proto::api::UpdateMe change);

  // A fresh client with a new key when the current key is retired; null to use
  // service_client.
  Result<std::shared_ptr<Api>> code_api();
  // Stores the fresh client's key as device.key, then gives it and its session to
  // service_client and clears the retired key.
  Result<void> adopt(std::shared_ptr<Api> fresh);
  Result<proto::api::Profile> register_profile(std::string invite, std::string username);
  // Links this computer with a link code, or recovers a profile with a recovery code.
  Result<proto::api::Profile> redeem(std::string code);
  Result<proto::api::Me> set_picture(std::vector<std::uint8_t> image);
  Result<proto::api::Me> clear_picture();
  Result<proto::api::Me> remove_device(std::int64_t id);
  Result<proto::api::IssuedCode> link_code();

  // ---- Pictures, artwork and release notes (images.cpp) ----

  // The cached file, fetched and checked against its name's digest when missing; a fetch
  // still going at the deadline, when one is given, fails as offline.
  Result<std::filesystem::path> picture_file(std::string_view name,
                                             std::optional<http::Deadline> deadline = {});
  Result<std::filesystem::path> asset_file(std::string_view name,
                                           std::optional<http::Deadline> deadline = {});
  // The cached file without any request: none when it is missing.
  Result<std::optional<std::filesystem::path>> cached_picture(std::string_view name) const;
  Result<std::optional<std::filesystem::path>> cached_asset(std::string_view name) const;
  // The notes of the signed manifest of the game's latest build for this computer.
  Result<std::string> latest_notes(std::string_view game);

 private:
  std::string public_key() const;
  void note_refusal(const std::string& key_before, const CoreError& error);
  // Posts a registration or redemption with the chosen client and the device name, keeps
  // a fresh key once the service accepted it, and reads the profile.
  using Enrol =
      std::function<Result<proto::api::Session>(Api& chosen, const std::string& device_name)>;
  Result<proto::api::Profile> identify(const Enrol& enrol);

  friend class Busy;

  // A game's folder status with the folder and the record files' identities it was read
  // under.
  struct KnownStatus {
    GameDir folder;
    std::optional<files::Identity> state;
    std::optional<files::Identity> staged;
    FolderStatus status;
  };
  // Reads the record files only when one of them changed since the last status of the game.
  Result<FolderStatus> folder_status(const std::string& game, const GameDir& folder);

  // Watches the games that an earlier run left running, or books their end.
  void reattach();

  std::weak_ptr<Launcher> weak_self;
  const std::shared_ptr<runtime::Notify> wake_worker = std::make_shared<runtime::Notify>();
  const std::shared_ptr<runtime::Notify> wake_catalog = std::make_shared<runtime::Notify>();
  runtime::Broadcast<Event> event_sender;
  runtime::Guarded<State> shared_state;
  runtime::KeyedLocks game_locks;
  // For statuses only: play, stop and the booking of a run read state.json afresh.
  runtime::Guarded<std::unordered_map<std::string, KnownStatus>> known_statuses;
  // Serialises claiming, starting and applying. Order: game lock, apply_mutex, shared_state.
  std::mutex apply_mutex;
  // Registrations and redemptions run one at a time, so that device.key and the client
  // never end up holding different keys.
  std::mutex identity_mutex;
};

// The queue worker's body: works the queue until the launcher is gone.
void worker(std::weak_ptr<Launcher> launcher, std::shared_ptr<runtime::Notify> wake);
// The catalogue timer's body: refreshes after each catalog_wait until the launcher is gone.
void catalog_timer(std::weak_ptr<Launcher> launcher, std::shared_ptr<runtime::Notify> wake);

}  // namespace quarvel::core

namespace quarvel::proto::json {

template <>
struct Codec<core::DoneTotal> {
  static Result<Value> write(const core::DoneTotal& progress);
};

template <>
struct Record<core::Installed> {
  using I = core::Installed;
  static constexpr std::string_view name = "Installed";
  static constexpr auto fields =
      std::tuple{required("version", &I::version),          required("size", &I::size),
                 required("installed_at", &I::installed_at), required("playtime", &I::playtime),
                 optional("last_played", &I::last_played),   required("folder", &I::folder),
                 required("notes", &I::notes)};
};

template <>
struct Record<core::GameStatus> {
  using G = core::GameStatus;
  static constexpr std::string_view name = "GameStatus";
  static constexpr auto fields =
      std::tuple{optional("installed", &G::installed), optional("latest", &G::latest),
                 required("queued", &G::queued),       optional("progress", &G::progress),
                 optional("ready", &G::ready),         required("running", &G::running),
                 optional("unverified", &G::unverified)};
};

// {"event": name} followed by the variant's fields.
template <>
struct Codec<core::Event> {
  static Result<Value> write(const core::Event& event);
};

template <>
struct Record<core::CachedCatalog> {
  static constexpr std::string_view name = "CachedCatalog";
  static constexpr auto fields = std::tuple{optional("etag", &core::CachedCatalog::etag),
                                            required("catalog", &core::CachedCatalog::catalog)};
};

}  // namespace quarvel::proto::json
