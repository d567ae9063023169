/*
 * Answers image requests by turning a path into an asset or picture reference, having the launcher
 * find its file, and sending the bytes with a type read from their first bytes. A malformed path,
 * an absent launcher, a failed fetch and an unreadable file all end in the default Response, a
 * 404. The deadline decides the mode: with one, a missing file is fetched; without one, the answer
 * is none. serve joins both, trying the cached file first and queueing a fetch only when that
 * gives none.
 */
#include "quarvel/app/images.hpp"

#include <fstream>
#include <iterator>

#include "quarvel/core/paths.hpp"
#include "quarvel/core/url.hpp"

namespace quarvel::app::images {

namespace {

// The size is compared first, because std::equal reads as many bytes as the prefix has.
bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// An empty file is not a failure: it gives an empty vector, which is then answered with status
// 200.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The file's bytes with their type; 404 when it cannot be read.
Response answer(const std::filesystem::path& file) {
  auto bytes = read_whole(file);
  if (!bytes) return {};
  Response response;
  response.status = 200;
  // The type is taken before the bytes are moved into the body below. The cache time is 365 days
  // and immutable, so a client may not ask again: a name must keep standing for the same bytes.
  response.headers = {{"Content-Type", std::string(content_type(*bytes))},
                      {"Cache-Control", "max-age=31536000, immutable"}};
  response.body = *std::move(bytes);
  return response;
}

// The image's file; with a deadline a missing one is fetched first by then, without one none
// is missing.
core::Result<std::optional<std::filesystem::path>> find_file(
    const ImageRef& image, core::Launcher& launcher,
    std::optional<core::http::Deadline> fetch_deadline) {
  // Three outcomes: an error when fetching failed, an empty optional when the file is not cached
  // and no deadline was given, or the path. The one lambda serves both kinds, as each has a name.
  return std::visit(
      [&](const auto& ref) -> core::Result<std::optional<std::filesystem::path>> {
        using R = std::remove_cvref_t<decltype(ref)>;
        constexpr bool picture = std::is_same_v<R, ImageRef::Picture>;
        if (!fetch_deadline)
          return picture ? launcher.cached_picture(ref.name) : launcher.cached_asset(ref.name);
        auto file = picture ? launcher.picture_file(ref.name, fetch_deadline)
                            : launcher.asset_file(ref.name, fetch_deadline);
        if (!file) return std::unexpected(std::move(file.error()));
        return *std::move(file);
      },
      image.value);
}

// The answer to a request; none when the file is missing and there is no deadline to fetch
// it by.
std::optional<Response> answer_image(std::string_view path,
                                     const std::shared_ptr<core::Launcher>& launcher,
                                     std::optional<core::http::Deadline> fetch_deadline) {
  const auto image = parse(path);
  if (!launcher || !image) return Response{};
  auto file = find_file(*image, *launcher, fetch_deadline);
  if (!file) return Response{};
  // Reached only without a deadline, which is what lets respond dereference its answer unchecked.
  if (!*file) return std::nullopt;
  return answer(**file);
}

}  // namespace

// Decoding comes before splitting, so an encoded slash separates too. The first slash after the
// leading one ends the kind: "/picture/a%20b" gives a picture named "a b". The name is copied
// because `rest` only views the local string.
std::optional<ImageRef> parse(std::string_view path) {
  const std::string decoded = core::url::percent_decode(path);
  if (!core::paths::is_utf8(decoded)) return std::nullopt;
  if (decoded.empty() || decoded.front() != '/') return std::nullopt;
  const std::string_view rest = std::string_view(decoded).substr(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view kind = rest.substr(0, slash);
  std::string name(rest.substr(slash + 1));
  if (kind == "asset") return ImageRef{ImageRef::Asset{std::move(name)}};
  if (kind == "picture") return ImageRef{ImageRef::Picture{std::move(name)}};
  return std::nullopt;
}

// Goes by the contents, not by the file's name. The views returned point at string literals and
// outlive the bytes passed in.
std::string_view content_type(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF};
  if (starts_with_bytes(bytes, png)) return "image/png";
  if (starts_with_bytes(bytes, jpeg)) return "image/jpeg";
  // The four bytes between the two marks hold the RIFF length and are not compared, so twelve
  // bytes are needed.
  if (bytes.size() >= 12 && std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) == "RIFF" &&
      std::string_view(reinterpret_cast<const char*>(bytes.data()) + 8, 4) == "WEBP")
    return "image/webp";
  return "application/octet-stream";
}

// Blocks the calling thread while a missing file is fetched. The limit counts from this call.
Response respond(std::string_view path, const std::shared_ptr<core::Launcher>& launcher,
                 std::chrono::milliseconds time_limit) {
  return *answer_image(path, launcher, std::chrono::steady_clock::now() + time_limit);
}

// None means only that the file is not cached. A malformed path gets its 404 here, so serve does
// not queue it.
std::optional<Response> respond_cached(std::string_view path,
                                       const std::shared_ptr<core::Launcher>& launcher) {
  return answer_image(path, launcher, std::nullopt);
}

// Returns at once; the reply is called later from a background task, so it must not rely on the
// caller's thread.
void serve(std::string path, std::shared_ptr<core::Launcher> launcher, Reply reply,
           std::chrono::milliseconds time_limit) {
  // Process-wide, like the task pools it runs on.
  static auto* fetches = new core::runtime::LimitedTasks(fetches_at_once);
  (void)core::runtime::spawn_blocking([path = std::move(path), launcher = std::move(launcher),
                                       reply = std::move(reply), time_limit]() mutable {
    // Cached images are answered here without taking one of the limited places for fetches. The
    // captures are moved on only after this lookup gave none.
    if (auto cached = respond_cached(path, launcher)) return reply(*std::move(cached));
    // respond starts the clock when the job runs: the wait for a place takes none of it.
    fetches->submit([path = std::move(path), launcher = std::move(launcher),
                     reply = std::move(reply),
                     time_limit] { reply(respond(path, launcher, time_limit)); });
  });
}

}  // namespace quarvel::app::images
