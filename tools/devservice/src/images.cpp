/*
 * Reads the type and pixel size of a picture from its header without decoding any pixels, and
 * writes plain RGB pictures as PNG. The leading signature selects the parser for PNG, JPEG or
 * WebP, and the content type follows from the same result. The integer readers do no bounds
 * checks, so each parser tests the length before using them. The writer builds its output from
 * length-prefixed chunks with checksums.
 */
#include "quarvel/devservice/images.hpp"

#include <zlib.h>

namespace quarvel::devservice::images {
namespace {

// Bytes pass through uint8_t because char may be signed: 0xFF would otherwise widen to a number
// with its high bits set.
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint8_t(b[at]) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (std::uint32_t(std::uint8_t(b[at + 2])) << 16);
}

std::optional<Info> inspect_png(std::string_view b) {
  // Signature, then the IHDR chunk with width and height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return Info{"image/png", be32(b, 16), be32(b, 20)};
}

std::optional<Info> inspect_jpeg(std::string_view b) {
  // Starts after the two-byte start marker that inspect has already matched.
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (std::uint8_t(b[at]) != 0xFF) return std::nullopt;
    std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    std::uint32_t length = be16(b, at + 2);
    // These markers start a frame header, which holds the size. C4, C8 and CC lie in the same
    // range but mean something else.
    bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > b.size()) return std::nullopt;
      // After marker, length and one precision byte come the height at offset 5 and the width at
      // 7.
      return Info{"image/jpeg", be16(b, at + 7), be16(b, at + 5)};
    }
    if (length < 2) return std::nullopt;
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 leads
    // to 20. A length below 2 was refused above as it could not even cover itself.
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<Info> inspect_webp(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  std::string_view chunk = b.substr(12, 4);
  // This form stores each side less one in 24 bits, so 639 means 640.
  if (chunk == "VP8X") return Info{"image/webp", le24(b, 24) + 1, le24(b, 27) + 1};
  if (chunk == "VP8L" && std::uint8_t(b[20]) == 0x2F) {
    // Two 14-bit fields packed back to back, again less one: the width in the low bits, the height
    // above it.
    std::uint32_t bits = le16(b, 21) | (le16(b, 23) << 16);
    return Info{"image/webp", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (chunk == "VP8 " && b.substr(23, 3) == "\x9D\x01\x2A") {
    // Here the sizes are stored as they are, and the upper two bits of each field are a scaling
    // hint to be masked off.
    return Info{"image/webp", le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  }
  return std::nullopt;
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length covers the data alone, while the checksum covers type and data, which is why those
// two are joined first.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

}  // namespace

std::optional<Info> inspect(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return inspect_png(b);
  if (b.starts_with("\xFF\xD8")) return inspect_jpeg(b);
  if (b.starts_with("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return inspect_webp(b);
  return std::nullopt;
}

std::string_view content_type(std::string_view bytes) {
  if (auto info = inspect(bytes)) return info->type;
  return "application/octet-stream";
}

std::string png(std::uint32_t width, std::uint32_t height,
                const std::function<Rgb(std::uint32_t x, std::uint32_t y)>& pixel) {
  std::string raw;
  // A row takes one filter byte plus three per pixel, so a 2 by 2 picture has 2 * (1 + 6) = 14
  // bytes.
  raw.reserve(std::size_t(height) * (1 + std::size_t(width) * 3));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint8_t c : pixel(x, y)) raw += static_cast<char>(c);
    }
  }
  // An upper bound at first; compress2 overwrites it with the real length, to which the buffer is
  // then cut.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  packed.resize(packed_size);

  std::string header;
  put32(header, width);
  put32(header, height);
  // The explicit length is needed because the text contains zero bytes, at which a plain C string
  // would end.
  header +=
      std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter set, no interlace

  std::string out("\x89PNG\r\n\x1A\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace quarvel::devservice::images
