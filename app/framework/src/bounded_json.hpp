// JSON from outside (page messages, the update feed's answer), read with a bound on nesting:
// copying and writing a parsed value recurses once per level.
#pragma once

#include <cstddef>
#include <string_view>

#include "quarvel/framework/context.hpp"

namespace quarvel::framework {

// Arrays and objects in such a value nest at most this deep.
inline constexpr std::size_t value_depth_limit = 512;

struct BoundedJson {
  Json value;             // discarded when the text is no JSON
  bool too_deep = false;  // then `value` lacks every array and object below `limit`
};

// Parses `text`, leaving out arrays and objects that open more than `limit` levels deep.
BoundedJson parse_bounded(std::string_view text, std::size_t limit);

}  // namespace quarvel::framework
