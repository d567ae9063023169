/*
 * Fills buffers with random bytes from the kernel: `bytes` asks getrandom first and turns to the
 * urandom device when that call is missing or forbidden. Both paths loop until the span is full
 * and other failures panic, so a normal return means a complete buffer. Tests can put their own
 * function in place of the system call through one shared atomic pointer.
 */
#include "quarvel/proto/random.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "quarvel/proto/panic.hpp"

namespace quarvel::proto::random {
namespace {

// Null selects the real system call.
std::atomic<testing::Getrandom> getrandom_source{nullptr};

[[noreturn]] void fail(const std::string& description) {
  panic("the operating system's random source failed: " + description);
}

[[noreturn]] void fail_errno(int error) {
  fail(std::error_code(error, std::system_category()).message());
}

// The urandom device answers before the pool is ready; /dev/random turning readable
// says that it is. Once seen ready it stays ready.
void wait_for_pool() {
  static std::atomic<bool> ready{false};
  if (ready.load(std::memory_order_acquire)) return;
  const int fd = ::open("/dev/random", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno(errno);
  pollfd entry{fd, POLLIN, 0};
  int result;
  while ((result = ::poll(&entry, 1, -1)) < 0 && errno == EINTR) {
  }
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (result < 0) fail_errno(error);
  ready.store(true, std::memory_order_release);
}

void read_urandom(std::span<std::uint8_t> out) {
  wait_for_pool();
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno(errno);
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::read(fd, out.data() + filled, out.size() - filled);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      const int error = errno;
      ::close(fd);
      if (got == 0) fail("unexpected end of file");
      fail_errno(error);
    }
  }
  ::close(fd);
}

}  // namespace

void bytes(std::span<std::uint8_t> out) {
  // Loaded once, so one call keeps to one source even if a test swaps it midway.
  const testing::Getrandom source = getrandom_source.load();
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = source ? source(out.data() + filled, out.size() - filled, 0)
                               : ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) fail("the source gave no bytes");
    const int error = errno;
    if (error == EINTR) continue;
    if (error == ENOSYS || error == EPERM) {
      // Only the unfilled tail is passed on: with 10 of 32 bytes written, the device supplies the
      // last 22.
      read_urandom(out.subspan(filled));
      return;
    }
    fail_errno(error);
  }
}

namespace testing {
void set_getrandom(Getrandom source) { getrandom_source.store(source); }
}  // namespace testing

}  // namespace quarvel::proto::random
