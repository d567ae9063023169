// Strict decoding means one text per byte string: whatever decodes encodes back to itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarvel/proto/b64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b64 = quarvel::proto::b64;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = b64::decode(text)) {
    if (b64::encode(*bytes) != text) std::abort();
  }
  const auto again = b64::decode(b64::encode({data, size}));
  if (!again || !std::equal(again->begin(), again->end(), data, data + size)) std::abort();
  return 0;
}
