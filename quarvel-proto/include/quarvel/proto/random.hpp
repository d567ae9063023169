// The operating system's random source. It fills every byte or ends the calling task.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarvel::proto::random {

// Fills all of `out`; a failing source is a broken invariant (panic).
void bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> bytes() {
  std::array<std::uint8_t, N> out;
  bytes(out);
  return out;
}

namespace testing {
// Stands in for getrandom(2): same arguments, result and errno. nullptr restores it.
using Getrandom = ssize_t (*)(void* buffer, std::size_t length, unsigned flags);
void set_getrandom(Getrandom source);
}  // namespace testing

}  // namespace quarvel::proto::random
