// The launcher: the one object of the core that owns its state, with its configuration,
// the state behind its mutex and the events it publishes. Its operations live in the
// module of their subsystem (account.cpp, images.cpp, ...); this header declares them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarvel/core/account.hpp"
#include "quarvel/core/error.hpp"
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

// The launcher's mutable state, behind its mutex.
struct State {
  Settings held_settings;
  std::optional<proto::api::Catalog> held_catalog;
  std::optional<std::string> catalog_etag;  // changes together with held_catalog
  // The public key that the service last banned or revoked; never stored on disk.
  std::optional<std::string> retired_key;
  Account account_state;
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
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Read-only after opening.
  const Config base_config;
  const std::shared_ptr<Api> service_client;

  std::weak_ptr<Launcher> weak() const { return weak_self; }

  // The game's build for this computer in the held catalogue (the first game with that id),
  // or none. The caller holds the state mutex and passes the state.
  std::optional<proto::api::Build> latest(const State& state, std::string_view game) const;

  // Events go to every receiver subscribed at that moment; without one they are lost.
  // Emitting takes no lock and never waits.
  void emit(Event event) const;
  runtime::Receiver<Event> subscribe() const;

  std::optional<proto::api::Catalog> catalog();
  Settings settings();
  // Writes settings.json, then holds the new settings; a failed write changes nothing.
  Result<void> set_settings(Settings settings);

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

  // The cached file, fetched and checked against its name's digest when missing.
  Result<std::filesystem::path> picture_file(std::string_view name);
  Result<std::filesystem::path> asset_file(std::string_view name);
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

  std::weak_ptr<Launcher> weak_self;
  runtime::Broadcast<Event> event_sender;
  runtime::Guarded<State> shared_state;
  // Registrations and redemptions run one at a time, so that device.key and the client
  // never end up holding different keys.
  std::mutex identity_mutex;
};

}  // namespace quarvel::core

namespace quarvel::proto::json {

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
