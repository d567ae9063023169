// The clock in whole seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace quarvel::proto::time {

// Seconds since 1970-01-01 UTC, rounded toward the past; 0 before 1970.
std::int64_t now_unix();

namespace testing {
// Fixes the clock that `now_unix` reads until `use_system_clock`.
void set_clock(std::chrono::system_clock::time_point now);
void use_system_clock();
}  // namespace testing

}  // namespace quarvel::proto::time
