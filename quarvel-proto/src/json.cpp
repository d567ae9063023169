// The texts of the record rules, descriptions of found values, and writing.
#include "quarvel/proto/json.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>

#include "json_utf8.hpp"
#include "quarvel/proto/panic.hpp"

namespace quarvel::proto::json {

namespace {

// Lowercase and without leading zeros; eight digits are enough for 32 bits.
void append_hex(std::string& out, std::uint32_t value) {
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  out.append(digits, end);
}

// Characters that a quoted text shows as \u{X}: controls, format, unassigned, private
// use, separators other than the space, and combining marks (Grapheme_Extend, which
// leaves out most spacing marks and takes in a few characters that are no marks).
bool escaped_in_quotes(char32_t c) {
  // The space is a U_SPACE_SEPARATOR too, so it has to be let through before the switch.
  if (c == U' ') return false;
  const auto code_point = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code_point, UCHAR_GRAPHEME_EXTEND)) return true;
  // The categories come from ICU's character data, so a code point that is unassigned in one ICU
  // release can be shown as itself with a later one.
  switch (u_charType(code_point)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// The shortest digits that read back as `value`, laid out without an exponent and always
// with a decimal point: 1e3 is "1000.0", 1.5e-7 is "0.00000015".
std::string float_text(double value) {
  // NaN and the infinities have no digits or exponent for the steps below to take apart.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // The text now looks like "1.5e-07": one digit, perhaps a point and more digits, then a signed
  // exponent. Zero comes as "0e+00" and ends up as "0.0".
  const auto e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is stepped over first.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  const auto count = static_cast<int>(digits.size());
  // The point belongs before the first digit. For 1.5e-07 the digits are "15" and the exponent is
  // -7, so six zeros go between "0." and "15".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= count) {
    // The digits end at or before the point, and zeros fill the gap: 1e+03 has one digit and needs
    // 3 + 1 - 1 = 3 zeros.
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 1.25e+01 has "125" and exponent 1, so two digits go
    // before it, giving "12.5".
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    const auto d = utf8::decode(text, i);
    if (d.length == 0) {
      // Not UTF-8: the byte itself, so that nothing is hidden.
      out += "\\x";
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x10) out += '0';
      append_hex(out, byte);
      ++i;
      continue;
    }
    if (escaped_in_quotes(d.code_point)) {
      out += "\\u{";
      append_hex(out, d.code_point);
      out += '}';
    } else {
      out.append(text, i, d.length);
    }
    i += d.length;
  }
  out += '"';
  return out;
}

// Both parts go in as they are. The found part is expected to be worded already, as describe does
// it: "invalid type: boolean `true`, expected a map".
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::uint64_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// The key stands between backticks unescaped, unlike a string value that goes through quoted.
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// The wording depends on the number of names: "expected `a`", "expected `a` or `b`", or from three
// on "expected one of `a`, `b`, `c`". The names keep the order of the vector.
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& names) {
  std::string out = "unknown variant `" + std::string(found) + "`, ";
  if (names.empty()) return out + "there are no variants";
  out += "expected ";
  if (names.size() == 1) return out + "`" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// The type decides which of u, i and f is read; the other two carry no meaning.
std::string Number::describe() const {
  switch (type) {
    case Type::Unsigned: return "integer `" + std::to_string(u) + "`";
    case Type::Signed: return "integer `" + std::to_string(i) + "`";
    case Type::Float: break;
  }
  return "floating point `" + float_text(f) + "`";
}

// Words a parsed value as the "found" part of a message. Scalars show their content, while arrays
// and objects are just named, so a large container does not end up in the text.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::string: return "string " + json::quoted(value.get_ref<const std::string&>());
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return Number{.type = Number::Type::Unsigned, .u = value.get<std::uint64_t>()}.describe();
    case Value::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      // A non-negative integer reads the same whether the tree stores it as signed or unsigned: 5
      // is "integer `5`" in both cases.
      if (i >= 0) return Number{.type = Number::Type::Unsigned, .u = static_cast<std::uint64_t>(i)}.describe();
      return Number{.type = Number::Type::Signed, .i = i}.describe();
    }
    case Value::value_t::number_float:
      return Number{.type = Number::Type::Float, .f = value.get<double>()}.describe();
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::null:
    case Value::value_t::discarded: break;
  }
  return "null";
}

// Checking here reports a bad string where it enters the tree. Left in, it would surface later,
// when dump throws on it.
Result<Value> Codec<std::string>::write(const std::string& v) {
  if (!utf8::valid(v)) return std::unexpected(Error{"invalid UTF-8"});
  return Value(v);
}

void writing_failed(const Error& error) { panic("writing JSON failed: " + error.message); }

namespace detail {

std::string record_expected(std::string_view name) { return "struct " + std::string(name); }

// Gives "struct T with 1 element" for one field and "struct T with 2 elements" for two; zero takes
// the plural as well.
std::string record_length(std::string_view name, std::size_t fields) {
  return record_expected(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

// Turns the library's exception into a Result, so callers of dump have one error path. A negative
// indent writes everything on one line; zero or more puts members on lines of their own.
Result<std::string> dump(const Value& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::exception&) {
    // Only a text that is not UTF-8 gets here: one put into a raw value by hand.
    return std::unexpected(Error{"invalid UTF-8"});
  }
}

}  // namespace detail

}  // namespace quarvel::proto::json
