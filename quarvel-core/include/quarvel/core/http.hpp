// A blocking HTTP and HTTPS client. A request gives back the status and headers as soon as
// they arrive; the body is then pulled piece by piece on the same thread, so a large body
// streams through once and is never held whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/core/runtime.hpp"

namespace quarvel::core::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

using Deadline = std::chrono::steady_clock::time_point;

// Only the headers given here are sent, besides those the protocol needs (Host, and
// Content-Length with a body): no user agent, no Accept, no Expect, no content type of its
// own. Header values are never shown in any error text.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::vector<std::uint8_t>> body;  // raw bytes, sent unchanged
  // When the whole exchange, body included, must have ended; a steady trickle is cut there.
  std::optional<Deadline> deadline = std::nullopt;
};

struct Error {
  enum class Kind { Transport, Cancelled };
  Kind kind = Kind::Transport;
  std::string message;

  bool cancelled() const { return kind == Kind::Cancelled; }
  bool operator==(const Error&) const = default;
};

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest wait for the next byte; it restarts with every byte received.
  std::chrono::milliseconds read_timeout{60'000};
};

class HttpClient;
namespace detail {
struct Pool;
}

// An answer whose status and headers have arrived and whose body is read on demand.
// Dropping it before the end abandons the transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // In the order received, values with surrounding blanks removed and otherwise unchanged.
  const Headers& headers() const;
  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The body length the answer announces, if any.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body, valid until the next call; an empty piece once the body has
  // ended. A failure (the connection breaks, the read time-out or the deadline passes, the
  // cancellation token fires) ends the body.
  std::expected<std::span<const std::uint8_t>, Error> read();
  // The rest of the body at once.
  std::expected<std::vector<std::uint8_t>, Error> read_all();

 private:
  friend class HttpClient;
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// One client for many requests from any number of threads; connections are kept and reused.
// No redirect is followed, and only a request with a deadline has an overall time limit.
class HttpClient {
 public:
  static std::expected<HttpClient, Error> create(Options options = {});

  // Sends the request and waits for the answer's status and headers. A header that is not
  // valid header text fails before anything is sent.
  std::expected<Response, Error> send(Request request) const;
  std::expected<Response, Error> send(Request request, const runtime::CancelToken& cancel) const;

  const Options& options() const;

 private:
  explicit HttpClient(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace quarvel::core::http
