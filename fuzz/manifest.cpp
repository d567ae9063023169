// Manifest reading and validation on arbitrary bytes: no crash, and whatever is accepted
// writes back to a text that reads as the same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarvel/proto/manifest.hpp"

namespace manifest = quarvel::proto::manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = manifest::Manifest::parse(text);
  if (!parsed) {
    (void)parsed.error().text();
    return 0;
  }
  auto again = manifest::Manifest::parse(quarvel::proto::json::compact(*parsed));
  if (!again || *again != *parsed) std::abort();
  auto same = manifest::diff(&*parsed, *parsed);
  if (!same.fetch.empty() || same.reuse.size() != parsed->files.size()) std::abort();
  (void)parsed->total_size();
  return 0;
}
