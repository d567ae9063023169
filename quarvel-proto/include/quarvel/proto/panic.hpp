// A broken invariant ends only the task or thread it happens in: `ensure` throws Panic,
// and the edge of each task or thread catches it with `at_task_edge`.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace quarvel::proto {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// Prints the message to standard error and throws Panic.
[[noreturn]] void panic(const std::string& message);

inline void ensure(bool condition, const char* message) {
  if (!condition) panic(message);
}

// Runs `body`; a Panic leaving it ends only this call (its message was already printed).
// Answers false when the body panicked.
template <class F>
bool at_task_edge(F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const Panic&) {
    return false;
  }
}

}  // namespace quarvel::proto
