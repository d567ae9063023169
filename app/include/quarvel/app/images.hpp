// The image scheme qvrl: user pictures and catalogue artwork from the launcher's cache,
// fetched and checked when missing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarvel/core/launcher.hpp"

namespace quarvel::app::images {

struct ImageRef {
  struct Asset {
    std::string name;
    bool operator==(const Asset&) const = default;
  };
  struct Picture {
    std::string name;
    bool operator==(const Picture&) const = default;
  };
  std::variant<Asset, Picture> value;
  bool operator==(const ImageRef&) const = default;
};

struct Response {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// "/asset/NAME" or "/picture/NAME" after percent-decoding to UTF-8; the name is the rest.
std::optional<ImageRef> parse(std::string_view path);
// The type the bytes show, whatever the name says.
std::string_view content_type(std::span<const std::uint8_t> bytes);
// The longest a fetch from the service may take once it runs: a cover that the service
// trickles fails like any failed image instead of keeping its place for good.
inline constexpr std::chrono::milliseconds fetch_time_limit = std::chrono::seconds(30);

// 200 with the file, its type and a year-long immutable cache header; 404 with nothing on
// any failure, a fetch that outlasts `time_limit` included. Blocks while a missing file is
// fetched: run it as a task.
Response respond(std::string_view path, const std::shared_ptr<core::Launcher>& launcher,
                 std::chrono::milliseconds time_limit = fetch_time_limit);
// The same from the cache alone, without any request: none when the file must be fetched.
std::optional<Response> respond_cached(std::string_view path,
                                       const std::shared_ptr<core::Launcher>& launcher);

// Image requests that fetch from the service at once, as browsers allow for one host.
inline constexpr std::size_t fetches_at_once = 6;

using Reply = std::function<void(Response)>;
// Answers one request through `reply`, never on the caller's thread: from the cache at once,
// else after the fetches before it, fetches_at_once at a time, each within `time_limit` from
// the moment it runs; a waiting request holds neither a thread nor a connection.
void serve(std::string path, std::shared_ptr<core::Launcher> launcher, Reply reply,
           std::chrono::milliseconds time_limit = fetch_time_limit);

}  // namespace quarvel::app::images
