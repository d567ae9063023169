// SHA-256 digests in their one text form: 64 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::proto::hash {

// A streaming SHA-256 computation, owned by one caller. Moveable, not copyable.
class Hasher {
 public:
  Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Ends the hasher: any further use is a broken invariant.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

std::string to_hex(std::span<const std::uint8_t> bytes);

// Exactly 64 characters, each 0-9 or a-f.
bool is_sha256_hex(std::string_view text) noexcept;

}  // namespace quarvel::proto::hash

namespace quarvel::proto {
using hash::Hasher;
}
