// Prints the SHA-256 digest of a file, read in large blocks through Hasher.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quarvel/proto/hash.hpp"

// Hashes block by block, so memory use stays the same whatever the file size; wrong usage exits 2,
// a failed open or read 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::uint8_t> block(1 << 20);
  quarvel::proto::Hasher hasher;
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got == 0) break;
    if (got < 0) {
      // A signal came before any byte was read, so repeating the call skips nothing.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
      return 1;
    }
    // A short read leaves stale bytes after the first got; they must stay out of the digest.
    hasher.update(std::span(block.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  std::printf("%s\n", hasher.finish_hex().c_str());
  return 0;
}
