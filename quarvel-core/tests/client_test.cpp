#include "quarvel/core/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "quarvel/devservice/images.hpp"
#include "quarvel/devservice/service.hpp"
#include "quarvel/proto/time.hpp"

namespace quarvel::core::client {
namespace {

using devservice::Fault;
using devservice::LoggedRequest;
using namespace std::chrono_literals;

// Short time-outs keep failing cases quick; nothing here should come near them.
constexpr http::Options test_timeouts{.connect_timeout = 2'000ms, .read_timeout = 5'000ms};

// Returns null after recording a failure, because a fatal assertion cannot be used in a function
// that returns a value. Callers therefore assert on the pointer before using it.
std::shared_ptr<Api> make_api(std::string_view base) {
  auto api = Api::make(base, KeyPair::generate(), test_timeouts);
  EXPECT_TRUE(api) << (api ? "" : api.error().text());
  return api ? *api : nullptr;
}

// Reduces a result to "ok" or its error text, dropping the value, so that calls with different
// result types fit one table.
std::string text(const Result<void>& r) { return r ? "ok" : r.error().text(); }
template <class T>
std::string text(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

TEST(ClientUrl, JoinsPiecesUnderTheBase) {
  struct Case {
    std::string base;
    std::vector<std::string_view> pieces;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://h/", {"v1", "me"}, "http://h/v1/me"},
      {"http://h/api", {"v1", "me"}, "http://h/api/v1/me"},
      {"http://h/api/", {"v1", "me"}, "http://h/api/v1/me"},
      {"http://h/api//", {"v1", "me"}, "http://h/api//v1/me"},
      {"http://h", {"v1", "me"}, "http://h/v1/me"},
      {"HTTPS://H:443/api", {"v1"}, "https://h/api/v1"},
      {"http://h/", {"a/b"}, "http://h/a%2Fb"},
      {"http://h/", {"v1", "..", ".", "me"}, "http://h/v1/me"},
      {"http://h/", {"a b", "c?d#e%f"}, "http://h/a%20b/c%3Fd%23e%25f"},
      {"http://h/", {"v1", "usernames", ""}, "http://h/v1/usernames/"},
      {"http://h/", {"\xc3\xa9", "a\\b"}, "http://h/%C3%A9/a%5Cb"},
      {"http://h/api?x=1#f", {"v1"}, "http://h/api/v1?x=1#f"},
  };
  for (const auto& c : cases) {
    auto api = make_api(c.base);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->url(std::span(c.pieces)).text(), c.expected) << c.base;
  }
}

TEST(ClientUrl, RelativePathsStayUnderTheBase) {
  auto api = make_api("http://h/api/");
  ASSERT_TRUE(api);
  // A path is split at its slashes and empty parts are dropped, so "/x//y/" equals the pieces "x"
  // and "y".
  EXPECT_EQ(api->url_of_path("/x//y/").text(), api->url({"x", "y"}).text());
  // ".." is skipped, not resolved: the result is x/y, where resolving it would give y.
  EXPECT_EQ(api->url_of_path("x/../y").text(), "http://h/api/x/y");
  // A full address is treated as a path like any other. Its parts "https:", "other" and "z" land
  // below the base, so the host does not change.
  EXPECT_EQ(api->url_of_path("https://other/z").text(), "http://h/api/https:/other/z");
  EXPECT_EQ(api->url_of_path("").text(), "http://h/api");
}

TEST(ClientUrl, ServiceDropsEveryTrailingSlash) {
  struct Case {
    std::string base, expected;
  };
  for (const auto& c : std::vector<Case>{{"http://h//", "http://h"},
                                         {"http://h/", "http://h"},
                                         {"HTTPS://Example.COM/api/", "https://example.com/api"},
                                         {"http://h:8080/api", "http://h:8080/api"}}) {
    auto api = make_api(c.base);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->service(), c.expected) << c.base;
  }
}

TEST(ClientUrl, RefusesAddressesThatAreNoHttpBase) {
  for (std::string base :
       {"ftp://h/", "mailto:someone@example.com", "not an address", "", "file:///tmp", "http//h"}) {
    // Refused when the client is made, before any request; the error carries the address as it was
    // given.
    auto api = Api::make(base, KeyPair::generate());
    ASSERT_FALSE(api) << base;
    EXPECT_EQ(api.error(), CoreError::bad_url(base));
  }
}

TEST(ClientSession, TokenIsReusedOnlyWithMoreThanAMinuteLeft) {
  auto api = make_api("http://h/");
  ASSERT_TRUE(api);
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  // Freezes the clock, so that the limit can be tested to the second. With now at 1'700'000'000,
  // an expiry of ...061 leaves 61 seconds and is valid, while ...060 leaves exactly 60 and is not.
  proto::time::testing::set_clock(now);
  struct Case {
    std::optional<std::int64_t> expires_at;
    bool valid;
  };
  // The extremes guard the arithmetic: taking 60 from `min` or from `min + 59` would overflow, and
  // a wrapped result could make a long expired token look valid.
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                         {1'700'000'061, true},
                                         {1'700'000'060, false},
                                         {0, false},
                                         {min, false},
                                         {min + 59, false},
                                         {max, true}}) {
    if (c.expires_at)
      api->set_session(Session{.token = "t", .expires_at = *c.expires_at, .uid = "u"});
    else
      api->set_session(std::nullopt);
    EXPECT_EQ(api->valid_token(), c.valid ? std::optional<std::string>("t") : std::nullopt)
        << (c.expires_at ? std::to_string(*c.expires_at) : "none");
  }
  // Puts the real clock back for later tests. The loop above uses no fatal assertion, so a failed
  // case does not skip this line.
  proto::time::testing::use_system_clock();
}

TEST(ClientSession, NewKeyForgetsTheSession) {
  auto api = make_api("http://h/");
  ASSERT_TRUE(api);
  // `keep` stores the session and hands it back without looking at its expiry, which is long past
  // here.
  const auto kept = api->keep(Session{.token = "t", .expires_at = 1, .uid = "u"});
  EXPECT_EQ(kept.token, "t");
  EXPECT_EQ(api->session(), kept);
  auto next = KeyPair::generate();
  api->set_key(next);
  // A token belongs to the key that signed in for it, so replacing the key has to drop the session
  // too.
  EXPECT_EQ(api->session(), std::nullopt);
  EXPECT_EQ(api->key().public_key(), next.public_key());
  EXPECT_EQ(api->public_key(), next.public_key());
}

// A request head's value of a header, as sent.
std::optional<std::string> sent_header(const std::string& head, const std::string& name) {
  // The line break in front keeps a name from matching inside another header's name or value. The
  // comparison is case-sensitive.
  const auto at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return std::nullopt;
  // The value starts after the line break (2), the name and the colon (1), hence the 3. For
  // "\r\nHost: h\r\n" found at 0 it starts at 7 and is 9 - 0 - 4 - 3 = 2 characters long, " h"
  // before trimming. Stored heads end without a line break, so for the last header the search
  // finds nothing, the length becomes huge and `substr` stops at the end.
  auto value = head.substr(at + name.size() + 3, head.find("\r\n", at + 2) - at - name.size() - 3);
  while (value.starts_with(' ')) value.erase(0, 1);
  return value;
}

// A one-request-per-connection server that answers with scripted raw bytes and keeps each
// request head as it arrived, for the headers the stand-in service cannot show or send.
class RawServer {
 public:
  // The thread starts last, in the body: `serve` uses the listening socket, and also the mutex and
  // lists, which are declared after `thread_` and so would not exist yet in its initialiser.
  RawServer() {
    const auto listener = testing::listen_on_loopback();
    EXPECT_GE(listener.socket, 0) << "cannot listen";
    listener_ = listener.socket;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the waiting `accept` fail, which is how `serve` ends; without it the join
  // would block for good.
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The answers, in order; the last one repeats.
  void answer(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time on the server's own thread: read the head, read the body, log
  // the head, reply, close.
  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      const auto end = head.find("\r\n\r\n");
      const auto length = sent_header(head, "Content-Length");
      // Counts the body bytes that arrived together with the head. With 120 bytes read and the
      // blank line at 96, the body starts at 100 and 20 bytes of it are already here.
      std::size_t body = head.size() - std::min(head.size(), end + 4);
      // The body is read to its end although it is thrown away: closing a socket with unread data
      // can reset the connection, and the client might lose the reply.
      for (std::size_t want = length ? std::stoul(*length) : 0; body < want;) {
        const auto got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        body += static_cast<std::size_t>(got);
      }
      std::string reply;
      {
        // The head is logged before the reply goes out, so a test that has its answer also finds
        // the request in `requests()`.
        std::lock_guard lock(mutex_);
        requests_.push_back(head.substr(0, end));
        // Counts requests since the server started, not since the last `answer`. With three
        // requests so far and one answer set, min(3, 1) - 1 = 0 picks that answer. With no answers
        // the subtraction wraps, but the value is then not used.
        const auto index = std::min(requests_.size(), answers_.size()) - 1;
        if (!answers_.empty()) reply = answers_[index];
      }
      ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::vector<std::string> requests_;
};

// `headers` must be empty or end with a line break, since the blank line that ends the head
// follows it directly.
std::string raw_answer(std::string status, std::string headers, std::string body) {
  return "HTTP/1.1 " + status +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body;
}

class ClientRawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = make_api(server.base_url());
    ASSERT_TRUE(api);
    // A token that practically never expires keeps the client from signing in, which the scripted
    // server could not answer.
    api->set_session(Session{
        .token = "tok", .expires_at = std::numeric_limits<std::int64_t>::max(), .uid = "u"});
  }
  RawServer server;
  std::shared_ptr<Api> api;
};

TEST_F(ClientRawTest, EntityTagsOfCatalogueAnswers) {
  struct Case {
    std::string headers;
    std::optional<std::string> etag;
  };
  // Of two tags the first counts, and an empty tag is kept as "", which differs from having none.
  // A tab is allowed inside a tag; other control characters and bytes outside ASCII make the tag
  // count as missing, while the catalogue itself is still accepted.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"ETag: \"abc\"\r\n", "\"abc\""},
      {"ETag: W/\"1\"\r\nETag: \"2\"\r\n", "W/\"1\""},
      {"ETag:\r\n", ""},
      {"ETag: \"a\tb\"\r\n", "\"a\tb\""},
      {"ETag: \"caf\xc3\xa9\"\r\n", std::nullopt},
      {"ETag: \"a\x01b\"\r\n", std::nullopt},
      {"ETag: \"a\x7f\"\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    server.answer({raw_answer("200 OK", c.headers, R"({"games":[]})")});
    auto reply = api->catalog(std::nullopt);
    ASSERT_TRUE(reply) << reply.error().text();
    ASSERT_TRUE(reply->changed());
    EXPECT_EQ(reply->changed()->etag, c.etag) << c.headers;
  }
  server.answer({"HTTP/1.1 304 Not Modified\r\nConnection: close\r\nETag: \"x\"\r\n\r\n"});
  // An empty tag is still sent, as an empty If-None-Match, and so a 304 is a proper answer to this
  // request.
  auto unchanged = api->catalog("");
  ASSERT_TRUE(unchanged) << unchanged.error().text();
  EXPECT_TRUE(unchanged->not_modified());
  EXPECT_EQ(sent_header(server.requests().back(), "If-None-Match"), "");
}

TEST_F(ClientRawTest, SendsOnlyTheHeadersItNeeds) {
  server.answer({raw_answer("200 OK", "", R"({"picture":"p"})")});
  // Bodies this large make some HTTP libraries add an Expect header on their own, which the loop
  // below rules out. The scripted server does not care that the bytes are no image.
  ASSERT_TRUE(api->set_picture(std::vector<std::uint8_t>(2'000'000, 7)));
  server.answer({raw_answer("200 OK", "", R"({"ticket":"t","expires_at":1})")});
  ASSERT_TRUE(api->ticket("g"));
  const auto heads = server.requests();
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& head : heads) {
    for (auto name : {"User-Agent", "Accept", "Expect"})
      EXPECT_EQ(sent_header(head, name), std::nullopt) << name << " in " << head;
    EXPECT_EQ(sent_header(head, "Authorization"), "Bearer tok");
  }
  EXPECT_EQ(sent_header(heads[0], "Content-Type"), std::nullopt);
  EXPECT_EQ(sent_header(heads[1], "Content-Type"), "application/json");
}

TEST_F(ClientRawTest, RedirectsAreAnswersNotFollowed) {
  // The target is this same server, so a client that followed the redirect would show up as a
  // second logged request.
  server.answer({raw_answer("302 Found", "Location: " + server.base_url() + "elsewhere\r\n", "")});
  auto me = api->me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error(), CoreError::service("bad_response", "the service answered HTTP 302", 302));
  EXPECT_EQ(server.requests().size(), 1u);
}

// Error bodies that are no ErrorBody fall back to the status; answers without a result are
// taken on their status alone, whatever their body.
TEST_F(ClientRawTest, BodiesOfAnswersByTheRule) {
  // Turns the call's result into its error, or none on success, so that one table can hold calls
  // with different result types.
  const auto me = [&]() -> std::optional<CoreError> {
    auto r = api->me();
    return r ? std::nullopt : std::optional(r.error());
  };
  const auto clear = [&]() -> std::optional<CoreError> {
    auto r = api->clear_picture();
    return r ? std::nullopt : std::optional(r.error());
  };
  struct Case {
    std::string status, body;
    std::function<std::optional<CoreError>()> call;
    std::optional<CoreError> expected;  // none: success
  };
  const auto fallback = [](std::uint16_t status) {
    return CoreError::service("bad_response", "the service answered HTTP " + std::to_string(status),
                              status);
  };
  // An error body needs both `error` and `message` and must be JSON to its end, so the one with "
  // z" behind it falls back to the status. An array is read as the fields in order, and unknown
  // fields are ignored. The last two rows succeed because clearing the picture returns nothing to
  // parse.
  const std::vector<Case> cases = {
      {"500 Internal Server Error", "<html><body>oops</body></html>", me, fallback(500)},
      {"500 Internal Server Error", R"({"error":"x"})", me, fallback(500)},
      {"500 Internal Server Error", R"({"error":"x","message":"y"} z)", me, fallback(500)},
      {"409 Conflict", R"(["x","y"])", me, CoreError::service("x", "y", 409)},
      {"418 I'm a teapot", R"({"message":"y","error":"x","more":[1]})", me,
       CoreError::service("x", "y", 418)},
      {"204 No Content", "", clear, std::nullopt},
      {"200 OK", "not JSON at all", clear, std::nullopt},
  };
  for (const auto& c : cases) {
    server.answer({raw_answer(c.status, "", c.body)});
    EXPECT_EQ(c.call(), c.expected) << c.status << " " << c.body;
  }
}

// Answers are read into memory only up to a cap for their kind; past it a success is an
// answer the client cannot use and an error body counts as none, announced or not.
TEST_F(ClientRawTest, AnswersLargerThanTheirCapAreRefused) {
  const auto me = [&]() -> std::optional<CoreError> {
    auto r = api->me();
    return r ? std::nullopt : std::optional(r.error());
  };
  const auto catalog = [&]() -> std::optional<CoreError> {
    auto r = api->catalog(std::nullopt);
    return r ? std::nullopt : std::optional(r.error());
  };
  // Without a Content-Length the body ends when the connection closes, so the client can notice
  // the excess only while reading.
  const auto unannounced = [](std::string status, std::string body) {
    return "HTTP/1.1 " + status + "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string me_body =
      R"({"profile":{"uid":"u","username":"ann","picture":""},"devices":[]})";
  const std::string error_body = R"({"error":"x","message":"y"})";
  // Spaces after a JSON value are still valid JSON, so the size is the one thing that can make the
  // padded bodies fail. The padding alone fills the limit, and the body in front takes the total
  // past it.
  const std::string padding(small_answer_limit, ' ');
  // The request was answered, so this is a service error with the real status 200, not an offline
  // one.
  const CoreError too_large =
      CoreError::service("bad_response",
                         "unexpected answer from the service: answer larger than " +
                             std::to_string(small_answer_limit) + " bytes",
                         200);
  const CoreError no_error_body =
      CoreError::service("bad_response", "the service answered HTTP 500", 500);
  struct Case {
    std::string name, answer;
    std::function<std::optional<CoreError>()> call;
    std::optional<CoreError> expected;  // none: success
  };
  // The last row takes a padded body that the small limit would refuse: the catalogue has a higher
  // cap of its own.
  const std::vector<Case> cases = {
      {"small record within its cap", raw_answer("200 OK", "", me_body), me, std::nullopt},
      {"small record past its cap", raw_answer("200 OK", "", me_body + padding), me, too_large},
      {"past its cap, unannounced", unannounced("200 OK", me_body + padding), me, too_large},
      {"error body past its cap", raw_answer("500 Internal Server Error", "", error_body + padding),
       me, no_error_body},
      {"error body past its cap, unannounced",
       unannounced("500 Internal Server Error", error_body + padding), me, no_error_body},
      {"catalogue above the small cap", raw_answer("200 OK", "", R"({"games":[]})" + padding),
       catalog, std::nullopt},
  };
  for (const auto& c : cases) {
    server.answer({c.answer});
    EXPECT_EQ(c.call(), c.expected) << c.name;
  }
}

// Against the stand-in service, with this computer's key registered to a user.
class ClientTest : public ::testing::Test {
 protected:
  // The service has to run before its address is asked for, and the client gets the same key that
  // was registered as a device; otherwise its sign-in would be refused.
  void SetUp() override {
    ASSERT_TRUE(service.start());
    uid = service.add_user("ann");
    device = service.add_device(uid, key.public_key(), "desk");
    auto made = Api::make(service.base_url(), key, test_timeouts);
    ASSERT_TRUE(made) << made.error().text();
    api = *made;
  }

  std::size_t count(const std::string& method, const std::string& path) {
    return service.requests(method, path).size();
  }

  // The only request logged, apart from sign-in.
  LoggedRequest only_request() {
    // Sign-in requests are left out because a call may trigger one by itself. When nothing else
    // was logged, an empty record is returned so that the caller's comparisons fail in the normal
    // way.
    std::vector<LoggedRequest> rest;
    for (auto& r : service.requests())
      if (!r.path.starts_with("/v1/auth/")) rest.push_back(r);
    EXPECT_EQ(rest.size(), 1u);
    return rest.empty() ? LoggedRequest{} : rest.front();
  }

  devservice::Service service;
  KeyPair key = KeyPair::generate();
  std::string uid;
  std::int64_t device = 0;
  std::shared_ptr<Api> api;
};

TEST_F(ClientTest, SignsInOnceAndReusesTheToken) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api->me()) << i;
  EXPECT_EQ(count("POST", "/v1/auth/challenge"), 1u);
  EXPECT_EQ(count("POST", "/v1/auth/login"), 1u);
  EXPECT_EQ(count("GET", "/v1/me"), 3u);
  const auto session = api->session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->uid, uid);
  // Sign-in is what produces the token, so the login request itself carries no Authorization
  // header.
  const auto login = service.requests("POST", "/v1/auth/login").front();
  EXPECT_EQ(login.content_type, "application/json");
  EXPECT_FALSE(login.authorization);
}

TEST_F(ClientTest, RenewsAnExpiredSessionOnce) {
  ASSERT_TRUE(api->me());
  // Expires the session on the service's side; by its own clock the client still holds a good
  // token and sends it. That request is refused, a new sign-in follows and the request goes out
  // again, giving 1 + 2 = 3 requests and 2 logins.
  service.expire_sessions();
  auto me = api->me();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->profile.uid, uid);
  EXPECT_EQ(count("POST", "/v1/auth/login"), 2u);
  EXPECT_EQ(count("GET", "/v1/me"), 3u);
}

TEST_F(ClientTest, RetriesOnlyTheTwoSessionCodes) {
  struct Case {
    Fault fault;
    int faults;
    bool ok;
    std::size_t logins, sends;
  };
  // Logins and sends include the first sign-in, as each row starts without a session. One refusal
  // costs a second login and a second send; when the resend is refused too, that error is returned
  // and there is no third try. The code must match exactly, including case, and the status must be
  // 401.
  const std::vector<Case> cases = {
      {Fault::answer(401, "unauthorized"), 1, true, 2, 2},
      {Fault::session_expired(), 2, false, 2, 2},
      {Fault::answer(401, "banned"), 1, false, 1, 1},
      {Fault::answer(401, "Session_Expired"), 1, false, 1, 1},
      {Fault::answer(403, "session_expired"), 1, false, 1, 1},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    api->set_session(std::nullopt);
    service.fault("GET", "/v1/me", c.faults, c.fault);
    auto me = api->me();
    EXPECT_EQ(bool(me), c.ok) << *c.fault.error;
    if (!c.ok) {
      EXPECT_EQ(me.error(), CoreError::service(*c.fault.error, c.fault.message,
                                               static_cast<std::uint16_t>(c.fault.status)));
    }
    EXPECT_EQ(count("POST", "/v1/auth/login"), c.logins) << *c.fault.error;
    EXPECT_EQ(count("GET", "/v1/me"), c.sends) << *c.fault.error;
    // A row that used fewer faults than it set would otherwise pass the rest on to the next row.
    service.clear_faults();
  }
}

// The resend after a renewed sign-in is the same request with the new token.
TEST_F(ClientTest, ResendCarriesTheSameRequest) {
  // Signs in up front, so that the injected refusal meets a request that already carries a token.
  ASSERT_TRUE(api->login());
  service.add_game({.id = "g", .title = "G"});
  const auto png = devservice::images::png(64, 64, [](auto, auto) {
    return devservice::images::Rgb{4, 5, 6};
  });
  const std::vector<std::uint8_t> image(png.begin(), png.end());
  struct Case {
    std::string method, path;
    std::function<bool()> call;
  };
  // Three kinds of body: raw bytes, a JSON change and a JSON creation. If the first send used the
  // body up, the second one would differ.
  const std::vector<Case> cases = {
      {"PUT", "/v1/me/picture", [&] { return bool(api->set_picture(image)); }},
      {"PATCH", "/v1/me", [&] { return bool(api->update_me({.username = "ann2", .device_name = std::nullopt})); }},
      {"POST", "/v1/tickets", [&] { return bool(api->ticket("g")); }},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    service.fault(c.method, c.path, 1, Fault::session_expired());
    EXPECT_TRUE(c.call()) << c.path;
    const auto sent = service.requests(c.method, c.path);
    ASSERT_EQ(sent.size(), 2u) << c.path;
    EXPECT_FALSE(sent[0].body.empty()) << c.path;
    EXPECT_EQ(sent[1].body, sent[0].body) << c.path;
    EXPECT_EQ(sent[1].content_type, sent[0].content_type) << c.path;
    EXPECT_TRUE(sent[1].authorization) << c.path;
    service.clear_faults();
  }
}

TEST_F(ClientTest, FailedSignInKeepsTheOldSession) {
  // An expiry of 1 is long past, so `me` has to sign in first. When that fails, the request itself
  // is not sent and the old session stays as it was.
  const Session old{.token = "old", .expires_at = 1, .uid = "u"};
  api->set_session(old);
  service.fault("POST", "/v1/auth/login", 1, Fault::answer(503));
  auto me = api->me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error(), CoreError::offline("the service answered HTTP 503 Service Unavailable"));
  EXPECT_EQ(api->session(), old);
  EXPECT_EQ(count("GET", "/v1/me"), 0u);
}

TEST_F(ClientTest, SessionForAReplacedKeyIsNotStored) {
  // Holds the login answer back for 300 ms, which leaves time to replace the key while a sign-in
  // made with the old one is under way.
  service.fault("POST", "/v1/auth/login", 1, Fault::stall(300ms));
  std::thread signing([&] { EXPECT_TRUE(api->login()); });
  while (service.requests("POST", "/v1/auth/login").empty()) std::this_thread::sleep_for(1ms);
  // Runs only once the login request has reached the service. The sign-in still returns success to
  // its caller, but its session belongs to the old key and must not be stored under the new one.
  api->set_key(KeyPair::generate());
  signing.join();
  EXPECT_EQ(api->session(), std::nullopt);
}

TEST_F(ClientTest, ConcurrentRequestsShareOneClient) {
  std::vector<std::thread> tasks;
  std::atomic<int> done{0};
  // Eight threads with five calls each must give 40 successes. How many sign-ins they cause is not
  // checked, since several threads may find no token at the same moment.
  for (int i = 0; i < 8; ++i)
    tasks.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (api->me()) ++done;
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(done.load(), 40);
}

TEST_F(ClientTest, UnknownDeviceCannotSignIn) {
  // The service knows just the key registered in `SetUp`, so this one belongs to no device.
  api->set_key(KeyPair::generate());
  auto me = api->me();
  ASSERT_FALSE(me);
  const auto* error = me.error().get<CoreError::Service>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "unknown_device");
  EXPECT_EQ(api->session(), std::nullopt);
}

TEST_F(ClientTest, AnswerRule) {
  struct Case {
    Fault fault;
    std::optional<CoreError> expected;  // none: success
  };
  // Statuses in the 200 range and 304 count as answers. 502, 503 and 504 mean offline even with a
  // proper error body, as the 502 row shows. The others are service errors, with the body's code
  // and message when it has them and a text made from the status when not.
  const std::vector<Case> cases = {
      {Fault::answer(204), std::nullopt},
      {Fault::answer(304), std::nullopt},
      {Fault::answer(299), std::nullopt},
      {Fault::answer(500, "x", "y"), CoreError::service("x", "y", 500)},
      {Fault::answer(500),
       CoreError::service("bad_response", "the service answered HTTP 500", 500)},
      {Fault::answer(403, "banned", "no"), CoreError::service("banned", "no", 403)},
      {Fault::answer(404),
       CoreError::service("bad_response", "the service answered HTTP 404", 404)},
      {Fault::answer(502, "x", "y"),
       CoreError::offline("the service answered HTTP 502 Bad Gateway")},
      {Fault::answer(503), CoreError::offline("the service answered HTTP 503 Service Unavailable")},
      {Fault::answer(504), CoreError::offline("the service answered HTTP 504 Gateway Timeout")},
  };
  for (const auto& c : cases) {
    service.fault("GET", "/v1/codes/", 1, c.fault);
    http::Request request;
    request.url = api->url({"v1", "codes", "c"}).text();
    auto answer = api->send(std::move(request));
    if (c.expected) {
      ASSERT_FALSE(answer) << c.fault.status;
      EXPECT_EQ(answer.error(), *c.expected) << c.fault.status;
    } else {
      ASSERT_TRUE(answer) << c.fault.status << ": " << answer.error().text();
      EXPECT_EQ(answer->status(), c.fault.status);
    }
  }
}

TEST_F(ClientTest, BrokenBodiesAndTransportFailures) {
  // A body cut short cannot be read: the service is out of reach.
  service.fault("GET", "/v1/codes/", 1, Fault::cut(3));
  auto cut = api->code_info("c");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is<CoreError::Offline>()) << cut.error().text();

  // A 200 with an empty body was received in full, so the service counts as reached. The missing
  // record is reported as a bad answer with status 200, unlike the cut body above, which is
  // offline.
  service.fault("GET", "/v1/codes/", 1, Fault::answer(200));
  auto empty = api->code_info("c");
  ASSERT_FALSE(empty);
  const auto* error = empty.error().get<CoreError::Service>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "bad_response");
  EXPECT_EQ(error->status, 200);
  EXPECT_TRUE(error->message.starts_with("unexpected answer from the service: ")) << error->message;

  // Nothing listens on port 1 here.
  auto gone = Api::make("http://127.0.0.1:1/", KeyPair::generate(), test_timeouts);
  // Making a client does not connect, so this succeeds and the failure appears at the first call.
  ASSERT_TRUE(gone);
  auto refused = (*gone)->code_info("c");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<CoreError::Offline>());
}

TEST_F(ClientTest, StalledAnswerEndsAtTheReadTimeout) {
  auto hasty =
      Api::make(service.base_url(), key, {.connect_timeout = 2'000ms, .read_timeout = 200ms});
  ASSERT_TRUE(hasty);
  // The stall lasts ten times the read time-out. Ending in under 1.5 s shows that the time-out
  // ended the call and not the late answer.
  service.fault("GET", "/v1/codes/", 1, Fault::stall(2'000ms));
  const auto start = std::chrono::steady_clock::now();
  auto info = (*hasty)->code_info("c");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is<CoreError::Offline>()) << info.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1'500ms);
}

TEST_F(ClientTest, HeaderValuesWithControlCharactersAreNeverSent) {
  // The expiry is far away, so the client uses this token instead of signing in, and the line
  // break has to stop the request before it is sent. This is reported as offline, although the
  // service was not contacted.
  api->set_session(
      Session{.token = "a\nb", .expires_at = std::numeric_limits<std::int64_t>::max(), .uid = uid});
  auto me = api->me();
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().is<CoreError::Offline>()) << me.error().text();
  EXPECT_EQ(count("GET", "/v1/me"), 0u);

  // Replaces the unusable token, so that the next failure can only come from the entity tag.
  ASSERT_TRUE(api->login());
  auto tagged = api->catalog("\"x\"\r\nX-Injected: 1");
  ASSERT_FALSE(tagged);
  EXPECT_TRUE(tagged.error().is<CoreError::Offline>());
  EXPECT_EQ(count("GET", "/v1/catalog"), 0u);
  // A tab is allowed.
  EXPECT_TRUE(api->catalog("\"x\ty\""));
}

TEST_F(ClientTest, CatalogueWithEntityTags) {
  service.add_game({.id = "g", .title = "G"});
  auto first = api->catalog(std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  // `changed()` gives a null pointer when the answer was a 304, so it is checked before use.
  const auto* changed = first->changed();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->etag, service.catalog_etag());
  ASSERT_EQ(changed->catalog.games.size(), 1u);
  EXPECT_EQ(changed->catalog.games[0].id, "g");
  EXPECT_EQ(service.requests("GET", "/v1/catalog").back().if_none_match, std::nullopt);

  auto again = api->catalog(changed->etag);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->not_modified());
  EXPECT_EQ(service.requests("GET", "/v1/catalog").back().if_none_match, changed->etag);

  // Valid JSON of the wrong shape: `games` is a number. The answer arrived, so this is a service
  // error and not an offline one.
  service.set_catalog_body("{\"games\": 5}");
  auto broken = api->catalog(std::nullopt);
  ASSERT_FALSE(broken);
  const auto* error = broken.error().get<CoreError::Service>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "bad_response");
  EXPECT_EQ(error->status, 200);
  EXPECT_TRUE(error->message.starts_with("unexpected answer from the service: "));
}

TEST_F(ClientTest, ContentWithByteRanges) {
  const std::string content(100'000, 'q');
  auto digest = service.put_content(content);
  ASSERT_TRUE(digest);
  std::string compressed;
  {
    // Offset 0 asks for the whole content and sends no Range header, so the status is 200 rather
    // than 206.
    auto whole = api->blob(*digest, 0);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->status(), 200);
    auto body = read_answer(*whole, small_answer_limit);
    ASSERT_TRUE(body);
    // Later comparisons use the bytes as the service delivers them, not `content`, because offsets
    // count within the delivered form.
    compressed = *body;
    EXPECT_EQ(whole->content_length(), compressed.size());
  }
  EXPECT_EQ(service.requests("GET", "/v1/blobs/").back().range, std::nullopt);

  // The first ranged request is refused, so the same range has to go out again with the new token.
  // Together with the whole download that makes three logged requests, the last two both asking
  // for "bytes=5-".
  service.fault("GET", "/v1/blobs/", 1, Fault::session_expired());
  auto rest = api->blob(*digest, 5);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->status(), 206);
  auto body = read_answer(*rest, small_answer_limit);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, compressed.substr(5));
  const auto requests = service.requests("GET", "/v1/blobs/");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].range, "bytes=5-");
  EXPECT_EQ(requests[2].range, "bytes=5-");
  EXPECT_EQ(requests[2].status, 206);

  // An offset equal to the length leaves nothing to send, which the service answers with 416. A
  // caller that already holds the full content must expect this error.
  auto past = api->blob(*digest, compressed.size());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().get<CoreError::Service>()->status, 416);
}

TEST_F(ClientTest, CancelledContentRequest) {
  auto digest = service.put_content("abc");
  ASSERT_TRUE(digest);
  runtime::CancelToken cancel;
  // Cancelled before the call starts; the result is the cancelled error, so callers can tell it
  // from being offline.
  cancel.cancel();
  auto answer = api->blob(*digest, 0, &cancel);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), CoreError::cancelled());
}

// Each endpoint's method, path, authentication, headers and body as the service saw them.
TEST_F(ClientTest, Endpoints) {
  // Done first so that the calls needing a token have one ready.
  ASSERT_TRUE(api->login());
  const auto invite = service.add_invite();
  const auto link = service.add_link_code(uid);
  const auto picture = service.add_picture("png bytes");
  const auto asset = service.add_asset("art", "png");
  service.add_game({.id = "g", .title = "G"});
  auto build = service.add_build("g", "1.0", "linux-x86_64", {{"run.sh", "echo hi", true}});
  ASSERT_TRUE(build) << build.error();
  const auto png = devservice::images::png(64, 64, [](auto, auto) {
    return devservice::images::Rgb{1, 2, 3};
  });
  const std::vector<std::uint8_t> image(png.begin(), png.end());
  // A second device, so that the last row does not remove the one this client signs in with.
  const auto other = service.add_device(uid, KeyPair::generate().public_key(), "old");

  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string method, path, query;
    bool authorization;
    std::optional<std::string> content_type;
    std::string body;
  };
  // The code lookup, the username check with an invite and the picture go out without a token; the
  // username check without a code needs one. The manifest row puts two slashes in front, and the
  // logged path shows a single one.
  const std::vector<Case> cases = {
      {"code_info", [&] { return text(api->code_info(invite)); }, "GET", "/v1/codes/" + invite, "",
       false, std::nullopt, ""},
      {"check_username invite", [&] { return text(api->check_username("new name", invite)); },
       "GET", "/v1/usernames/new%20name", "code=" + invite, false, std::nullopt, ""},
      {"check_username", [&] { return text(api->check_username("bob", std::nullopt)); }, "GET",
       "/v1/usernames/bob", "", true, std::nullopt, ""},
      {"me", [&] { return text(api->me()); }, "GET", "/v1/me", "", true, std::nullopt, ""},
      {"update_me",
       [&] { return text(api->update_me({.username = std::nullopt, .device_name = "lap"})); },
       "PATCH", "/v1/me", "", true, "application/json", R"({"username":null,"device_name":"lap"})"},
      {"set_picture", [&] { return text(api->set_picture(image)); }, "PUT", "/v1/me/picture", "",
       true, std::nullopt, std::string(image.begin(), image.end())},
      {"clear_picture", [&] { return text(api->clear_picture()); }, "DELETE", "/v1/me/picture", "",
       true, std::nullopt, ""},
      {"link_code", [&] { return text(api->link_code()); }, "POST", "/v1/me/link-codes", "", true,
       std::nullopt, ""},
      {"ticket", [&] { return text(api->ticket("g")); }, "POST", "/v1/tickets", "", true,
       "application/json", R"({"game":"g"})"},
      {"manifest", [&] { return text(api->manifest("//" + build->manifest_url)); }, "GET",
       "/" + build->manifest_url, "", true, std::nullopt, ""},
      {"asset", [&] { return text(api->asset(asset)); }, "GET", "/v1/assets/" + asset, "", true,
       std::nullopt, ""},
      {"picture", [&] { return text(api->picture(picture)); }, "GET",
       "/v1/pictures/" + picture + ".png", "", false, std::nullopt, ""},
      {"remove_device", [&] { return text(api->remove_device(other)); }, "DELETE",
       "/v1/me/devices/" + std::to_string(other), "", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    // The call has to come before the log is read, and the log was cleared just above, so the
    // record belongs to this row alone.
    const auto outcome = c.call();
    const auto seen = only_request();
    EXPECT_EQ(outcome, "ok") << c.name;
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.path, c.path) << c.name;
    EXPECT_EQ(seen.query, c.query) << c.name;
    EXPECT_EQ(seen.authorization, c.authorization) << c.name;
    EXPECT_EQ(seen.content_type, c.content_type) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
  }
}

TEST_F(ClientTest, DeviceIdsAreDecimalSegments) {
  // The service has no such devices and refuses the calls. What matters is the path that arrives:
  // a minus sign and the smallest 64-bit number are written out in full.
  for (std::int64_t id :
       {std::int64_t{-5}, std::int64_t{0}, std::numeric_limits<std::int64_t>::min()}) {
    service.clear_requests();
    EXPECT_FALSE(api->remove_device(id));
    EXPECT_EQ(only_request().path, "/v1/me/devices/" + std::to_string(id));
  }
}

TEST_F(ClientTest, RegistrationAndRedemptionKeepTheirSession) {
  const auto invite = service.add_invite();
  auto fresh = Api::make(service.base_url(), KeyPair::generate(), test_timeouts);
  ASSERT_TRUE(fresh);
  auto session = (*fresh)->register_profile(invite, "bob", "lap");
  ASSERT_TRUE(session) << session.error().text();
  // Registering signs the new device in as well: the session returned is also the one the client
  // holds, so no separate login is needed.
  EXPECT_EQ((*fresh)->session(), *session);
  const auto body = service.requests("POST", "/v1/profiles").front();
  EXPECT_EQ(body.content_type, "application/json");
  EXPECT_FALSE(body.authorization);
  // Compares just the start of the body, which fixes the order of the fields; the nonce and what
  // follows it are not compared.
  EXPECT_TRUE(body.body.starts_with(R"({"code":")" + invite +
                                    R"(","username":"bob","public_key":")" +
                                    (*fresh)->public_key() + R"(","device_name":"lap","nonce":")"))
      << body.body;

  const auto link = service.add_link_code(uid);
  auto other = Api::make(service.base_url(), KeyPair::generate(), test_timeouts);
  ASSERT_TRUE(other);
  // The first argument is the last part of the path, so "link" is posted to /v1/devices/link, as
  // the count below confirms.
  auto linked = (*other)->redeem("link", Purpose::Link, link, "tab");
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->uid, uid);
  EXPECT_EQ((*other)->session(), *linked);
  EXPECT_EQ(count("POST", "/v1/devices/link"), 1u);

  // A proof for the wrong purpose is refused and the session stays as it was.
  const auto recovery = service.add_recovery_code(uid);
  // The code and the path are for recovery, but the proof is made for linking.
  auto refused = (*other)->redeem("recover", Purpose::Link, recovery, "tab");
  ASSERT_FALSE(refused);
  EXPECT_EQ((*other)->session(), *linked);
}

}  // namespace
}  // namespace quarvel::core::client
