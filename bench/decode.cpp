// Decodes a zstd part file into a destination the way a download places it: streaming
// decode, SHA-256 and size checked on the way, synced. Prints the digest.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarvel/core/download.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PART DESTINATION SIZE SHA256\n", argv[0]);
    return 2;
  }
  const std::string digest = argv[4];
  auto decoded = quarvel::core::download::decompress(argv[1], argv[2], digest,
                                                     std::strtoull(argv[3], nullptr, 10));
  if (!decoded) {
    std::fprintf(stderr, "%s\n", decoded.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", digest.c_str());
  return 0;
}
