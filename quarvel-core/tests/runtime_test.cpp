/*
 * Checks the runtime's threading tools with real threads, from cancellation and wake-ups to tasks,
 * channels and locks. A typical test lets a task or thread block, releases it from the test
 * thread, then compares what join or the wait gives back. A panic is meant to stay inside its
 * task, so failures show up as the error value of join and the test itself runs on. The short
 * sleeps only give another thread time to reach its wait or to misbehave; the expected results do
 * not depend on their exact length.
 */
#include "quarvel/core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = quarvel::core::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough to fail a test that waits for it by mistake, never waited for in a passing one.
constexpr auto forever = 30s;

// Cancellation flows down and never up. A copy shares the state of its token, so cancelling
// `child` shows in `copy` too, even through const objects.
TEST(CancelToken, ChildrenFollowTheirParentOnly) {
  rt::CancelToken parent;
  const rt::CancelToken child = parent.child();
  const rt::CancelToken grandchild = child.child();
  const rt::CancelToken sibling = parent.child();
  const rt::CancelToken copy = child;

  child.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());  // made after the fact
}

TEST(CancelToken, CallbackRunsOnceAndUnregisters) {
  rt::CancelToken token;
  int calls = 0;
  int dropped_calls = 0;
  // The returned registration has to be kept, because the callback stays registered only while it
  // lives.
  const auto kept = token.on_cancel([&] { ++calls; });
  {
    // Goes out of scope before the cancel, which unregisters the callback, so dropped_calls stays
    // 0.
    const auto dropped = token.on_cancel([&] { ++dropped_calls; });
  }
  token.cancel();
  // The second cancel finds the token already cancelled and must not run the callback again.
  token.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);

  int late = 0;
  // The token is already cancelled, so the callback runs inside on_cancel itself and the check
  // below needs no wait.
  const auto at_once = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Sleep, RacesCancellation) {
  rt::CancelToken token;
  EXPECT_EQ(rt::sleep(5ms, token), rt::Wake::TimedOut);

  const auto start = Clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  EXPECT_EQ(rt::sleep(forever, token), rt::Wake::Cancelled);
  // The result alone would not show that the sleep was cut short; ending within 15 of the 30
  // seconds does.
  EXPECT_LT(Clock::now() - start, forever / 2);
  EXPECT_EQ(rt::sleep(forever, token), rt::Wake::Cancelled);  // already cancelled
  // Now plus this duration overflows a signed nanosecond count, so the longest possible sleep must
  // not wrap into a deadline in the past.
  EXPECT_EQ(rt::sleep(std::chrono::nanoseconds::max(), token), rt::Wake::Cancelled);
}

TEST(Notify, KeepsOnePendingWakeUp) {
  rt::Notify notify;
  notify.notify();
  notify.notify();
  EXPECT_EQ(notify.wait_for(forever), rt::Wake::Notified);  // not lost
  EXPECT_EQ(notify.wait_for(5ms), rt::Wake::TimedOut);      // coalesced into one

  std::jthread waker([&] {
    std::this_thread::sleep_for(10ms);
    notify.notify();
  });
  // Has no time limit, so a lost wake-up hangs the test here.
  notify.wait();

  rt::CancelToken token;
  token.cancel();
  // The wait above used up the last wake-up, so only the cancelled token can end these two waits.
  EXPECT_EQ(notify.wait(token), rt::Wake::Cancelled);
  EXPECT_EQ(notify.wait_for(forever, token), rt::Wake::Cancelled);
}

TEST(Notify, WakesOneWaiterPerNotify) {
  rt::Notify notify;
  std::atomic<int> woken = 0;
  rt::CancelToken stop;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // Waiters released by `stop` get Cancelled and are not counted.
      if (notify.wait(stop) == rt::Wake::Notified) ++woken;
    });
  }
  notify.notify();
  while (woken == 0) std::this_thread::yield();
  // Gives a second waiter, woken by mistake, time to be counted.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken, 1);
  // Frees the two waiters still blocked; without it the jthreads would be joined forever when the
  // vector is destroyed.
  stop.cancel();
}

TEST(Task, GivesItsResult) {
  auto answer = rt::spawn([] { return std::string("forty-two"); });
  std::atomic<bool> ran = false;
  auto done = rt::spawn([&] { ran = true; });
  EXPECT_EQ(answer.join(), std::string("forty-two"));
  ASSERT_TRUE(done.join().has_value());
  EXPECT_TRUE(ran);
}

TEST(Task, PanicEndsOnlyThatTask) {
  // The panic ends the task before the return, and its message becomes the error that join gives.
  auto failing = rt::spawn([]() -> int {
    quarvel::proto::panic("broken on purpose");
    return 1;
  });
  auto other = rt::spawn([] { return 2; });
  EXPECT_EQ(failing.join(), std::unexpected(rt::Panicked{"broken on purpose"}));
  EXPECT_EQ(other.join(), 2);
}

TEST(Task, BlockedTasksNeverStarveOthers) {
  // More tasks than cores, all waiting for each other: each needs a thread of its own.
  const int count = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // With 4 cores this is 16 tasks, and none gets past the latch until all 16 run at once. A pool
  // with fewer threads would never finish.
  std::latch all_started(count);
  std::vector<rt::Task<void>> tasks;
  for (int i = 0; i < count; ++i) {
    tasks.push_back(rt::spawn([&] { all_started.arrive_and_wait(); }));
  }
  for (auto& task : tasks) EXPECT_TRUE(task.join().has_value());
}

TEST(LimitedTasks, RunsAtMostTheLimitAndTheRestInOrder) {
  rt::LimitedTasks limited(3);
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by `mutex`, like `open`. `most` keeps the highest number of jobs seen running
  // together.
  int running = 0, most = 0, started = 0;
  bool open = false;
  constexpr int count = 20;
  for (int i = 0; i < count; ++i) {
    limited.submit([&, i] {
      std::unique_lock lock(mutex);
      ++started;
      most = std::max(most, ++running);
      changed.notify_all();
      // Waiting releases the mutex, so other jobs can enter and be counted while this one holds
      // its place.
      changed.wait(lock, [&] { return open; });
      --running;
      // A job that fails frees its place like one that ends.
      if (i % 5 == 0) {
        // `running` is already lowered here, so jobs 0, 5, 10 and 15 count as finished although
        // they panic.
        lock.unlock();
        quarvel::proto::panic("broken on purpose");
      }
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return running == 3; }));
  // The condition is never true, so this waits the full 20 ms with the mutex released, time enough
  // for a fourth job to show itself.
  changed.wait_for(lock, 20ms, [] { return false; });
  EXPECT_EQ(running, 3) << "the others wait";
  open = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return started == count && running == 0; }));
  EXPECT_EQ(most, 3);
}

TEST(LimitedTasks, WaitingJobsRunInTheOrderGiven) {
  rt::LimitedTasks one(1);
  std::mutex mutex;
  std::vector<int> ran;
  std::latch done(50);
  for (int i = 0; i < 50; ++i) {
    one.submit([&, i] {
      std::lock_guard lock(mutex);
      ran.push_back(i);
      done.count_down();
    });
  }
  done.wait();
  std::lock_guard lock(mutex);
  // Sorted is enough: the latch opens only after 50 jobs have each pushed their own number.
  EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
}

TEST(Blocking, RunsOnThePoolAndWaits) {
  EXPECT_EQ(rt::blocking([] { return 6 * 7; }), 42);

  // Nested blocking work runs in place instead of waiting for a full pool.
  const unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency());
  std::vector<rt::Task<int>> outer;
  for (unsigned i = 0; i < count; ++i) {
    // With 8 cores, 16 outer jobs compete for the pool. If the inner work were queued, outer jobs
    // holding all the threads would wait for it forever.
    outer.push_back(rt::spawn_blocking([] { return rt::blocking([] { return 1; }); }));
  }
  int sum = 0;
  for (auto& task : outer) sum += task.join().value();
  EXPECT_EQ(sum, static_cast<int>(count));
}

TEST(Blocking, PanicEndsTheWaitingTask) {
  auto waiting = rt::spawn([] {
    // The panic of the pool job carries on in the task that waits for it, so the return is not
    // reached.
    rt::blocking([] { quarvel::proto::panic("bad file work"); });
    return 1;
  });
  EXPECT_EQ(waiting.join(), std::unexpected(rt::Panicked{"bad file work"}));
}

TEST(Broadcast, DropsWithoutReceiversAndDeliversInOrder) {
  rt::Broadcast<int> channel;
  channel.send(1);  // nobody listens: dropped
  // A receiver sees only what is sent after it subscribed: 2 and 3 for `first`, 3 alone for
  // `second`.
  auto first = channel.subscribe();
  channel.send(2);
  auto second = channel.subscribe();
  channel.send(3);

  EXPECT_EQ(first.recv(), 2);
  EXPECT_EQ(first.recv(), 3);
  EXPECT_EQ(first.try_recv(), std::unexpected(rt::RecvError{rt::RecvError::Kind::Empty}));
  EXPECT_EQ(second.recv(), 3);  // independent cursors
}

TEST(Broadcast, LaggingReceiverSkipsAndIsTold) {
  rt::Broadcast<int> channel;
  auto receiver = channel.subscribe();
  for (int i = 0; i < 300; ++i) channel.send(i);
  // Of 300 values the channel still holds the last 256, so 0 to 43 are gone. The error carries
  // that count, 44, and receiving goes on with the value 44.
  EXPECT_EQ(receiver.recv(), std::unexpected(rt::RecvError{rt::RecvError::Kind::Lagged, 44}));
  for (int i = 44; i < 300; ++i) ASSERT_EQ(receiver.recv(), i);
  EXPECT_EQ(receiver.try_recv(), std::unexpected(rt::RecvError{rt::RecvError::Kind::Empty}));
}

TEST(Broadcast, ClosedAfterDrainingWhenTheSenderGoes) {
  // Held in an optional so that the sender can be destroyed while the receiver lives on.
  std::optional<rt::Broadcast<std::string>> channel(std::in_place);
  auto receiver = channel->subscribe();
  channel->send("last");
  channel.reset();
  EXPECT_EQ(receiver.recv(), std::string("last"));
  EXPECT_EQ(receiver.recv(), std::unexpected(rt::RecvError{rt::RecvError::Kind::Closed}));
}

TEST(Broadcast, WakesABlockedReceiver) {
  rt::Broadcast<int> channel;
  auto receiver = channel.subscribe();
  auto reader = rt::spawn([&] { return receiver.recv().value(); });
  std::this_thread::sleep_for(10ms);
  channel.send(7);
  EXPECT_EQ(reader.join(), 7);
}

TEST(Guarded, PoisonedByAPanicWhileHeld) {
  rt::Guarded<std::vector<int>> numbers(2, 5);
  numbers.lock()->push_back(6);
  EXPECT_EQ(numbers.with([](auto& v) { return v.size(); }), 3u);

  auto breaker = rt::spawn([&] {
    // Still held when the panic comes, with the vector cleared and not refilled; that is what
    // poisons the value.
    auto held = numbers.lock();
    held->clear();
    quarvel::proto::panic("failed half-way");
  });
  EXPECT_FALSE(breaker.join().has_value());
  EXPECT_TRUE(numbers.is_poisoned());

  // Locking a poisoned value panics, so it is done in a task, where join turns the panic into an
  // error.
  auto next = rt::spawn([&] { return numbers.lock()->size(); });
  EXPECT_FALSE(next.join().has_value());
}

TEST(KeyedLocks, OneLockPerKey) {
  rt::KeyedLocks locks;
  const auto a = locks.lock_for("game-a");
  EXPECT_EQ(locks.lock_for(std::string("game-a")), a);
  const auto b = locks.lock_for("game-b");
  EXPECT_NE(a, b);

  std::unique_lock held(*a);
  // Tried from another task, because trying a plain mutex again on the thread that holds it is
  // undefined.
  auto other = rt::spawn([&] {
    const bool a_free = std::unique_lock(*locks.lock_for("game-a"), std::try_to_lock).owns_lock();
    const bool b_free = std::unique_lock(*locks.lock_for("game-b"), std::try_to_lock).owns_lock();
    return std::pair(a_free, b_free);
  });
  EXPECT_EQ(other.join(), std::pair(false, true));
}

}  // namespace
