/*
 * Reports a fatal condition on stderr, then throws it as a `Panic`.
 */
#include "quarvel/proto/panic.hpp"

#include <cstdio>

namespace quarvel::proto {

void panic(const std::string& message) {
  std::fprintf(stderr, "panicked: %s\n", message.c_str());
  std::fflush(stderr);
  throw Panic(message);
}

}  // namespace quarvel::proto
