/*
 * Checks that `now_unix` drops the fraction of a second and answers 0 for a clock before 1970,
 * first with set clocks and then against the system clock.
 */
#include "quarvel/proto/time.hpp"

#include <gtest/gtest.h>

namespace {

namespace time = quarvel::proto::time;
using namespace std::chrono_literals;
using Point = std::chrono::system_clock::time_point;

TEST(Time, WholeSecondsTowardThePast) {
  const struct {
    Point clock;
    std::int64_t seconds;
  } cases[] = {
      {Point(-365 * 24h), 0},  // 1969
      {Point(-500ms), 0},     {Point(0s), 0},
      {Point(1900ms), 1},     {Point(1'700'000'000s + 999'999'999ns), 1'700'000'000},
  };
  for (const auto& c : cases) {
    time::testing::set_clock(c.clock);
    EXPECT_EQ(time::now_unix(), c.seconds);
  }
  // The set clock would otherwise outlast this test.
  time::testing::use_system_clock();
}

TEST(Time, SystemClock) {
  time::testing::use_system_clock();
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // The clock is read twice, so a second may turn in between.
  EXPECT_NEAR(time::now_unix(), expected, 2);
}

}  // namespace
