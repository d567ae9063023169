// The one client of the service: addresses under the base address, the rule that turns every
// answer into a success or a CoreError, and the authenticated request path that signs in with
// the device key, reuses the session token and renews it once when the service asks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvel/core/error.hpp"
#include "quarvel/core/http.hpp"
#include "quarvel/core/runtime.hpp"
#include "quarvel/core/url.hpp"
#include "quarvel/proto/api.hpp"
#include "quarvel/proto/ed.hpp"
#include "quarvel/proto/json.hpp"
#include "quarvel/proto/manifest.hpp"
#include "quarvel/proto/proof.hpp"

namespace quarvel::core::client {

using proto::KeyPair;
using proto::Purpose;
using proto::api::Session;

// The answer to a catalogue request: unchanged since the tag that was sent, or a new
// catalogue with the tag of its answer (none when the answer had no usable ETag).
struct CatalogReply {
  struct NotModified {
    bool operator==(const NotModified&) const = default;
  };
  struct Changed {
    proto::api::Catalog catalog;
    std::optional<std::string> etag;
    bool operator==(const Changed&) const = default;
  };
  std::variant<NotModified, Changed> value;

  bool not_modified() const { return std::holds_alternative<NotModified>(value); }
  const Changed* changed() const { return std::get_if<Changed>(&value); }
  bool operator==(const CatalogReply&) const = default;
};

// A challenge signed for one purpose.
struct Proof {
  std::string nonce;
  std::string signature;
};

// Makes a ready request from the session token; may be called twice and builds the same
// request each time.
using BuildRequest = std::function<http::Request(const std::string& token)>;

// Shared by the launcher, the engine and its downloaders; safe for concurrent use.
class Api {
 public:
  // The time-outs are 10 s to connect and 60 s between two pieces of an answer; tests
  // shorten them.
  static Result<std::shared_ptr<Api>> make(std::string_view base, KeyPair key,
                                           http::Options timeouts = {});

  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Addresses under the base address.
  url::Url url(std::span<const std::string_view> pieces) const;
  url::Url url(std::initializer_list<std::string_view> pieces) const;
  url::Url url_of_path(std::string_view path) const;
  std::string service() const;

  // The device key and the session; every accessor hands out a copy.
  std::string public_key() const;
  KeyPair key() const;
  void set_key(KeyPair key);
  std::optional<Session> session() const;
  void set_session(std::optional<Session> session);
  Session keep(Session session);
  std::optional<std::string> valid_token() const;

  // One request under the answer rule; a success keeps its body unread.
  Result<http::Response> send(http::Request request,
                              const runtime::CancelToken* cancel = nullptr) const;
  // Through a token: signs in when none is valid, and once more after a 401 that says the
  // session is no longer good.
  Result<http::Response> authed(const BuildRequest& build,
                                const runtime::CancelToken* cancel = nullptr);

  Result<Proof> proof(Purpose purpose, const runtime::CancelToken* cancel = nullptr) const;
  Result<Session> login(const runtime::CancelToken* cancel = nullptr);

  // The request helpers.
  template <class T>
  Result<T> get_json(std::string_view method, std::initializer_list<std::string_view> pieces);
  template <class T, class Body>
  Result<T> send_json(std::string_view method, std::initializer_list<std::string_view> pieces,
                      const Body& record);
  template <class T, class Body>
  Result<T> post_json(std::initializer_list<std::string_view> pieces, const Body& record,
                      const runtime::CancelToken* cancel = nullptr) const;

  // The endpoints.
  Result<proto::api::CodeInfo> code_info(std::string_view code) const;
  Result<proto::api::UsernameCheck> check_username(std::string_view name,
                                                   const std::optional<std::string>& invite);
  Result<Session> register_profile(std::string_view code, std::string_view username,
                                   std::string_view device_name);
  Result<Session> redeem(std::string_view word, Purpose purpose, std::string_view code,
                         std::string_view device_name);
  Result<proto::api::Me> me();
  Result<proto::api::Me> update_me(const proto::api::UpdateMe& change);
  Result<proto::api::PictureSet> set_picture(std::span<const std::uint8_t> image);
  Result<void> clear_picture();
  Result<proto::api::IssuedCode> link_code();
  Result<void> remove_device(std::int64_t id);
  Result<proto::api::TicketResponse> ticket(std::string_view game);
  Result<CatalogReply> catalog(const std::optional<std::string>& etag);
  Result<proto::manifest::SignedManifest> manifest(std::string_view path,
                                                   const runtime::CancelToken* cancel = nullptr);
  // The content answer with its body unread, for the caller to stream; `cancel` stops the
  // sign-in, the request and the body.
  Result<http::Response> blob(std::string_view sha256, std::uint64_t offset,
                              const runtime::CancelToken* cancel = nullptr);
  // Images; past the deadline, when one is given, the fetch fails as offline.
  Result<std::string> asset(std::string_view name,
                            std::optional<http::Deadline> deadline = std::nullopt);
  Result<std::string> picture(std::string_view digest,
                              std::optional<http::Deadline> deadline = std::nullopt) const;

 private:
  Api(url::Url base, http::HttpClient http, KeyPair key);

  http::Request request(std::string_view method, url::Url address) const;
  static http::Request bearer(http::Request request, const std::string& token);
  Session keep_if_current(Session session, std::uint64_t generation);
  Result<Session> post_session(std::initializer_list<std::string_view> pieces, const auto& record,
                               std::uint64_t generation,
                               const runtime::CancelToken* cancel = nullptr);
  Result<http::Response> authed_json(std::string_view method, const url::Url& address,
                                     std::optional<std::string> body,
                                     const runtime::CancelToken* cancel = nullptr);

  const url::Url base_;
  const http::HttpClient http_;
  // Both locks are held only to copy, sign or replace, never across a wait.
  mutable runtime::Guarded<KeyPair> key_;
  // Bumped with every new key, so that a sign-in for the old key never stores its session.
  std::atomic<std::uint64_t> key_generation_{0};
  mutable runtime::Guarded<std::optional<Session>> session_;
};

// Every byte a tab or visible ASCII: an entity tag that is kept and sent back.
bool plain_header_text(std::string_view value);

// Reading answers.
CoreError bad_response(std::uint16_t status, std::string message);
CoreError offline(const http::Error& error);

// The most bytes read into memory from one answer: error bodies and the small records of
// sign-in, account, codes and tickets; pictures and artwork; the catalogue and manifests
// (a manifest of a million files, its text escaped inside the signed record).
inline constexpr std::size_t small_answer_limit = 4u << 20;
inline constexpr std::size_t image_answer_limit = 32u << 20;
inline constexpr std::size_t listing_answer_limit = 512u << 20;

// The whole body, read once; none when it is longer than `limit` (what came is dropped).
Result<std::optional<std::string>> read_body(http::Response& response, std::size_t limit);
// The whole body of a successful answer; one longer than `limit` is bad_response
// "unexpected answer from the service: answer larger than {limit} bytes".
Result<std::string> read_answer(http::Response& response, std::size_t limit);
// The whole body of a successful answer as the record T.
template <class T>
Result<T> json(http::Response& response, std::size_t limit = small_answer_limit) {
  const auto status = response.status();
  auto body = read_answer(response, limit);
  if (!body) return std::unexpected(body.error());
  auto record = proto::json::from_text<T>(*body);
  if (!record)
    return std::unexpected(
        bad_response(status, "unexpected answer from the service: " + record.error().message));
  return *std::move(record);
}

// The compact JSON text of a request body; a record that cannot be written is a request that
// cannot be built.
template <class T>
Result<std::string> json_body(const T& record) {
  auto text = proto::json::try_compact(record);
  if (!text) return std::unexpected(CoreError::offline(text.error().message));
  return *std::move(text);
}

// The request with the text as its JSON body.
http::Request with_json(http::Request request, std::string_view body);

template <class T>
Result<T> Api::get_json(std::string_view method, std::initializer_list<std::string_view> pieces) {
  auto response = authed_json(method, url(pieces), std::nullopt);
  if (!response) return std::unexpected(response.error());
  return json<T>(*response);
}

template <class T, class Body>
Result<T> Api::send_json(std::string_view method, std::initializer_list<std::string_view> pieces,
                         const Body& record) {
  auto body = json_body(record);
  if (!body) return std::unexpected(body.error());
  auto response = authed_json(method, url(pieces), *std::move(body));
  if (!response) return std::unexpected(response.error());
  return json<T>(*response);
}

template <class T, class Body>
Result<T> Api::post_json(std::initializer_list<std::string_view> pieces, const Body& record,
                         const runtime::CancelToken* cancel) const {
  auto body = json_body(record);
  if (!body) return std::unexpected(body.error());
  auto response = send(with_json(request("POST", url(pieces)), *body), cancel);
  if (!response) return std::unexpected(response.error());
  return json<T>(*response);
}

}  // namespace quarvel::core::client

namespace quarvel::core {
using client::Api;
using client::CatalogReply;
}  // namespace quarvel::core
