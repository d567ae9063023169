#include "bounded_json.hpp"

namespace quarvel::framework {

BoundedJson parse_bounded(std::string_view text, std::size_t limit) {
  BoundedJson parsed;
  // The callback gets the number of enclosing containers; one refused at its start is
  // skipped whole without being built, so nothing below it recurses.
  auto keep = [&](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (!opens || static_cast<std::size_t>(depth) < limit) return true;
    parsed.too_deep = true;
    return false;
  };
  parsed.value = Json::parse(text, keep, false);
  return parsed;
}

}  // namespace quarvel::framework
