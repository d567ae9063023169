#include "quarvel/app/images.hpp"

#include <fstream>
#include <iterator>

#include "quarvel/core/paths.hpp"
#include "quarvel/core/url.hpp"

namespace quarvel::app::images {

namespace {

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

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

std::string_view content_type(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF};
  if (starts_with_bytes(bytes, png)) return "image/png";
  if (starts_with_bytes(bytes, jpeg)) return "image/jpeg";
  if (bytes.size() >= 12 && std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) == "RIFF" &&
      std::string_view(reinterpret_cast<const char*>(bytes.data()) + 8, 4) == "WEBP")
    return "image/webp";
  return "application/octet-stream";
}

Response respond(std::string_view path, const std::shared_ptr<core::Launcher>& launcher) {
  const auto image = parse(path);
  if (!launcher || !image) return {};
  auto file = std::visit(
      [&](const auto& ref) {
        using R = std::remove_cvref_t<decltype(ref)>;
        if constexpr (std::is_same_v<R, ImageRef::Picture>)
          return launcher->picture_file(ref.name);
        else
          return launcher->asset_file(ref.name);
      },
      image->value);
  if (!file) return {};
  auto bytes = read_whole(*file);
  if (!bytes) return {};
  Response response;
  response.status = 200;
  response.headers = {{"Content-Type", std::string(content_type(*bytes))},
                      {"Cache-Control", "max-age=31536000, immutable"}};
  response.body = *std::move(bytes);
  return response;
}

}  // namespace quarvel::app::images
