// Inside the stand-in service: what it holds, and the request and answer shapes that the
// route handlers work on (free of the HTTP library).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarvel/devservice/codes.hpp"
#include "quarvel/devservice/crypto.hpp"
#include "quarvel/devservice/service.hpp"

namespace httplib {
class Server;
}

namespace quarvel::devservice {

using Json = nlohmann::ordered_json;

constexpr std::int64_t link_code_lifetime = 600;

// An answer body: bytes in memory or a file, possibly a window of it.
struct Payload {
  std::shared_ptr<const std::string> memory;
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  static Payload of(std::string bytes);
  static Payload shared(std::shared_ptr<const std::string> bytes);
  // Reads the window into `out`; false when the file cannot be read.
  bool read(std::uint64_t from, std::size_t count, std::string& out) const;
};

struct Reply {
  int status = 200;
  std::string content_type;
  Payload body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool ranges = false;  // a range request may take a part of the body
};

Reply json_reply(int status, const Json& body);
Reply error_reply(int status, std::string code, std::string message);
Reply empty_reply(int status);

// One request as the routes see it.
struct Call {
  std::string method;
  std::vector<std::string> segments;  // the path's segments, percent-decoded
  std::string body;
  std::optional<std::string> authorization;
  std::optional<std::string> if_none_match;
  std::multimap<std::string, std::string> params;  // the query, decoded
};

struct User {
  std::string uid;
  std::string username;
  std::string picture;
  bool banned = false;
};

// A device holds nothing beyond what the test view shows.
using Device = DeviceView;

struct Session {
  std::int64_t device = 0;
  std::int64_t expires_at = 0;
};

struct IssuedCodeEntry {
  codes::Kind kind = codes::Kind::Invite;
  std::string uid;  // the profile a link or recovery code joins
  std::optional<std::int64_t> expires_at;
  bool used = false;
};

struct Game {
  GameInfo info;
  std::vector<std::pair<std::string, CatalogBuild>> builds;  // in platform order
};

struct Asset {
  std::string content_type;
  std::shared_ptr<const std::string> bytes;
};

struct State {
  std::optional<std::int64_t> fixed_now;
  std::int64_t clock_offset = 0;
  std::int64_t token_lifetime = 3600;
  crypto::Signer signer;

  std::map<std::string, User> users;
  std::map<std::int64_t, Device> devices;
  std::int64_t next_device = 1;
  std::map<std::string, Session> sessions;
  std::map<std::string, std::int64_t> challenges;  // nonce → expiry
  std::map<std::string, IssuedCodeEntry> codes;    // by canonical text
  std::map<std::string, std::shared_ptr<const std::string>> pictures;
  std::map<std::string, Asset> assets;

  std::vector<Game> games;
  std::optional<std::string> catalog_body;
  std::map<std::string, std::shared_ptr<const std::string>> manifests;  // by normalised path
  std::map<std::string, std::shared_ptr<const std::string>> blobs;      // when kept in memory
  std::optional<LauncherRelease> launcher_release;

  explicit State(const crypto::Seed& seed) : signer(seed) {}
  std::int64_t now() const;
  // Answers the new uid.
  std::string add_user(const std::string& username);
  Device& add_device(const std::string& uid, const std::string& public_key,
                     const std::string& name);
  // Answers the new code's canonical text.
  std::string add_code(codes::Kind kind, const std::string& uid,
                       std::optional<std::int64_t> expires_at);
};

struct FaultRule {
  std::string method;
  std::string prefix;
  int remaining = 0;
  Fault fault;
};

struct Service::Impl {
  Options options;
  mutable std::mutex mutex;
  State state;

  mutable std::mutex log_mutex;
  std::vector<LoggedRequest> log;
  std::vector<std::uint64_t> log_ids;  // beside `log`, to find an entry whose answer ends

  std::mutex fault_mutex;
  std::vector<FaultRule> faults;

  // Waits of stalls and trickles end early when the service stops.
  std::mutex stop_mutex;
  std::condition_variable stop_signal;
  bool stopping = false;
  std::chrono::steady_clock::time_point paced_until{};  // under stop_mutex

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  // The accounts kept in the data folder: the text last written and the pictures there.
  // When they cannot be read nothing is written over them and `start` refuses.
  std::string kept_accounts;
  std::set<std::string> kept_pictures;
  std::optional<std::string> unread_accounts;

  explicit Impl(Options options);
  ~Impl();
  // Waits for `duration`; false when the service stopped meanwhile.
  bool pause(std::chrono::milliseconds duration);
  // Waits until `released` is ready; false when the service stopped first.
  bool hold(const std::shared_future<void>& released);
  // Waits until `bytes` more fit in the shared pace of content answers; false when the
  // service stopped meanwhile.
  bool pace(std::size_t bytes);
  std::optional<std::filesystem::path> blob_file(const std::string& sha256) const;
};

// The accounts kept in a data folder: read back once, at construction; written again
// (whatever changed) after each change, under the state mutex.
std::expected<void, std::string> read_accounts(Service::Impl& impl);
void keep_accounts(Service::Impl& impl);

// Normalised key of a service path: its non-empty segments joined by "/".
std::string path_key(const std::vector<std::string>& segments);

// Routes; each runs under the state mutex.
std::optional<Reply> account_route(Service::Impl& impl, const Call& call);
std::optional<Reply> content_route(Service::Impl& impl, const Call& call);
std::optional<Reply> launcher_route(Service::Impl& impl, const Call& call);

// The device a bearer token belongs to, or the refusal to answer.
struct Caller {
  std::string uid;
  std::int64_t device = 0;
};
std::expected<Caller, Reply> authorize(State& state, const Call& call);

std::string catalog_text(const State& state);
std::string etag_of(std::string_view body);

}  // namespace quarvel::devservice
