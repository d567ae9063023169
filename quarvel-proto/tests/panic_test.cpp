/*
 * Checks that a failed ensure skips the rest of its task and makes at_task_edge return false,
 * while the process carries on.
 */
#include "quarvel/proto/panic.hpp"

#include <gtest/gtest.h>

#include <thread>

using quarvel::proto::at_task_edge;
using quarvel::proto::ensure;

TEST(Panic, EndsOnlyTheTaskItHappensIn) {
  bool after = false;
  bool ok = true;
  std::thread t([&] {
    ok = at_task_edge([&] {
      ensure(false, "broken");
      after = true;
    });
  });
  t.join();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(after);
  EXPECT_TRUE(at_task_edge([] { ensure(true, "fine"); }));
}
