/*
 * Turns the launcher's calls into HTTP requests under one base address and their outcomes into
 * values or CoreErrors. Requests pass through send, which sorts answers by status; calls made
 * through authed also get a bearer token and may sign in again. Signing in has two steps: proof
 * signs a nonce from the service with the device key, and post_session trades that signature for a
 * session. Key, generation counter and session are shared by concurrent calls, so a key change
 * bumps the counter before it clears the session, and a sign-in reads the counter before it
 * starts.
 */
#include "quarvel/core/client.hpp"

#include <limits>
#include <utility>

#include "quarvel/proto/time.hpp"

namespace quarvel::core::client {

namespace {

// Tokens are reused only while more than this many seconds of their life remain.
constexpr std::int64_t token_margin = 60;

// Relies on send passing 502 to 504, so the default case stands for 504.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Gateway Timeout";
  }
}

// Picks the refusals that a new login can cure. A 401 with another code, such as a verdict on the
// device, goes back to the caller instead of causing a login.
bool renews_session(const CoreError& error) {
  const auto* service = error.get<CoreError::Service>();
  return service && service->status == 401 &&
         (service->code == "session_expired" || service->code == "unauthorized");
}

}  // namespace

// Accepts tab and printable ASCII, so a value holding a line break or a byte above 0x7e is
// refused; an empty value passes.
bool plain_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// The status is kept even when it was a success: an oversized 200 answer becomes a bad_response
// with status 200. verdict_of in account.cpp does not know this code, so such an error leaves the
// account state alone.
CoreError bad_response(std::uint16_t status, std::string message) {
  return CoreError::service("bad_response", std::move(message), status);
}

// Cancellation is tested first, because a cancelled transfer also arrives as an http::Error and
// would otherwise be reported as being offline.
CoreError offline(const http::Error& error) {
  if (error.cancelled()) return CoreError::cancelled();
  return CoreError::offline(error.message);
}

// Has three outcomes: an error when the transfer fails, an empty optional when the body exceeds
// the limit, and the body otherwise. A body of exactly `limit` bytes is accepted.
Result<std::optional<std::string>> read_body(http::Response& response, std::size_t limit) {
  const auto announced = response.content_length();
  if (announced && *announced > limit) return std::optional<std::string>();
  std::string body;
  // The check above bounds this, so an announced length cannot reserve more than the limit.
  if (announced) body.reserve(static_cast<std::size_t>(*announced));
  for (;;) {
    auto piece = response.read();
    if (!piece) return std::unexpected(offline(piece.error()));
    // An empty piece marks the end of the body.
    if (piece->empty()) return std::optional<std::string>(std::move(body));
    // The body never grows past the limit, so the subtraction cannot wrap; adding the sizes
    // instead could. With limit 10 and 8 bytes held, a piece of 3 exceeds the remaining 2 and
    // reading stops. This check also covers answers that announce no length.
    if (piece->size() > limit - body.size()) return std::optional<std::string>();
    body.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
}

Result<std::string> read_answer(http::Response& response, std::size_t limit) {
  const auto status = response.status();
  auto body = read_body(response, limit);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!*body)
    return std::unexpected(
        bad_response(status, "unexpected answer from the service: answer larger than " +
                                 std::to_string(limit) + " bytes"));
  return **std::move(body);
}

namespace {

// The error of an answer whose status is no success: the service's own from its error body,
// else bad_response "the service answered HTTP {status}".
CoreError refusal(http::Response& answer) {
  const auto status = answer.status();
  auto body = read_body(answer, small_answer_limit);
  // A connection lost while the error body is read is reported as offline or cancelled, not as a
  // refusal by the service.
  if (!body) return std::move(body.error());
  // An error body too long to be one is read no further and counts as none.
  std::optional<proto::api::ErrorBody> error;
  if (*body) {
    if (auto parsed = proto::json::from_text<proto::api::ErrorBody>(**body)) error = *parsed;
  }
  if (!error) return bad_response(status, "the service answered HTTP " + std::to_string(status));
  return CoreError::service(std::move(error->error), std::move(error->message), status);
}

}  // namespace

http::Request with_json(http::Request request, std::string_view body) {
  request.headers.push_back({"Content-Type", "application/json"});
  request.body.emplace(body.begin(), body.end());
  return request;
}

// Checks the address once, here, because url::join requires a base that can serve as one. Relative
// text, opaque addresses and schemes other than http and https give bad_url before an HTTP client
// is created.
Result<std::shared_ptr<Api>> Api::make(std::string_view base, KeyPair key, http::Options timeouts) {
  auto parsed = url::Url::parse(base);
  if (!parsed || !parsed->can_be_base() ||
      (parsed->scheme() != "https" && parsed->scheme() != "http"))
    return std::unexpected(CoreError::bad_url(std::string(base)));
  auto http = http::HttpClient::create(timeouts);
  if (!http) return std::unexpected(offline(http.error()));
  return std::shared_ptr<Api>(new Api(*std::move(parsed), *std::move(http), std::move(key)));
}

Api::Api(url::Url base, http::HttpClient http, KeyPair key)
    : base_(std::move(base)), http_(std::move(http)), key_(std::move(key)) {}

// Addresses.

url::Url Api::url(std::span<const std::string_view> pieces) const {
  return url::join(base_, pieces);
}

url::Url Api::url(std::initializer_list<std::string_view> pieces) const {
  return url(std::span(pieces.begin(), pieces.size()));
}

url::Url Api::url_of_path(std::string_view path) const { return url::join_path(base_, path); }

// Gives the form that SessionFile::service asks for, without a trailing "/".
std::string Api::service() const {
  auto text = base_.text();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Key and session.

std::string Api::public_key() const { return key_.lock()->public_key(); }

// Builds a second KeyPair from the secret while the lock is held, so a later set_key does not
// affect the caller's key.
KeyPair Api::key() const { return KeyPair::from_secret(key_.lock()->secret()); }

// A session belongs to the key that signed in for it, so replacing the key drops it. A caller that
// already holds a session for the new key must store it after this call, as Launcher::adopt does;
// stored earlier, it would be cleared here.
void Api::set_key(KeyPair key) {
  {
    auto held = key_.lock();
    *held = std::move(key);
    ++key_generation_;
  }
  // Runs after the key lock is released, so the key and session locks are not held together.
  set_session(std::nullopt);
}

std::optional<Session> Api::session() const { return *session_.lock(); }

void Api::set_session(std::optional<Session> session) { *session_.lock() = std::move(session); }

Session Api::keep(Session session) {
  *session_.lock() = session;
  return session;
}

// Hands the session back even when it is not stored. If a login began at generation 4 and set_key
// has since made it 5, the caller still gets its session, but later calls do not find it in
// session_.
Session Api::keep_if_current(Session session, std::uint64_t generation) {
  auto held = session_.lock();
  // Checked under the session lock: set_key bumps the generation before it clears the
  // session, so a session stored before the bump is cleared after it.
  if (key_generation_.load() == generation) *held = session;
  return session;
}

// With the margin of 60 and now = 1000, a session expiring at 1060 counts as spent and one
// expiring at 1061 is still used. None tells authed to log in first.
std::optional<std::string> Api::valid_token() const {
  const auto now = proto::time::now_unix();
  auto held = session_.lock();
  if (!*held) return std::nullopt;
  const auto expires_at = (*held)->expires_at;
  // expires_at - 60 <= now, without overflow for any expires_at.
  if (expires_at < std::numeric_limits<std::int64_t>::min() + token_margin ||
      expires_at - token_margin <= now)
    return std::nullopt;
  return (*held)->token;
}

// Requests and the answer rule.

http::Request Api::request(std::string_view method, url::Url address) const {
  http::Request req;
  req.method = std::string(method);
  req.url = address.text();
  return req;
}

http::Request Api::bearer(http::Request request, const std::string& token) {
  request.headers.push_back({"Authorization", "Bearer " + token});
  return request;
}

// Lets 304 through as a success because catalog needs to see it. 502 to 504 count as offline
// without reading the body; any other status, 500 and redirects included, becomes a refusal.
Result<http::Response> Api::send(http::Request request, const runtime::CancelToken* cancel) const {
  auto answer = cancel ? http_.send(std::move(request), *cancel) : http_.send(std::move(request));
  if (!answer) return std::unexpected(offline(answer.error()));
  const int status = answer->status();
  if ((status >= 200 && status <= 299) || status == 304) return *std::move(answer);
  if (status >= 502 && status <= 504)
    return std::unexpected(CoreError::offline("the service answered HTTP " +
                                              std::to_string(status) + " " +
                                              std::string(reason_phrase(status))));
  return std::unexpected(refusal(*answer));
}

// `build` may run twice, so it must produce a complete request each time and not move from what it
// captured. In the longest case there are six requests: challenge, login and the call, then the
// same three again after a refused token.
Result<http::Response> Api::authed(const BuildRequest& build, const runtime::CancelToken* cancel) {
  auto token = valid_token();
  if (!token) {
    auto session = login(cancel);
    if (!session) return std::unexpected(session.error());
    token = std::move(session->token);
  }
  auto answer = send(build(*token), cancel);
  // Reached when the token looked valid by the local clock but the service refused it. The retry
  // happens once; a second refusal is returned as it is, so the call cannot loop.
  if (answer || !renews_session(answer.error())) return answer;
  auto session = login(cancel);
  if (!session) return std::unexpected(session.error());
  return send(build(session->token), cancel);
}

Result<http::Response> Api::authed_json(std::string_view method, const url::Url& address,
                                        std::optional<std::string> body,
                                        const runtime::CancelToken* cancel) {
  // Kept as a template: bearer takes its request by value, so each attempt starts from a copy
  // without an old Authorization header.
  const auto base = request(method, address);
  return authed(
      [&](const std::string& token) {
        auto req = bearer(base, token);
        return body ? with_json(std::move(req), *body) : req;
      },
      cancel);
}

// Sign-in.

Result<Proof> Api::proof(Purpose purpose, const runtime::CancelToken* cancel) const {
  auto answer = send(request("POST", url({"v1", "auth", "challenge"})), cancel);
  if (!answer) return std::unexpected(answer.error());
  auto challenge = json<proto::api::Challenge>(*answer);
  if (!challenge) return std::unexpected(challenge.error());
  // Signs before the nonce is moved into the result below. The key stays locked while signing, so
  // set_key cannot replace it halfway.
  auto signature = proto::proof::prove(*key_.lock(), purpose, challenge->nonce);
  return Proof{std::move(challenge->nonce), std::move(signature)};
}

Result<Session> Api::post_session(std::initializer_list<std::string_view> pieces,
                                  const auto& record, std::uint64_t generation,
                                  const runtime::CancelToken* cancel) {
  auto session = post_json<Session>(pieces, record, cancel);
  if (!session) return std::unexpected(session.error());
  return keep_if_current(*std::move(session), generation);
}

Result<Session> Api::login(const runtime::CancelToken* cancel) {
  // Must be read before the proof. Read later, it could already count a key change made during the
  // exchange, and a session for the old key would be stored as current.
  const auto generation = key_generation_.load();
  auto proved = proof(Purpose::Login, cancel);
  if (!proved) return std::unexpected(proved.error());
  const proto::api::LoginRequest body{.public_key = public_key(),
                                      .nonce = std::move(proved->nonce),
                                      .signature = std::move(proved->signature)};
  return post_session({"v1", "auth", "login"}, body, generation, cancel);
}

// Sends no bearer token, since the signature proves the key. Launcher::identify may call this on a
// separate Api with a fresh key; the session is then kept in that Api until Launcher::adopt
// carries it over.
Result<Session> Api::register_profile(std::string_view code, std::string_view username,
                                      std::string_view device_name) {
  const auto generation = key_generation_.load();
  auto proved = proof(Purpose::Register);
  if (!proved) return std::unexpected(proved.error());
  const proto::api::RegisterRequest body{.code = std::string(code),
                                         .username = std::string(username),
                                         .public_key = public_key(),
                                         .device_name = std::string(device_name),
                                         .nonce = std::move(proved->nonce),
                                         .signature = std::move(proved->signature)};
  return post_session({"v1", "profiles"}, body, generation);
}

// `word` is the last path segment and must match `purpose`, which is what gets signed;
// Launcher::redeem pairs "recover" with Recover and "link" with Link.
Result<Session> Api::redeem(std::string_view word, Purpose purpose, std::string_view code,
                            std::string_view device_name) {
  const auto generation = key_generation_.load();
  auto proved = proof(purpose);
  if (!proved) return std::unexpected(proved.error());
  const proto::api::DeviceRedeemRequest body{.code = std::string(code),
                                             .public_key = public_key(),
                                             .device_name = std::string(device_name),
                                             .nonce = std::move(proved->nonce),
                                             .signature = std::move(proved->signature)};
  return post_session({"v1", "devices", word}, body, generation);
}

// Endpoints.

Result<proto::api::CodeInfo> Api::code_info(std::string_view code) const {
  auto answer = send(request("GET", url({"v1", "codes", code})));
  if (!answer) return std::unexpected(answer.error());
  return json<proto::api::CodeInfo>(*answer);
}

// With an invite the request carries no bearer token and the invite travels in the query. Without
// one it takes the same route as me().
Result<proto::api::UsernameCheck> Api::check_username(std::string_view name,
                                                      const std::optional<std::string>& invite) {
  if (!invite) return get_json<proto::api::UsernameCheck>("GET", {"v1", "usernames", name});
  auto address = url({"v1", "usernames", name});
  address.append_query_pair("code", *invite);
  auto answer = send(request("GET", std::move(address)));
  if (!answer) return std::unexpected(answer.error());
  return json<proto::api::UsernameCheck>(*answer);
}

Result<proto::api::Me> Api::me() { return get_json<proto::api::Me>("GET", {"v1", "me"}); }

Result<proto::api::Me> Api::update_me(const proto::api::UpdateMe& change) {
  return send_json<proto::api::Me>("PATCH", {"v1", "me"}, change);
}

Result<proto::api::PictureSet> Api::set_picture(std::span<const std::uint8_t> image) {
  const auto base = request("PUT", url({"v1", "me", "picture"}));
  auto answer = authed([&](const std::string& token) {
    auto req = bearer(base, token);
    // Copies the image for each attempt, so a retry after a new login sends it whole.
    req.body.emplace(image.begin(), image.end());
    return req;
  });
  if (!answer) return std::unexpected(answer.error());
  return json<proto::api::PictureSet>(*answer);
}

Result<void> Api::clear_picture() {
  auto answer = authed_json("DELETE", url({"v1", "me", "picture"}), std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<proto::api::IssuedCode> Api::link_code() {
  return get_json<proto::api::IssuedCode>("POST", {"v1", "me", "link-codes"});
}

Result<void> Api::remove_device(std::int64_t id) {
  const auto segment = std::to_string(id);
  auto answer = authed_json("DELETE", url({"v1", "me", "devices", segment}), std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<proto::api::TicketResponse> Api::ticket(std::string_view game) {
  return send_json<proto::api::TicketResponse>("POST", {"v1", "tickets"},
                                               proto::api::TicketRequest{std::string(game)});
}

Result<CatalogReply> Api::catalog(const std::optional<std::string>& etag) {
  const auto base = request("GET", url({"v1", "catalog"}));
  auto answer = authed([&](const std::string& token) {
    auto req = bearer(base, token);
    if (etag) req.headers.push_back({"If-None-Match", *etag});
    return req;
  });
  if (!answer) return std::unexpected(answer.error());
  // "Unchanged" only answers a tag that was sent.
  if (answer->status() == 304) {
    // No tag was sent, so there is no earlier catalog to fall back on and the 304 is treated as an
    // error.
    if (!etag) return std::unexpected(refusal(*answer));
    return CatalogReply{CatalogReply::NotModified{}};
  }
  std::optional<std::string> tag;
  // The tag goes back out as an If-None-Match header, so one that is not plain header text is
  // dropped; the catalog is still returned, just without a tag.
  if (auto value = answer->header("ETag"); value && plain_header_text(*value))
    tag = std::string(*value);
  auto catalog = json<proto::api::Catalog>(*answer, listing_answer_limit);
  if (!catalog) return std::unexpected(catalog.error());
  return CatalogReply{CatalogReply::Changed{*std::move(catalog), std::move(tag)}};
}

Result<proto::manifest::SignedManifest> Api::manifest(std::string_view path,
                                                      const runtime::CancelToken* cancel) {
  // The path comes from outside this class and the request carries the token, so url_of_path keeps
  // the address under base_ even when the path is a full address.
  auto answer = authed_json("GET", url_of_path(path), std::nullopt, cancel);
  if (!answer) return std::unexpected(answer.error());
  return json<proto::manifest::SignedManifest>(*answer, listing_answer_limit);
}

// Returns the answer with its body unread, for the caller to stream. An offset of 500 sends
// "bytes=500-". Both 206 and 200 pass send, so a caller that resumes must check the status: 200
// means the body starts at byte 0.
Result<http::Response> Api::blob(std::string_view sha256, std::uint64_t offset,
                                 const runtime::CancelToken* cancel) {
  const auto base = request("GET", url({"v1", "blobs", sha256}));
  return authed(
      [&](const std::string& token) {
        auto req = bearer(base, token);
        if (offset > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
        return req;
      },
      cancel);
}

Result<std::string> Api::asset(std::string_view name, std::optional<http::Deadline> deadline) {
  auto base = request("GET", url({"v1", "assets", name}));
  // Set on the template, so a retry carries the same deadline as the first attempt.
  base.deadline = deadline;
  auto answer = authed([&](const std::string& token) { return bearer(base, token); });
  if (!answer) return std::unexpected(answer.error());
  return read_answer(*answer, image_answer_limit);
}

// Goes straight through send without a token, so it works with no one signed in and never starts a
// login.
Result<std::string> Api::picture(std::string_view digest,
                                 std::optional<http::Deadline> deadline) const {
  const auto name = std::string(digest) + ".png";
  auto get = request("GET", url({"v1", "pictures", name}));
  get.deadline = deadline;
  auto answer = send(std::move(get));
  if (!answer) return std::unexpected(answer.error());
  return read_answer(*answer, image_answer_limit);
}

}  // namespace quarvel::core::client
