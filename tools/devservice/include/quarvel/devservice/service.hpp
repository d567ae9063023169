// The local stand-in for the Quarvel service: a real HTTP server on 127.0.0.1 with the
// service's endpoints, sample data set up through this class, scripted faults and a log of
// every request, for the launcher's tests and the demo.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/devservice/crypto.hpp"
#include "quarvel/devservice/publish.hpp"

namespace quarvel::devservice {

struct Options {
  int port = 0;  // 0: any free port, see `Service::port`
  // When set, published contents and manifests are kept as files there
  // (`v1/blobs/{sha256}`, manifests at their URL path) instead of in memory.
  std::optional<std::filesystem::path> data_dir = std::nullopt;
  // Bytes a second that all content (blob) answers share, like one network link; 0: as fast
  // as loopback goes.
  std::uint64_t pace = 0;
};

// What a scripted fault does to a request that it matches.
struct Fault {
  enum class Kind {
    Status,       // answer `status`, with an error body when `error` is set, else empty
    Stall,        // wait `interval` (or until the service stops), then answer normally
    CutBody,      // announce the whole length, send `bytes` of the body, close the connection
    IgnoreRange,  // answer a range request with 200 and the whole content
    NoLength,     // send the body chunked, without Content-Length
    Corrupt,      // flip one byte in the middle of the body
    ShortBody,    // leave the last `bytes` of the body out (Content-Length matches)
    Trickle,      // send `bytes` every `interval`
    Hold,         // wait until `released` is ready (or the service stops), then answer normally
  };
  Kind kind = Kind::Status;
  int status = 0;
  std::optional<std::string> error;
  std::string message;
  std::size_t bytes = 0;
  std::chrono::milliseconds interval{0};
  std::shared_future<void> released = {};

  static Fault answer(int status);
  static Fault answer(int status, std::string error, std::string message = "scripted failure");
  static Fault session_expired();  // 401 "session_expired"
  static Fault banned();           // 403 "banned"
  static Fault stall(std::chrono::milliseconds duration);
  static Fault cut(std::size_t after_bytes);
  static Fault ignore_range();
  static Fault no_length();
  static Fault corrupt();
  static Fault short_body(std::size_t missing_bytes);
  static Fault trickle(std::size_t bytes, std::chrono::milliseconds interval);
  // For a test that acts while the request waits and then lets it go on.
  static Fault hold(std::shared_future<void> released);
};

struct LoggedRequest {
  std::string method;
  std::string path;            // as sent, still percent-encoded
  std::string query;           // as sent, without the "?"; empty when there is none
  bool authorization = false;  // an Authorization header was sent
  std::optional<std::string> if_none_match;
  std::optional<std::string> range;
  std::optional<std::string> content_type;
  std::string body;
  int status = 0;  // the status answered; 0 while the answer is still being made
};

struct GameInfo {
  std::string id;
  std::string title = {};
  std::string description = {};
  std::int64_t sort = 0;
  std::string cover = {};  // artwork names, see `Service::add_asset`
  std::string banner = {};
  std::string icon = {};
};

// A catalogue entry for one platform of a game.
struct CatalogBuild {
  std::string version;
  std::uint64_t size = 0;
  std::string manifest_url;
};

// Members carry initialisers so that designated initialisers may leave any out.
struct BuildOptions {
  std::optional<std::string> launch = std::nullopt;  // default: the first executable file
  std::vector<std::string> args = {};
  std::string notes = {};
  std::optional<std::int64_t> published_at = std::nullopt;  // default: the service's clock
};

struct DeviceView {
  std::int64_t id = 0;
  std::string uid;
  std::string name;
  std::string public_key;
  std::int64_t created_at = 0;
  std::int64_t last_seen_at = 0;
  bool revoked = false;
};

struct UserView {
  std::string uid;
  std::string username;
  std::string picture;
  bool banned = false;
  std::vector<DeviceView> devices;  // revoked ones included
};

// A release of the launcher itself, offered by the self-update feed.
struct LauncherRelease {
  std::string version;
  std::optional<std::string> notes = std::nullopt;
  std::string package;    // the application image's bytes
  std::string signature;  // standard base64 of the package's minisign signature file
  std::string platform = "linux-x86_64";  // the key under "platforms"
};

class Service {
 public:
  explicit Service(Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own until `stop` or destruction.
  std::expected<void, std::string> start();
  void stop();
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // The clock of the service (tokens, challenges, codes, tickets): the system clock
  // unless set; `advance` moves whichever is in use.
  std::int64_t now() const;
  void set_now(std::int64_t unix_seconds);
  void advance(std::int64_t seconds);
  void use_system_clock();

  // The publishing key signs the builds added after it is set.
  void set_publish_seed(const crypto::Seed& seed);
  std::string publish_key() const;

  // Catalogue and contents. Games are listed in the order they were added.
  void add_game(GameInfo game);
  // Publishes files as the game's current build for the platform.
  std::expected<publish::Build, std::string> add_build(const std::string& game,
                                                       const std::string& version,
                                                       const std::string& platform,
                                                       std::vector<publish::File> files,
                                                       BuildOptions options = {});
  // Points the catalogue at any build entry, published or not.
  void set_build(const std::string& game, const std::string& platform, CatalogBuild build);
  void remove_build(const std::string& game, const std::string& platform);
  // Serves `body` as the answer of the manifest request at `url`.
  void put_manifest(const std::string& url, std::string body);
  // Stores a content compressed under its digest; answers the digest.
  std::expected<std::string, std::string> put_content(std::string_view content);
  // Stores any bytes as the body served for a digest.
  std::expected<void, std::string> put_blob(const std::string& sha256, std::string body);
  void remove_blob(const std::string& sha256);
  // Stores artwork; answers its name, digest "." extension.
  std::string add_asset(std::string bytes, const std::string& extension);
  // Serves this text as the catalogue instead of the one made of the games.
  void set_catalog_body(std::optional<std::string> body);
  std::string catalog_etag() const;

  // The launcher's own update feed (v1/launcher/update/TARGET/ARCH/VERSION): 204 while
  // no release is set, else the release document; its package is v1/launcher/package.
  void set_launcher_release(std::optional<LauncherRelease> release);

  // Accounts.
  std::string add_invite();
  std::string add_user(const std::string& username);  // answers the uid
  std::int64_t add_device(const std::string& uid, const std::string& public_key,
                          const std::string& name);
  std::string add_link_code(const std::string& uid);
  std::string add_recovery_code(const std::string& uid);
  void expire_code(const std::string& code);
  std::string add_picture(std::string bytes);  // answers the picture name
  void set_user_picture(const std::string& uid, const std::string& picture);
  void set_banned(const std::string& uid, bool banned);
  void revoke_device(std::int64_t id);
  std::optional<UserView> user(const std::string& uid) const;
  std::optional<UserView> user_of_key(const std::string& public_key) const;
  // Sessions started after this last `seconds`.
  void set_token_lifetime(std::int64_t seconds);
  // Every session held now ends at once (the next use answers 401 "session_expired").
  void expire_sessions();

  // Scripted faults: the next `times` requests whose method matches (empty: any) and whose
  // path starts with `path_prefix` meet the fault. Faults are tried in the order added.
  void fault(std::string method, std::string path_prefix, int times, Fault fault);
  void clear_faults();

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(const std::string& method,
                                      const std::string& path_prefix) const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::devservice
