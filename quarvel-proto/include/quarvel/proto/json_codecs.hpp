// The built-in codecs: texts, booleans, integers, lists, optionals, raw values and records.
#pragma once

#include <array>
#include <limits>
#include <utility>

#include "quarvel/proto/json.hpp"

namespace quarvel::proto::json {

template <>
struct Codec<std::string> {
  static Result<std::string> read(Source& s) { return s.string("a string"); }
  static Result<Value> write(const std::string& v);  // refuses text that is not UTF-8
};

template <>
struct Codec<bool> {
  static Result<bool> read(Source& s) { return s.boolean("a boolean"); }
  static Result<Value> write(bool v) { return Value(v); }
};

// Integers: no conversion from floating point, range checked with "invalid value".
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view expected() {
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else return "i8";
  }
  // Relies on the source having kept integers that fit 64 bits exact, so only the range of T is
  // left to check. For uint8_t, 300 arrives as Unsigned, exceeds 255, leaves the switch and
  // becomes an invalid value error; 255 is accepted.
  static Result<T> read(Source& s) {
    auto n = s.number(expected());
    if (!n) return std::unexpected(n.error());
    using L = std::numeric_limits<T>;
    switch (n->type) {
      case Number::Type::Unsigned:
        if (n->u <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(n->u);
        break;
      // A Signed number is always negative, so only the lower bound matters. For an unsigned T the
      // test is compiled out and -1 ends as an invalid value, not an invalid type.
      case Number::Type::Signed:
        if constexpr (std::is_signed_v<T>) {
          if (n->i >= static_cast<std::int64_t>(L::min())) return static_cast<T>(n->i);
        }
        break;
      // Even a whole 5.0 is refused here, as a type error. Integers too large for 64 bits also
      // arrive as Float and take this path.
      case Number::Type::Float:
        return std::unexpected(s.error(invalid_type(n->describe(), expected())));
    }
    return std::unexpected(s.error(invalid_value(n->describe(), expected())));
  }
  static Result<Value> write(T v) { return Value(v); }
};

template <class T>
struct Codec<std::vector<T>> {
  // Looks at the kind before entering, so that a value of another kind is reported against "a
  // sequence". The first bad element ends the read and the elements gathered so far are dropped;
  // an empty array gives an empty vector.
  static Result<std::vector<T>> read(Source& s) {
    auto kind = s.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Array) return std::unexpected(s.invalid_type("a sequence"));
    if (auto r = s.enter_array(); !r) return std::unexpected(r.error());
    std::vector<T> out;
    for (;;) {
      // Must be asked before each element: it moves the source on to the next one, and its false
      // answer leaves the closing bracket for leave_array.
      auto more = s.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto item = Codec<T>::read(s);
      if (!item) return std::unexpected(item.error());
      out.push_back(*std::move(item));
    }
    if (auto r = s.leave_array(); !r) return std::unexpected(r.error());
    return out;
  }
  static Result<Value> write(const std::vector<T>& v) {
    Value out = Value::array();
    for (const auto& item : v) {
      auto w = Codec<T>::write(item);
      if (!w) return w;
      out.push_back(*std::move(w));
    }
    return out;
  }
};

// `null` reads as absent; absent writes as `null`.
template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(Source& s) {
    // Consumes nothing unless the value is null, so the inner codec below still starts at the
    // beginning of the value.
    auto isnull = s.null();
    if (!isnull) return std::unexpected(isnull.error());
    if (*isnull) return std::optional<T>{};
    auto v = Codec<T>::read(s);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>{*std::move(v)};
  }
  static Result<Value> write(const std::optional<T>& v) {
    if (!v) return Value(nullptr);
    return Codec<T>::write(*v);
  }
};

// Any well-formed value, kept as it is.
template <>
struct Codec<Value> {
  static Result<Value> read(Source& s) { return s.value(); }
  static Result<Value> write(const Value& v) { return v; }
};

namespace detail {

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

std::string record_expected(std::string_view name);                      // "struct X"
std::string record_length(std::string_view name, std::size_t fields);  // "struct X with k elements"

// Reads one field with the coder named in its description, which may differ from the member type's
// own codec. The member is assigned only after a successful read.
template <class T, std::size_t I>
Result<void> read_field(Source& s, T& out) {
  const auto& f = std::get<I>(Record<T>::fields);
  using F = std::remove_cvref_t<decltype(f)>;
  auto v = F::Coder::read(s);
  if (!v) return std::unexpected(v.error());
  out.*(f.member) = *std::move(v);
  return {};
}

// Turns a run-time index into the compile-time one that read_field needs. The fold stops at the
// first match: for index 2 of four fields, 0 and 1 give false, 2 reads, and 3 is never tried. The
// index must be below the field count, since without a match nothing is read and the result still
// counts as success.
template <class T, std::size_t... I>
Result<void> read_field_at(Source& s, T& out, std::size_t index, std::index_sequence<I...>) {
  Result<void> result;
  (void)((I == index ? (result = read_field<T, I>(s, out), true) : false) || ...);
  return result;
}

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).key...};
}

template <class T, std::size_t... I>
constexpr std::array<Presence, sizeof...(I)> presences(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).presence...};
}

template <class T>
Result<T> read_object(Source& s) {
  constexpr std::size_t n = field_count<T>;
  constexpr auto idx = std::make_index_sequence<n>{};
  constexpr auto names = keys<T>(idx);
  constexpr auto presence = presences<T>(idx);
  // Supplies the values of keys that may be missing, so a member's initialiser is its default.
  T out{};
  std::array<bool, n> seen{};
  if (auto r = s.enter_object(); !r) return std::unexpected(r.error());
  for (;;) {
    auto key = s.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < n && names[i] != **key) ++i;
    // An unknown key is ignored, but its value must still be consumed before next_key can be
    // called again. Repeats of unknown keys are not noticed.
    if (i == n) {
      if (auto r = s.skip(); !r) return std::unexpected(r.error());
      continue;
    }
    // Tested before the second value is read, so a repeat is refused even when both values are
    // equal.
    if (seen[i]) return std::unexpected(s.record_error(duplicate_field(names[i])));
    seen[i] = true;
    if (auto r = read_field_at(s, out, i, idx); !r) return std::unexpected(r.error());
  }
  // Runs before leave_object because record_error works out its position from a closing brace not
  // yet consumed. With several keys missing, the first in declaration order is named.
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i] && presence[i] == Presence::Required)
      return std::unexpected(s.record_error(missing_field(names[i])));
  if (auto r = s.leave_object(); !r) return std::unexpected(r.error());
  return out;
}

// Matches elements to fields by position, in declaration order.
template <class T>
Result<T> read_array(Source& s) {
  constexpr std::size_t n = field_count<T>;
  constexpr auto idx = std::make_index_sequence<n>{};
  constexpr auto presence = presences<T>(idx);
  T out{};
  if (auto r = s.enter_array(); !r) return std::unexpected(r.error());
  for (std::size_t i = 0; i < n; ++i) {
    auto more = s.next_element();
    if (!more) return std::unexpected(more.error());
    // The array ended after i elements, which is fine only if each remaining field is Default. For
    // FileEntry, three elements pass and exec keeps false; two fail with length 2, because sha256
    // is required.
    if (!*more) {
      for (std::size_t j = i; j < n; ++j)
        if (presence[j] != Presence::Default)
          return std::unexpected(
              s.record_error(invalid_length(i, record_length(Record<T>::name, n))));
      break;
    }
    if (auto r = read_field_at(s, out, i, idx); !r) return std::unexpected(r.error());
  }
  // Also refuses elements beyond the last field.
  if (auto r = s.leave_array(); !r) return std::unexpected(r.error());
  return out;
}

// Adds keys in declaration order, which the ordered value type keeps, so the same record gives the
// same text each time. An absent optional is written as null, not left out.
template <class T, std::size_t... I>
Result<Value> write_record(const T& v, std::index_sequence<I...>) {
  Value out = Value::object();
  Error failure;
  bool ok = true;
  // Unused for a record of no fields.
  [[maybe_unused]] auto one = [&](const auto& f) {
    // The fold below visits every field regardless, so this check makes the rest do nothing after
    // a failure and keeps the first error.
    if (!ok) return;
    using F = std::remove_cvref_t<decltype(f)>;
    auto w = F::Coder::write(v.*(f.member));
    if (!w) {
      ok = false;
      failure = w.error();
      return;
    }
    out[std::string(f.key)] = *std::move(w);
  };
  (one(std::get<I>(Record<T>::fields)), ...);
  if (!ok) return std::unexpected(failure);
  return out;
}

}  // namespace detail

// Records: the object form or the array form on reading, always the object form on writing.
template <class T>
  requires Described<T>
struct Codec<T> {
  static Result<T> read(Source& s) {
    // Peeking leaves the opening bracket in place for read_object or read_array to consume.
    auto kind = s.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Object) return detail::read_object<T>(s);
    if (*kind == Kind::Array) return detail::read_array<T>(s);
    return std::unexpected(s.invalid_type(detail::record_expected(Record<T>::name)));
  }
  static Result<Value> write(const T& v) {
    return detail::write_record(v, std::make_index_sequence<detail::field_count<T>>{});
  }
};

}  // namespace quarvel::proto::json
