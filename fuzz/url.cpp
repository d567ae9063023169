// Whatever parses serialises to a text that parses back to the same URL, and joining pieces
// onto it never breaks that.
#include "quarvel/core/url.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace url = quarvel::core::url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = url::Url::parse(text);
  if (!parsed) return 0;
  if (url::Url::parse(parsed->text()) != parsed) std::abort();
  if (parsed->can_be_base()) {
    const auto joined = url::join_path(*parsed, text);
    if (url::Url::parse(joined.text()) != joined) std::abort();
  }
  return 0;
}
