/*
 * Gives the current time in whole Unix seconds, from the system clock or from a time fixed by
 * tests.
 */
#include "quarvel/proto/time.hpp"

#include <algorithm>
#include <atomic>

namespace quarvel::proto::time {
namespace {

using Clock = std::chrono::system_clock;

std::atomic<bool> fixed{false};
std::atomic<Clock::rep> fixed_ticks{0};

}  // namespace

std::int64_t now_unix() {
  const Clock::time_point now = fixed.load(std::memory_order_acquire)
                                    ? Clock::time_point(Clock::duration(fixed_ticks.load()))
                                    : Clock::now();
  // Floor rounds toward the past: half a second before the epoch gives -1, which then becomes 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::max<std::int64_t>(seconds, 0);
}

namespace testing {

void set_clock(std::chrono::system_clock::time_point now) {
  // Stored before the flag, so a reader that sees the flag also sees these ticks.
  fixed_ticks.store(now.time_since_epoch().count());
  fixed.store(true, std::memory_order_release);
}

void use_system_clock() { fixed.store(false, std::memory_order_release); }

}  // namespace testing
}  // namespace quarvel::proto::time
