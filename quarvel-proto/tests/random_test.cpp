/*
 * Tests how random bytes are gathered when the system call is interrupted, gives too little or
 * fails. The fixture installs a scripted replacement that takes its answers from a shared queue
 * and counts its calls, so each test fills the queue first and then asks for bytes.
 */
#include "quarvel/proto/random.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "quarvel/proto/panic.hpp"

namespace {

namespace random = quarvel::proto::random;

// One scripted answer of the stand-in getrandom: a byte count, or -1 with an errno.
struct Answer {
  ssize_t result;
  int error = 0;
};

std::deque<Answer> script;
int calls = 0;

ssize_t scripted(void* buffer, std::size_t length, unsigned flags) {
  EXPECT_EQ(flags, 0u);
  ++calls;
  // Once the script runs out, each request is met in full, so a loop that asks again still ends.
  const Answer answer = script.empty() ? Answer{static_cast<ssize_t>(length)} : script.front();
  if (!script.empty()) script.pop_front();
  if (answer.result < 0) {
    errno = answer.error;
    return -1;
  }
  // Never writes past the space requested, even when the script offers more.
  const auto n = std::min(static_cast<std::size_t>(answer.result), length);
  std::memset(buffer, 0xA5, n);
  return static_cast<ssize_t>(n);
}

class Random : public ::testing::Test {
 protected:
  void SetUp() override {
    script.clear();
    calls = 0;
    random::testing::set_getrandom(scripted);
  }
  void TearDown() override { random::testing::set_getrandom(nullptr); }
};

TEST(RandomSystem, TwoCallsDiffer) {
  EXPECT_NE(random::bytes<32>(), random::bytes<32>());
  std::vector<std::uint8_t> empty;
  random::bytes(empty);
}

TEST_F(Random, InterruptedAndShortAnswersAreContinued) {
  // Of 32 bytes, 5 leave 27 and 20 leave 7, so the answer of 100 is cut to 7. With two
  // interruptions that makes five calls.
  script = {{-1, EINTR}, {5}, {-1, EINTR}, {20}, {100}};
  const auto out = random::bytes<32>();
  EXPECT_EQ(calls, 5);
  for (auto b : out) EXPECT_EQ(b, 0xA5);
}

TEST_F(Random, MissingOrForbiddenCallFallsBackToTheDevice) {
  for (int error : {ENOSYS, EPERM}) {
    script = {{4}, {-1, error}};
    // SetUp runs once for the whole test, so the second error needs its own reset.
    calls = 0;
    std::array<std::uint8_t, 64> out{};
    random::bytes(out);
    EXPECT_EQ(calls, 2);
    // Index 3 is the last byte the script delivered; the fallback must keep it.
    EXPECT_EQ(out[3], 0xA5);
    // The rest came from /dev/urandom; 60 bytes of 0x00 are as good as impossible.
    EXPECT_NE(std::vector<std::uint8_t>(out.begin() + 4, out.end()), std::vector<std::uint8_t>(60));
  }
}

TEST_F(Random, OtherFailuresEndTheTaskWithTheirDescription) {
  const struct {
    Answer answer;
    std::string message;
  } cases[] = {
      {{-1, EIO}, "the operating system's random source failed: Input/output error"},
      {{-1, EFAULT}, "the operating system's random source failed: Bad address"},
      {{-1, EAGAIN},
       "the operating system's random source failed: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    // The failure comes after three good bytes, so partial success must not hide it.
    script = {{3}, c.answer};
    try {
      random::bytes<16>();
      ADD_FAILURE() << "no panic for " << c.message;
    } catch (const quarvel::proto::Panic& panic) {
      EXPECT_EQ(panic.what(), c.message);
    }
  }
  script = {{-1, EIO}};
  EXPECT_FALSE(quarvel::proto::at_task_edge([] { random::bytes<6>(); }));
}

}  // namespace
