// The record rules: one strict reader over JSON text or over an already parsed value,
// records described once and read and written by generic code.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvel::proto::json {

using Value = nlohmann::ordered_json;

// A failure of reading or writing. `message` is the whole text; read from JSON text it
// ends with " at line L column C".
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Texts that go into messages.
std::string quoted(std::string_view text);  // the {:?} form
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& names);
std::string describe(const Value& value);  // "string \"x\"", "integer `5`", "map", ...

enum class Kind { Null, Bool, Number, String, Array, Object };

// A number as read: integers that fit 64 bits stay exact, every other number is floating point.
struct Number {
  enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative)
  double f = 0;         // Float
  std::string describe() const;  // "integer `-1`", "floating point `5.0`"
};

// Where values come from. Errors from a text source carry the position at which reading
// stopped; errors from a parsed value carry none.
class Source {
 public:
  virtual ~Source() = default;

  // What the next value is (white space skipped). Syntax errors as the reader words them.
  virtual Result<Kind> peek() = 0;
  // The next value of that kind, or "invalid type: {found}, expected {expected}".
  virtual Result<std::string> string(std::string_view expected) = 0;
  virtual Result<bool> boolean(std::string_view expected) = 0;
  virtual Result<Number> number(std::string_view expected) = 0;
  // Consumes a `null` and answers true, or consumes nothing and answers false.
  virtual Result<bool> null() = 0;
  // Reads the next value whole (nesting counted) / skips it (well-formed, nesting not counted).
  virtual Result<Value> value() = 0;
  virtual Result<void> skip() = 0;

  // Arrays: enter_array consumes "[" (counted against the nesting limit); next_element
  // answers whether another element follows; leave_array consumes the rest up to "]":
  // from text an element left over is "trailing characters", from a parsed value it is
  // "invalid length {n}, expected fewer elements in array".
  virtual Result<void> enter_array() = 0;
  virtual Result<bool> next_element() = 0;
  virtual Result<void> leave_array() = 0;

  // Objects: next_key gives the next key (the colon is consumed by the next read of its
  // value) or none at the closing brace, which leave_object consumes.
  virtual Result<void> enter_object() = 0;
  virtual Result<std::optional<std::string>> next_key() = 0;
  virtual Result<void> leave_object() = 0;

  // The object form of an enum variant, {"name": value}: enter_variant consumes "{" and
  // reads the name like a text value (a name of another kind is "invalid type: {found},
  // expected variant identifier", no name "expected value"); leave_variant consumes the
  // "}", and anything else is "expected value" at the next byte (from a parsed value: a
  // second key).
  virtual Result<std::string> enter_variant() = 0;
  virtual Result<void> leave_variant() = 0;

  // "invalid type: {next value described}, expected {expected}" at the right place.
  virtual Error invalid_type(std::string_view expected) = 0;
  // A message of the record rules, placed where reading stands now.
  virtual Error error(std::string message) = 0;
  // A message placed just past the next byte (white space skipped), which stays unconsumed.
  virtual Error peek_error(std::string message) = 0;
  // A failure of the record being read (a field missing or repeated, too few elements),
  // placed where closing the record leaves the reader: past white space, and past the
  // record's closing bracket when that comes next.
  virtual Error record_error(std::string message) = 0;
  // Nothing but white space may follow the document.
  virtual Result<void> finish() = 0;
};

std::unique_ptr<Source> text_source(std::string_view text);
std::unique_ptr<Source> value_source(const Value& value);

// How a type is read and written. Specialise for types with a form of their own; records
// get theirs from a Record<T> description.
template <class T, class Enable = void>
struct Codec;

// Field presence when reading: Required fields must be there; Optional ones (std::optional)
// may be missing from an object, but in the array form they must stand as null or a value;
// Default ones take the member's default when missing, also at the end of the array form.
enum class Presence { Required, Optional, Default };

template <class R, class M, class C>
struct Field {
  using Record = R;
  using Member = M;
  using Coder = C;
  std::string_view key;
  M R::*member;
  Presence presence;
};

template <class C = void, class R, class M>
constexpr auto required(std::string_view key, M R::*member) {
  using Coder = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<R, M, Coder>{key, member, Presence::Required};
}
template <class C = void, class R, class M>
constexpr auto optional(std::string_view key, M R::*member) {
  using Coder = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<R, M, Coder>{key, member, Presence::Optional};
}
template <class C = void, class R, class M>
constexpr auto defaulted(std::string_view key, M R::*member) {
  using Coder = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<R, M, Coder>{key, member, Presence::Default};
}

// Describe a record by specialising:
//   template <> struct json::Record<Challenge> {
//     static constexpr std::string_view name = "Challenge";
//     static constexpr auto fields = std::tuple{json::required("nonce", &Challenge::nonce), ...};
//   };
// Records are default-constructible; Default fields take the value of a default-constructed one.
template <class T>
struct Record;

template <class T>
concept Described = requires {
  Record<T>::name;
  Record<T>::fields;
};

// Reading and writing entry points.
template <class T>
Result<T> read(Source& source) {
  return Codec<T>::read(source);
}

// One whole document: the value, then only white space.
template <class T>
Result<T> from_text(std::string_view text) {
  auto source = text_source(text);
  auto result = Codec<T>::read(*source);
  if (!result) return result;
  if (auto end = source->finish(); !end) return std::unexpected(end.error());
  return result;
}

template <class T>
Result<T> from_value(const Value& value) {
  auto source = value_source(value);
  return Codec<T>::read(*source);
}

template <class T>
Result<Value> to_value(const T& value) {
  return Codec<T>::write(value);
}

namespace detail {
// The value's text (indent -1: compact); refuses texts that are not UTF-8.
Result<std::string> dump(const Value& value, int indent);
}  // namespace detail

// Compact (no white space) and pretty (two-space indent, no final newline) text.
template <class T>
Result<std::string> try_compact(const T& value) {
  auto v = Codec<T>::write(value);
  if (!v) return std::unexpected(v.error());
  return detail::dump(*v, -1);
}
template <class T>
Result<std::string> try_pretty(const T& value) {
  auto v = Codec<T>::write(value);
  if (!v) return std::unexpected(v.error());
  return detail::dump(*v, 2);
}

// For records whose writing cannot fail.
[[noreturn]] void writing_failed(const Error& error);
template <class T>
std::string compact(const T& value) {
  auto text = try_compact(value);
  if (!text) writing_failed(text.error());
  return *std::move(text);
}
template <class T>
std::string pretty(const T& value) {
  auto text = try_pretty(value);
  if (!text) writing_failed(text.error());
  return *std::move(text);
}

}  // namespace quarvel::proto::json

#include "quarvel/proto/json_codecs.hpp"
