// The strict reader over arbitrary bytes: no crash, and its two sources and the writer agree.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/proto/json.hpp"

namespace json = quarvel::proto::json;

namespace {

struct Leaf {
  std::string name;
  std::uint32_t size = 0;
  bool operator==(const Leaf&) const = default;
};

// Mixes the field kinds the reader handles: required, optional and defaulted ones, a list and a
// nested record. The defaulted comparison covers every field, so any difference after a round trip
// shows.
struct Doc {
  std::string text;
  std::int64_t number = 0;
  std::optional<std::string> note;
  std::vector<std::uint64_t> list;
  Leaf leaf;
  bool flag = false;
  bool operator==(const Doc&) const = default;
};

}  // namespace

template <>
struct json::Record<Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::tuple{json::required("name", &Leaf::name), json::defaulted("size", &Leaf::size)};
};

template <>
struct json::Record<Doc> {
  static constexpr std::string_view name = "Doc";
  static constexpr auto fields = std::tuple{
      json::required("text", &Doc::text), json::required("number", &Doc::number),
      json::optional("note", &Doc::note), json::required("list", &Doc::list),
      json::required("leaf", &Doc::leaf), json::defaulted("flag", &Doc::flag),
  };
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = json::from_text<Doc>(text);
  // The same bytes are read a second time as a generic value, to be checked against the typed
  // reading.
  const auto value = json::from_text<json::Value>(text);
  if (doc) {
    // Whatever reads from text reads the same from its parsed value, and from its own writing.
    if (value && json::from_value<Doc>(*value) != doc) std::abort();
    // `doc` holds a value here, so a failed second reading also compares unequal and aborts.
    if (json::from_text<Doc>(json::compact(*doc)) != doc) std::abort();
  }
  // Checked apart from `doc`, since valid JSON need not fit `Doc`.
  if (value) {
    const auto again = json::from_text<json::Value>(json::compact(*value));
    if (!again || *again != *value) std::abort();
  } else if (value.error().message.find(" at line ") == std::string::npos) {
    // Rejected text must come with an error that tells its position.
    std::abort();
  }
  return 0;
}
