#include "quarvel/core/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace http = quarvel::core::http;
namespace rt = quarvel::core::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The length comes from the view, so a NUL inside a std::string is kept; a plain literal would end
// at its first NUL.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The rest of the body as text, or the failure.
std::string body_text(http::Response& response) {
  // A failure becomes text too, so a failed comparison prints the reason in place of the body.
  const auto body = response.read_all();
  if (!body) return "<failed: " + body.error().message + ">";
  return std::string(body->begin(), body->end());
}

// An empty result means the body has ended; a failure can't be mistaken for that, as it gives
// "<failed: ...>".
std::string piece_text(const std::expected<std::span<const std::uint8_t>, http::Error>& piece) {
  if (!piece) return "<failed: " + piece.error().message + ">";
  return std::string(piece->begin(), piece->end());
}

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  // The client's end of the connection: two requests with the same port came over the same
  // connection.
  int remote_port = 0;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  // "<absent>" keeps a missing header apart from one sent with an empty value.
  std::string value(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "<absent>" : found->second;
  }
};

// A server on 127.0.0.1 with a few scripted answers and a log of what it received.
class Server {
 public:
  Server() {
    // 3145745 bytes, far more than one buffer and not a round size, so the last piece is a partial
    // one.
    big_.resize(3 * 1024 * 1024 + 17);
    // The letters run a, h, o, v, c, ... and repeat after 26 bytes, so a lost, doubled or swapped
    // piece shows up in a comparison unless it is shifted by a multiple of 26.
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i * 7 % 26);

    // Handlers call this before they fill in the answer, so a client that holds the response finds
    // its request already in the log.
    const auto log = [this](const httplib::Request& request) {
      std::lock_guard lock(mutex_);
      seen_.push_back(
          Seen{request.method, request.path, request.headers, request.body, request.remote_port});
    };
    const auto echo = [log](const httplib::Request& request, httplib::Response& response) {
      log(request);
      response.status = 200;
      response.set_header("X-Method", request.method);
      response.set_content(request.body, "application/octet-stream");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Patch("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Get("/hello", [log](const httplib::Request& request, httplib::Response& response) {
      log(request);
      response.status = 201;
      // Both are kept as separate header lines although the names differ only in case; the client
      // has to cope with the pair.
      response.set_header("X-Thing", "one");
      response.set_header("x-thing", "two");
      response.set_header("X-Padded", "  a b  ");
      response.set_content("hello world", "text/plain");
    });
    server_.Get("/big", [this, log](const httplib::Request& request, httplib::Response& response) {
      log(request);
      response.set_content(big_, "application/octet-stream");  // answers ranges with 206
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/hello");
    });
    server_.Get("/stall-head",
                [this, log](const httplib::Request& request, httplib::Response& response) {
                  log(request);
                  // The head goes out only after the handler returns, so the client gets not a
                  // single byte while this waits.
                  hold();
                  response.set_content("late", "text/plain");
                });
    server_.Get("/stall-body", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain",
                                            [this](std::size_t offset, httplib::DataSink& sink) {
                                              // The offset counts the bytes written so far: the
                                              // first call sends five, the next one comes with
                                              // offset 5 and goes silent.
                                              if (offset == 0) return sink.write("start", 5);
                                              hold();
                                              sink.done();
                                              return true;
                                            });
    });
    server_.Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain",
                                            [](std::size_t offset, httplib::DataSink& sink) {
                                              // Offsets 0 to 9 each send one byte after a 60 ms
                                              // pause, about 600 ms in all; the call with offset
                                              // 10 ends the body.
                                              if (offset >= 10) {
                                                sink.done();
                                                return true;
                                              }
                                              std::this_thread::sleep_for(60ms);
                                              return sink.write("x", 1);
                                            });
    });
    // Binding before the thread starts makes the port known by the time a test asks for a URL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the accept loop runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }

  // The order matters: held handlers are let go first, because the join waits for running handlers
  // and would otherwise last until their 10 s limit.
  ~Server() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // A copy made under the lock, so a test can look through it while handlers go on logging.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  const std::string& big() const { return big_; }

 private:
  // Keeps a handler waiting until the test ends.
  void hold() {
    // The limit is longer than the 4 s and 5 s bounds in the tests, so a client that merely waited
    // for the late answer would fail them. The flag is tested before waiting, so a handler that
    // comes after the release does not wait.
    std::unique_lock lock(mutex_);
    release_.wait_for(lock, 10s, [this] { return released_; });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Filled before the server thread starts and not changed afterwards, so it is read without the
  // lock.
  std::string big_;
  // Guards released_ and seen_.
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
  std::vector<Seen> seen_;
};

class Http : public testing::Test {
 protected:
  http::HttpClient client(http::Options options = {}) {
    auto made = http::HttpClient::create(options);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  // For requests that should get an answer head; tests that expect send to fail, or need a
  // deadline or token, call it themselves. EXPECT is used because ASSERT works only in functions
  // returning void.
  http::Response get(const http::HttpClient& c, std::string_view path, http::Headers headers = {}) {
    auto response = c.send(http::Request{"GET", server.url(path), std::move(headers), {}});
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return std::move(*response);
  }

  // New for each test, so its log starts empty, and destroyed after the clients and responses
  // local to the test body.
  Server server;
};

TEST_F(Http, StatusHeadersAndBody) {
  auto c = client();
  auto response = get(c, "/hello");
  EXPECT_EQ(response.status(), 201);
  EXPECT_EQ(response.header("X-THING"), "one");  // the first of two, any case
  EXPECT_EQ(response.header("x-padded"), "a b");
  EXPECT_EQ(response.header("missing"), std::nullopt);
  EXPECT_EQ(response.content_length(), 11u);
  // The full list keeps both headers with their own spelling, where the lookup above gives just
  // the first.
  const auto& headers = response.headers();
  EXPECT_EQ(std::count_if(
                headers.begin(), headers.end(),
                [](const http::Header& h) { return h.name == "X-Thing" || h.name == "x-thing"; }),
            2);
  EXPECT_EQ(body_text(response), "hello world");
  // Reading past the end is no error: it gives an empty piece again.
  EXPECT_EQ(piece_text(response.read()), "");  // ended
}

TEST_F(Http, LargeBodyStreamsInPieces) {
  auto c = client();
  auto response = get(c, "/big");
  std::string body;
  std::size_t pieces = 0;
  for (;;) {
    const auto piece = response.read();
    ASSERT_TRUE(piece.has_value()) << piece.error().message;
    if (piece->empty()) break;
    ++pieces;
    body.append(piece->begin(), piece->end());
  }
  EXPECT_EQ(body, server.big());
  // At least five pieces for about 3 MiB: the body is not collected whole before it is handed
  // over.
  EXPECT_GT(pieces, 4u);
}

TEST_F(Http, OnlyTheCallersHeadersAreSent) {
  auto c = client();
  const std::string two_mib(2 * 1024 * 1024, 'z');  // large enough for curl to want Expect
  // No body and an empty list of headers still have a defined result: POST must then announce a
  // length of 0. The PUT body gives its length of 12 explicitly because it contains a NUL.
  const struct {
    const char* method;
    std::optional<std::string> body;
    http::Headers headers;
    std::vector<std::pair<std::string, std::string>> expected;  // besides the absent ones
  } cases[] = {
      {"GET", std::nullopt, {{"Range", "bytes=5-"}}, {{"Range", "bytes=5-"}}},
      {"POST", std::nullopt, {}, {{"Content-Length", "0"}}},
      {"POST", two_mib, {}, {{"Content-Length", std::to_string(two_mib.size())}}},
      {"PUT", std::string("\x89PNG\r\n\x1a\n\0raw", 12), {}, {{"Content-Length", "12"}}},
      {"PATCH",
       "{}",
       {{"Content-Type", "application/json"}},
       {{"Content-Type", "application/json"}}},
      {"DELETE",
       std::nullopt,
       {{"Authorization", "Bearer t0k3n"}},
       {{"Authorization", "Bearer t0k3n"}}},
      {"GET",
       std::nullopt,
       {{"X-Tab", "a\tb"}, {"X-High", "\xC3\xA9"}},
       {{"X-Tab", "a\tb"}, {"X-High", "\xC3\xA9"}}},
  };
  for (const auto& k : cases) {
    http::Request request{k.method, server.url("/echo"), k.headers, {}};
    if (k.body) request.body = bytes_of(*k.body);
    auto response = c.send(request);
    ASSERT_TRUE(response.has_value()) << k.method << ": " << response.error().message;
    EXPECT_EQ(response->header("X-Method"), k.method);
    EXPECT_EQ(body_text(*response), k.body.value_or("")) << k.method;

    // Requests go out one at a time here, so the last entry belongs to this case.
    const Seen seen = server.seen().back();
    EXPECT_EQ(seen.body, k.body.value_or("")) << k.method;
    // Headers an HTTP library may add by itself. Without Transfer-Encoding, a body has to go out
    // with a Content-Length rather than in chunks.
    for (const char* absent :
         {"User-Agent", "Accept", "Expect", "Accept-Encoding", "Transfer-Encoding"}) {
      EXPECT_FALSE(seen.has(absent)) << k.method << " sent " << absent;
    }
    // curl labels a POST body as form data unless told otherwise, so the header may appear only
    // where the case asks for it.
    if (!std::any_of(k.headers.begin(), k.headers.end(),
                     [](auto& h) { return h.name == "Content-Type"; })) {
      EXPECT_FALSE(seen.has("Content-Type")) << k.method << " sent " << seen.value("Content-Type");
    }
    for (const auto& [name, value] : k.expected) EXPECT_EQ(seen.value(name), value) << k.method;
  }
}

// Accepts one connection on 127.0.0.1, keeps the request head as it arrived and answers 204.
class RawServer {
 public:
  RawServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free one; getsockname then writes the chosen port into the
    // same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(address.sin_port);
    // The connection is served on its own thread, since the test's thread is busy in send until
    // the answer comes.
    thread_ = std::thread([this] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      char buffer[4096];
      // One read may bring only part of the head, so pieces are joined until the blank line; a
      // closed or failed connection ends the loop as well.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        head_.append(buffer, static_cast<std::size_t>(n));
      }
      // A 204 has no body, so the answer needs no Content-Length.
      constexpr std::string_view answer = "HTTP/1.1 204 No Content\r\n\r\n";
      (void)!::write(connection, answer.data(), answer.size());
      ::close(connection);
    });
  }
  ~RawServer() { ::close(listener_); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }
  // The request head, once the answer went out.
  std::string head() {
    // The join makes head_ readable without a lock. Call this once per server: a thread can be
    // joined only once, and must be joined before it is destroyed.
    thread_.join();
    return head_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

TEST_F(Http, RequestHeadIsExactlyWhatWasAsked) {
  RawServer raw;
  auto c = client();
  auto response =
      c.send(http::Request{"GET",
                           raw.url(),
                           {{"If-None-Match", ""}, {"Authorization", "Bearer t"}, {"X-Pad", " a "}},
                           {}});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 204);
  EXPECT_EQ(piece_text(response->read()), "");
  EXPECT_EQ(raw.head(), "GET /raw HTTP/1.1\r\nHost: " + raw.url().substr(7, raw.url().size() - 11) +
                            "\r\nIf-None-Match:\r\nAuthorization: Bearer t\r\nX-Pad:  a \r\n\r\n");
}

TEST_F(Http, InvalidHeadersAreRefusedUnsent) {
  auto c = client();
  // Line breaks could start a header of their own, NUL and other control characters are no valid
  // value, and a name may not be empty or hold a blank or colon. The split literal keeps "b" from
  // being read as part of the hex escape. Tabs and bytes above 0x7F are accepted, as the test of
  // sent headers shows.
  const http::Headers refused[] = {
      {{"Authorization", "Bearer secret\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer secret\n"}},
      {{"X-Null", std::string("a\0b", 3)}},
      {{"X-Control",
        "a\x01"
        "b"}},
      {{"X-Delete", "a\x7F"}},
      {{"Bad Name", "v"}},
      {{"Bad:Name", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : refused) {
    const auto response = c.send(http::Request{"GET", server.url("/echo"), headers, {}});
    ASSERT_FALSE(response.has_value()) << headers[0].name;
    EXPECT_EQ(response.error().kind, http::Error::Kind::Transport);
    EXPECT_NE(response.error().message.find("invalid"), std::string::npos);
    EXPECT_EQ(response.error().message.find("secret"), std::string::npos);  // values stay out
  }
  // /echo logs each request it gets, so an empty log means that no refused request reached it.
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(Http, RangeAnsweredPartially) {
  auto c = client();
  auto response = get(c, "/big", {{"Range", "bytes=5-"}});
  EXPECT_EQ(response.status(), 206);
  // 3145745 - 5 = 3145740: the length of the part, not of the whole content.
  EXPECT_EQ(response.content_length(), server.big().size() - 5);
  EXPECT_EQ(body_text(response), server.big().substr(5));
}

TEST_F(Http, RedirectsAreNotFollowed) {
  auto c = client();
  auto response = get(c, "/redirect");
  // A client that followed it would report the 201 of /hello instead.
  EXPECT_EQ(response.status(), 302);
  EXPECT_EQ(response.header("Location"), "/hello");
}

TEST_F(Http, ConnectionsAreReused) {
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto response = get(c, "/hello");
    // The body is read to its end, since an HTTP/1.1 connection can carry the next answer only
    // after this one.
    EXPECT_EQ(body_text(response), "hello world");
  }
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

TEST_F(Http, ConcurrentRequests) {
  auto c = client();
  std::vector<rt::Task<std::string>> tasks;
  for (int i = 0; i < 8; ++i) {
    // The tasks share one client and borrow it by reference; all are joined below, before it goes
    // away.
    tasks.push_back(rt::spawn([&] {
      auto response = c.send(http::Request{"GET", server.url("/big"), {}, {}});
      if (!response) return response.error().message;
      return body_text(*response);
    }));
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  for (auto& task : tasks) EXPECT_TRUE(task.join() == server.big());
}

TEST_F(Http, ReadTimeOutCutsASilentAnswer) {
  auto c = client({.read_timeout = 200ms});
  const auto start = Clock::now();
  const auto head = c.send(http::Request{"GET", server.url("/stall-head"), {}, {}});
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, http::Error::Kind::Transport);
  EXPECT_NE(head.error().message.find("200 ms"), std::string::npos) << head.error().message;
  // Not cut before the time-out, and well before the server's own 10 s limit.
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 5s);

  // The same time-out has to hold once the head is there: the first piece arrives, then the
  // silence must give a failure, not an early end.
  auto body = get(c, "/stall-body");
  EXPECT_EQ(piece_text(body.read()), "start");
  const auto cut = body.read();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, http::Error::Kind::Transport);
}

TEST_F(Http, SlowButSteadyAnswerIsNotCut) {
  // Only silence counts: the whole answer takes about 600 ms, but no gap comes near 400 ms,
  // because each byte starts the wait anew.
  auto c = client({.read_timeout = 400ms});
  auto response = get(c, "/trickle");  // ten bytes 60 ms apart: longer than the time-out
  EXPECT_EQ(body_text(response), "xxxxxxxxxx");
}

TEST_F(Http, DeadlineCutsAnAnswerThatKeepsComing) {
  // Long enough that the deadline, not the read time-out, ends the requests below.
  auto c = client({.read_timeout = 5s});
  const auto start = Clock::now();
  const auto head =
      c.send(http::Request{"GET", server.url("/stall-head"), {}, {}, Clock::now() + 200ms});
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, http::Error::Kind::Transport);
  EXPECT_EQ(head.error().message, "the answer did not end in the time allowed");
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 4s);

  // Ten bytes 60 ms apart: never silent for the read time-out, and longer than the deadline.
  auto trickle = c.send(http::Request{"GET", server.url("/trickle"), {}, {}, Clock::now() + 250ms});
  // The head comes in time, so send succeeds; the deadline goes on counting while the body is read
  // and runs out after about four bytes.
  ASSERT_TRUE(trickle.has_value()) << trickle.error().message;
  const auto cut = trickle->read_all();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "the answer did not end in the time allowed");

  // A deadline that is not reached leaves the answer whole: 600 ms fit into 3 s.
  auto in_time = c.send(http::Request{"GET", server.url("/trickle"), {}, {}, Clock::now() + 3s});
  ASSERT_TRUE(in_time.has_value());
  EXPECT_EQ(body_text(*in_time), "xxxxxxxxxx");
}

TEST_F(Http, SlowReaderIsNoSilence) {
  auto c = client({.read_timeout = 200ms});
  auto response = get(c, "/big");
  std::size_t received = 0;
  for (int i = 0;; ++i) {
    const auto piece = response.read();
    ASSERT_TRUE(piece.has_value()) << piece.error().message;
    if (piece->empty()) break;
    received += piece->size();
    // Each pause is more than twice the time-out; pausing only twice keeps the test to about a
    // second.
    if (i < 2) std::this_thread::sleep_for(500ms);  // the reader, not the peer, is slow
  }
  EXPECT_EQ(received, server.big().size());
}

TEST_F(Http, Cancellation) {
  auto c = client();
  // A token cancelled beforehand stops the request before anything is sent.
  rt::CancelToken before;
  before.cancel();
  const auto refused = c.send(http::Request{"GET", server.url("/echo"), {}, {}}, before);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().cancelled());
  EXPECT_TRUE(server.seen().empty());

  // The thread cancels through a copy of the token, which has to reach the one given to send. Keep
  // the returned jthread in a variable: a temporary would be joined at once, and the cancel would
  // come before the request.
  const auto cancel_soon = [](rt::CancelToken token) {
    return std::jthread([token] {
      std::this_thread::sleep_for(50ms);
      token.cancel();
    });
  };
  const auto start = Clock::now();
  rt::CancelToken waiting_head;
  auto head_canceller = cancel_soon(waiting_head);
  const auto head = c.send(http::Request{"GET", server.url("/stall-head"), {}, {}}, waiting_head);
  ASSERT_FALSE(head.has_value());
  EXPECT_TRUE(head.error().cancelled());

  // A fresh token, as the first one is already cancelled.
  rt::CancelToken waiting_body;
  auto body = c.send(http::Request{"GET", server.url("/stall-body"), {}, {}}, waiting_body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(piece_text(body->read()), "start");
  // Started only after the first piece was read, so the cancel falls in the silent part of the
  // body.
  auto body_canceller = cancel_soon(waiting_body);
  const auto cut = body->read();
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().cancelled());
  // Covers both waits together; without the cancel each could last until the server's 10 s limit.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(Http, TransportFailures) {
  auto c = client({.connect_timeout = 2s});
  const struct {
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:1/"},   // refused
      {"ftp://127.0.0.1/"},      // not HTTP
      {"file:///etc/hostname"},  //
      {"http://exa mple.com/"},  // not a URL
  };
  // Whatever the cause, a bad URL or scheme is reported like a failed connection: the same kind,
  // with a message.
  for (const auto& k : cases) {
    const auto response = c.send(http::Request{"GET", k.url, {}, {}});
    ASSERT_FALSE(response.has_value()) << k.url;
    EXPECT_EQ(response.error().kind, http::Error::Kind::Transport);
    EXPECT_FALSE(response.error().message.empty());
  }
}

TEST(Https, UntrustedCertificateIsRefused) {
  // A self-signed certificate for 127.0.0.1, made for this test.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  ASSERT_TRUE(key && certificate);
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Valid from now for an hour, so the dates give no reason to refuse it.
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Subject and issuer are the same name and the key signs its own certificate, so no known
  // authority vouches for it.
  X509_set_issuer_name(certificate, name);
  // X509_sign returns the size of the signature, or 0 when it fails.
  ASSERT_GT(X509_sign(certificate, key, EVP_sha256()), 0);

  httplib::SSLServer server(certificate, key);
  // The server's TLS context holds its own references, so these can be released now.
  X509_free(certificate);
  EVP_PKEY_free(key);
  ASSERT_TRUE(server.is_valid());
  int requests = 0;
  server.Get("/", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content("secret", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  auto client = http::HttpClient::create();
  ASSERT_TRUE(client.has_value());
  const auto response =
      client->send(http::Request{"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, {}});
  // Stopped and joined before the checks below, since a failed ASSERT returns at once and a thread
  // destroyed unjoined ends the process. The join also makes the plain counter readable here.
  server.stop();
  thread.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, http::Error::Kind::Transport);
  // Rules out other transport failures, such as a refused connection, which would have the same
  // kind.
  EXPECT_NE(response.error().message.find("certificate"), std::string::npos)
      << response.error().message;
  // The handshake failed before the request was sent, so the handler did not run.
  EXPECT_EQ(requests, 0);
}

}  // namespace
