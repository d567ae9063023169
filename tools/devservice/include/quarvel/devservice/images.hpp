// Pictures as the service sees them: what an upload is, and small PNGs for sample artwork.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::devservice::images {

struct Info {
  std::string_view type;  // "image/png", "image/jpeg", "image/webp"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The format and size of a PNG, JPEG or WebP file; none for anything else.
std::optional<Info> inspect(std::string_view bytes);

// The content type for an answer carrying these bytes.
std::string_view content_type(std::string_view bytes);

using Rgb = std::array<std::uint8_t, 3>;

// An 8-bit RGB PNG whose pixels `pixel(x, y)` gives.
std::string png(std::uint32_t width, std::uint32_t height,
                const std::function<Rgb(std::uint32_t x, std::uint32_t y)>& pixel);

}  // namespace quarvel::devservice::images
