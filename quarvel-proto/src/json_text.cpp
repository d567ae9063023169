// The strict pull reader over JSON text, with the reader's own messages and positions.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <locale.h>

#include "json_utf8.hpp"
#include "quarvel/proto/json.hpp"
#include "quarvel/proto/panic.hpp"

namespace quarvel::proto::json {

namespace {

// Arrays and objects that are read may nest 127 deep; the 128th level fails.
constexpr int depth_limit = 128;

// Compares ASCII directly, so neither the locale nor a negative char matters.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Answers -1 for anything that is no hex digit; hex4 relies on that sign.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps the number's own type, so a 64-bit integer does not lose digits by passing through a
// double.
Value number_value(const Number& n) {
  switch (n.type) {
    case Number::Type::Unsigned: return Value(n.u);
    case Number::Type::Signed: return Value(n.i);
    case Number::Type::Float: break;
  }
  return Value(n.f);
}

// Correctly rounded, independent of the process locale.
double parse_double(std::string_view lexeme) {
  double value = 0;
  auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (ec == std::errc()) return value;
  // Out of range: strtod tells overflow (infinity) from underflow (zero or subnormal).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod needs a terminated string, which a view into the middle of the text is not.
  const std::string text(lexeme);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Reads the text once from front to back, with at_ as the one cursor. Callers drive it in document
// order: enter a container, ask for the next element or key, read exactly one value, ask again,
// then leave. Asking does not consume the closing bracket; leaving does. The typed reads, skip and
// value start through value_byte, which also takes a colon still owed after a key. Errors carry
// the cursor's position, so when the cursor moves relative to a failure is part of the result.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  // Consumes a pending colon and white space but not the value, so it can be repeated and then
  // followed by the matching read.
  Result<Kind> peek() override {
    auto b = value_byte();
    if (!b) return std::unexpected(b.error());
    switch (*b) {
      case 'n': return Kind::Null;
      case 't':
      case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      default: break;
    }
    if (*b == '-' || is_digit(*b)) return Kind::Number;
    return std::unexpected(fail_peek("expected value"));
  }

  Result<std::string> string(std::string_view expected) override {
    auto b = value_byte();
    if (!b) return std::unexpected(b.error());
    if (*b != '"') return std::unexpected(invalid_type(expected));
    ++at_;
    std::string out;
    if (auto r = scan_string(&out); !r) return std::unexpected(r.error());
    return out;
  }

  Result<bool> boolean(std::string_view expected) override {
    auto b = value_byte();
    if (!b) return std::unexpected(b.error());
    if (*b != 't' && *b != 'f') return std::unexpected(invalid_type(expected));
    ++at_;
    if (auto r = ident(*b == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
    return *b == 't';
  }

  Result<Number> number(std::string_view expected) override {
    auto b = value_byte();
    if (!b) return std::unexpected(b.error());
    if (*b != '-' && !is_digit(*b)) return std::unexpected(invalid_type(expected));
    return scan_number(true);
  }

  // Answers false without consuming the value, so the caller can go on to read it. At the end of
  // the text it answers false as well, and the following read reports the missing value.
  Result<bool> null() override {
    if (auto r = take_colon(); !r) return std::unexpected(r.error());
    if (space() != 'n') return false;
    ++at_;
    if (auto r = ident("ull"); !r) return std::unexpected(r.error());
    return true;
  }

  Result<Value> value() override {
    auto b = value_byte();
    if (!b) return std::unexpected(b.error());
    return read_value(*b);
  }

  // Iterative, with the open containers kept as bits, so that any depth skips in
  // linear time and constant stack.
  Result<void> skip() override {
    // A trace for `[1,{}]`: '[' is pushed, 1 is read as a scalar, the comma leads to '{', which is
    // pushed and popped at once, and ']' empties the stack and ends the skip. The nesting limit is
    // not touched here, since depth_ is left alone.
    auto b = value_byte();
    if (!b) return std::unexpected(b.error());
    std::vector<bool> objects;
    bool first = false;
    char c = *b;
    for (;;) {
      if (c == '[' || c == '{') {
        objects.push_back(c == '{');
        ++at_;
        first = true;
      } else if (auto r = scalar(c, false); !r) {
        return std::unexpected(r.error());
      }
      // A value has just ended or a container has just opened. Close containers for as long as
      // nothing follows in them, and stop at the next member.
      for (;;) {
        if (objects.empty()) return {};
        auto more = objects.back() ? key_follows(first) : element_follows(first);
        if (!more) return std::unexpected(more.error());
        if (*more) break;
        ++at_;
        objects.pop_back();
        // The container that is now innermost has just had a member, so a comma is due. With the
        // flag still set by an empty inner array, `[[] 1]` would pass.
        first = false;
      }
      if (objects.back()) {
        // key_follows has stopped at the opening quote, and scan_string starts behind it. The key
        // is checked but not kept.
        ++at_;
        if (auto r = scan_string(nullptr); !r) return r;
        colon_pending_ = true;
      }
      auto next = value_byte();
      if (!next) return std::unexpected(next.error());
      c = *next;
    }
  }

  Result<void> enter_array() override { return enter('[', "a sequence"); }

  // After true the caller must read one element before asking again. After false the cursor stands
  // at `]`, ready for leave_array.
  Result<bool> next_element() override {
    ensure(!open_.empty(), "next_element outside an array");
    return element_follows(open_.back().first);
  }

  // May also be called before next_element has answered false, as when a fixed number of elements
  // was read. Then `, 4]` is reported as trailing characters and `,]` as a trailing comma.
  Result<void> leave_array() override {
    const auto b = space();
    if (!b) return std::unexpected(fail_peek("EOF while parsing a list"));
    if (*b == ',') {
      ++at_;
      // The argument is evaluated first, so space() has moved past the comma before fail_peek
      // takes the position.
      return std::unexpected(fail_peek(space() == ']' ? "trailing comma" : "trailing characters"));
    }
    if (*b != ']') return std::unexpected(fail_peek("trailing characters"));
    leave();
    return {};
  }

  Result<void> enter_object() override { return enter('{', "a map"); }

  Result<std::optional<std::string>> next_key() override {
    ensure(!open_.empty(), "next_key outside an object");
    auto more = key_follows(open_.back().first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::nullopt;
    ++at_;
    std::string key;
    if (auto r = scan_string(&key); !r) return std::unexpected(r.error());
    // The colon is not read yet: a fault there is reported by the read of the value.
    colon_pending_ = true;
    return key;
  }

  Result<void> leave_object() override {
    const auto b = space();
    if (!b) return std::unexpected(fail_peek("EOF while parsing an object"));
    if (*b == ',') return std::unexpected(fail_peek("trailing comma"));
    if (*b != '}') return std::unexpected(fail_peek("trailing characters"));
    leave();
    return {};
  }

  // Reads a variant written as an object with one entry, `{"Name": value}`, up to the name. The
  // caller reads the value and then calls leave_variant, which accepts nothing but `}`, so a
  // second entry fails.
  Result<std::string> enter_variant() override {
    if (auto r = enter('{', "a map"); !r) return std::unexpected(r.error());
    auto name = string("variant identifier");
    if (!name) return name;
    // The name was read with string and not next_key, so the flag has to be cleared by hand.
    open_.back().first = false;
    colon_pending_ = true;
    return name;
  }

  Result<void> leave_variant() override {
    const auto b = space();
    if (!b) return std::unexpected(fail("EOF while parsing an object"));
    if (*b != '}') return std::unexpected(fail("expected value"));
    leave();
    return {};
  }

  // A scalar is read first, so that the position stands after it; a bracket is not.
  Error invalid_type(std::string_view expected) override {
    auto b = value_byte();
    // A malformed value outranks the type mismatch: where a string is expected, `tru` gives "EOF
    // while parsing a value" and 1e999 gives "number out of range".
    if (!b) return b.error();
    std::string found;
    if (*b == '[') {
      found = "sequence";
    } else if (*b == '{') {
      found = "map";
    } else {
      auto v = scalar(*b, true);
      if (!v) return v.error();
      found = describe(*v);
    }
    return fail(json::invalid_type(found, expected));
  }

  Error error(std::string message) override { return fail(std::move(message)); }

  Error peek_error(std::string message) override {
    // Moves to the next byte that is not white space, so the position points there and not at the
    // gap before it.
    space();
    return fail_peek(std::move(message));
  }

  // The reader closes the record before it places the record's own failure.
  Error record_error(std::string message) override {
    ensure(!open_.empty(), "record_error outside a record");
    // The innermost open container must be the record itself. If more members follow, its bracket
    // is not next, the record stays open and the error stands at the current byte.
    if (space() == open_.back().close) leave();
    return fail(std::move(message));
  }

  Result<void> finish() override {
    // White space after the value is fine; in `1 2` the 2 is refused.
    if (space()) return std::unexpected(fail_peek("trailing characters"));
    return {};
  }

 private:
  Error error_at(std::size_t index, std::string message) const {
    const auto head = text_.substr(0, index);
    const auto newline = head.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const auto line = 1 + std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    message += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
    return Error{std::move(message)};
  }
  // At the next byte not yet consumed.
  Error fail(std::string message) const { return error_at(at_, std::move(message)); }
  // Just past the byte being looked at, which was not consumed.
  Error fail_peek(std::string message) const {
    // At the end of the text there is no byte to look at, and the position stays at the end.
    return error_at(std::min(at_ + 1, text_.size()), std::move(message));
  }

  // Skips white space and answers the next byte, if any.
  std::optional<char> space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++at_;
    }
    return std::nullopt;
  }

  // The colon after a key is consumed by the first read of its value.
  Result<void> take_colon() {
    if (!colon_pending_) return {};
    // Cleared at once, so one key asks for one colon. Several calls may look at the same value,
    // such as peek followed by string, and the later ones must not ask again.
    colon_pending_ = false;
    const auto b = space();
    if (!b) return std::unexpected(fail_peek("EOF while parsing an object"));
    if (*b != ':') return std::unexpected(fail_peek("expected `:`"));
    ++at_;
    return {};
  }

  // The first byte of the next value, not consumed.
  Result<char> value_byte() {
    if (auto r = take_colon(); !r) return std::unexpected(r.error());
    const auto b = space();
    if (!b) return std::unexpected(fail_peek("EOF while parsing a value"));
    return *b;
  }

  // The count starts at 128 and fails on reaching 0, so 127 levels pass. It runs before the
  // bracket is consumed, so the position is just past that bracket. enter and read_value draw on
  // the same count, so a tree read inside entered containers has less depth left.
  Result<void> descend() {
    if (--depth_ == 0) return std::unexpected(fail_peek("recursion limit exceeded"));
    return {};
  }

  Result<void> enter(char bracket, std::string_view expected) {
    auto b = value_byte();
    if (!b) return std::unexpected(b.error());
    if (*b != bracket) return std::unexpected(invalid_type(expected));
    if (auto r = descend(); !r) return r;
    ++at_;
    // The cursor is past the bracket, and the new entry makes the first member come without a
    // comma.
    open_.push_back({bracket == '[' ? ']' : '}', true});
    return {};
  }

  // Undoes enter. The caller must have seen the closing bracket at the cursor, because it is
  // stepped over unchecked.
  void leave() {
    ++at_;
    open_.pop_back();
    ++depth_;
  }

  // Whether another element follows; at `]` (not consumed) none does.
  Result<bool> element_follows(bool& first) {
    auto b = space();
    if (!b) return std::unexpected(fail_peek("EOF while parsing a list"));
    if (*b == ']') return false;
    if (first) {
      first = false;
      return true;
    }
    if (*b != ',') return std::unexpected(fail_peek("expected `,` or `]`"));
    ++at_;
    b = space();
    if (!b) return std::unexpected(fail_peek("EOF while parsing a value"));
    if (*b == ']') return std::unexpected(fail_peek("trailing comma"));
    return true;
  }

  // Whether another key follows, standing at its opening quote; at `}` (not consumed) none does.
  Result<bool> key_follows(bool& first) {
    auto b = space();
    if (!b) return std::unexpected(fail_peek("EOF while parsing an object"));
    if (*b == '}') return false;
    // The flag is cleared before the quote is checked, so `{1:2}` and `{"a":1,2}` reach the same
    // test below and fail with the same message.
    if (first) {
      first = false;
    } else {
      if (*b != ',') return std::unexpected(fail_peek("expected `,` or `}`"));
      ++at_;
      b = space();
      if (!b) return std::unexpected(fail_peek("EOF while parsing a value"));
      if (*b == '}') return std::unexpected(fail_peek("trailing comma"));
    }
    if (*b != '"') return std::unexpected(fail_peek("key must be a string"));
    return true;
  }

  // Matches the letters after the first, which the caller has consumed. The mismatching byte is
  // consumed too, so `trux` fails at column 4. A byte after the word is not looked at: in `nullx`
  // the x is left to the next read.
  Result<void> ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_ == text_.size()) return std::unexpected(fail("EOF while parsing a value"));
      if (text_[at_++] != expected) return std::unexpected(fail("expected ident"));
    }
    return {};
  }

  // A value that is no array or object, starting at `c`; kept only when asked.
  Result<Value> scalar(char c, bool keep) {
    switch (c) {
      case 'n':
      case 't':
      case 'f': {
        ++at_;
        const auto rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
        if (auto r = ident(rest); !r) return std::unexpected(r.error());
        if (c == 'n') return Value(nullptr);
        return Value(c == 't');
      }
      case '"': {
        ++at_;
        std::string text;
        if (auto r = scan_string(keep ? &text : nullptr); !r) return std::unexpected(r.error());
        return Value(std::move(text));
      }
      default: break;
    }
    if (c != '-' && !is_digit(c)) return std::unexpected(fail_peek("expected value"));
    auto n = scan_number(keep);
    if (!n) return std::unexpected(n.error());
    return number_value(*n);
  }

  // Reads a whole value (nesting counted) starting at `c`.
  Result<Value> read_value(char c) {
    if (c == '[') {
      if (auto r = descend(); !r) return std::unexpected(r.error());
      ++at_;
      Value out = Value::array();
      bool first = true;
      for (;;) {
        auto more = element_follows(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // element_follows has just found a byte here, so the optional is not empty.
        auto item = read_value(*space());
        if (!item) return item;
        out.push_back(*std::move(item));
      }
      ++at_;
      ++depth_;
      return out;
    }
    if (c == '{') {
      if (auto r = descend(); !r) return std::unexpected(r.error());
      ++at_;
      Value out = Value::object();
      auto& entries = out.get_ref<Value::object_t&>();
      // A repeated key replaces the earlier value in its place; large objects find their
      // keys through an index instead of a linear search.
      std::unordered_map<std::string, std::size_t> index;
      bool first = true;
      for (;;) {
        auto more = key_follows(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        ++at_;
        std::string key;
        if (auto r = scan_string(&key); !r) return std::unexpected(r.error());
        colon_pending_ = true;
        auto b = value_byte();
        if (!b) return std::unexpected(b.error());
        auto item = read_value(*b);
        if (!item) return item;
        // The first 16 distinct keys go through the map's own lookup. The next key read finds 16
        // entries and builds the index from them. From then on this branch is not taken again, so
        // no entry can be added behind the index's back.
        constexpr std::size_t linear = 16;
        if (entries.size() < linear) {
          entries[key] = *std::move(item);
          continue;
        }
        // Positions are stored, not pointers, because the entries may move when the container
        // grows. Nothing is erased, so a position stays right.
        if (index.empty())
          for (std::size_t k = 0; k < entries.size(); ++k) index.emplace(entries.begin()[static_cast<std::ptrdiff_t>(k)].first, k);
        // entries.size() is the position a new key is about to get, so it must be taken before the
        // append. The key is copied into the index, which leaves it free to be moved into the
        // entry.
        auto [slot, added] = index.try_emplace(key, entries.size());
        if (added)
          entries.Container::emplace_back(std::move(key), *std::move(item));
        else
          entries.begin()[static_cast<std::ptrdiff_t>(slot->second)].second = *std::move(item);
      }
      ++at_;
      ++depth_;
      return out;
    }
    return scalar(c, true);
  }

  // From just after the opening quote to just after the closing one.
  Result<void> scan_string(std::string* out) {
    const auto size = text_.size();
    std::size_t start = at_;
    bool well_formed = true;
    for (;;) {
      while (at_ < size) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++at_;
          continue;
        }
        const auto d = utf8::decode(text_, at_);
        if (d.length == 0) {
          // Bad UTF-8 does not stop the scan. It is reported at the closing quote, so a missing
          // quote, control character or bad escape further on is reported instead. The step of one
          // byte keeps the loop moving.
          well_formed = false;
          ++at_;
        } else {
          at_ += d.length;
        }
      }
      if (at_ == size) return std::unexpected(fail("EOF while parsing a string"));
      const char c = text_[at_];
      if (c != '"' && c != '\\') {
        ++at_;
        return std::unexpected(fail("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (out) out->append(text_, start, at_ - start);
      ++at_;
      if (c == '"') {
        // This holds for skipped strings as well, since the flag is set whether or not the text is
        // kept.
        if (!well_formed) return std::unexpected(fail("invalid unicode code point"));
        return {};
      }
      if (auto r = escape(out); !r) return r;
      start = at_;
    }
  }

  // After the backslash.
  Result<void> escape(std::string* out) {
    if (at_ == text_.size()) return std::unexpected(fail("EOF while parsing a string"));
    char decoded;
    switch (text_[at_++]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u':
        // A skipped text is only checked for its grammar, in which any four hex digits
        // are an escape; surrogates pair up only in texts that are kept.
        if (!out) {
          auto unit = hex4();
          if (!unit) return std::unexpected(unit.error());
          return {};
        }
        return unicode_escape(out);
      default: return std::unexpected(fail("invalid escape"));
    }
    if (out) *out += decoded;
    return {};
  }

  Result<char32_t> hex4() {
    if (text_.size() - at_ < 4) {
      at_ = text_.size();
      return std::unexpected(fail("EOF while parsing a string"));
    }
    char32_t value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(text_[at_ + k]);
      valid = valid && d >= 0;
      // The mask turns -1 into 15 and keeps the shift clean; the value is thrown away then. All
      // four characters are consumed before the check, so the position does not depend on which
      // one was wrong.
      value = (value << 4) | static_cast<char32_t>(d & 0xF);
    }
    at_ += 4;
    if (!valid) return std::unexpected(fail("invalid escape"));
    return value;
  }

  // After "\u": one code point, or a surrogate pair written as two escapes.
  Result<void> unicode_escape(std::string* out) {
    auto high = hex4();
    if (!high) return std::unexpected(high.error());
    if (*high >= 0xDC00 && *high <= 0xDFFF)
      return std::unexpected(fail("lone leading surrogate in hex escape"));
    if (*high < 0xD800 || *high > 0xDBFF) {
      if (out) utf8::append(*out, *high);
      return {};
    }
    for (char expected : {'\\', 'u'}) {
      if (at_ == text_.size()) return std::unexpected(fail("EOF while parsing a string"));
      if (text_[at_++] != expected) return std::unexpected(fail("unexpected end of hex escape"));
    }
    auto low = hex4();
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF)
      return std::unexpected(fail("lone leading surrogate in hex escape"));
    if (out) utf8::append(*out, 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
    return {};
  }

  // RFC 8259 numbers, from the sign or first digit. Integers that fit 64 bits stay exact.
  Result<Number> scan_number(bool convert) {
    const auto size = text_.size();
    const std::size_t begin = at_;
    const bool negative = text_[at_] == '-';
    if (negative) ++at_;
    if (at_ == size) return std::unexpected(fail("EOF while parsing a value"));
    const char lead = text_[at_++];
    if (lead == '0') {
      // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
      if (at_ < size && is_digit(text_[at_])) return std::unexpected(fail_peek("invalid number"));
    } else if (is_digit(lead)) {
      while (at_ < size && is_digit(text_[at_])) ++at_;
    } else {
      return std::unexpected(fail("invalid number"));
    }
    const std::size_t integer_end = at_;
    bool fraction_or_exponent = false;
    if (at_ < size && text_[at_] == '.') {
      ++at_;
      if (at_ == size) return std::unexpected(fail_peek("EOF while parsing a value"));
      if (!is_digit(text_[at_])) return std::unexpected(fail_peek("invalid number"));
      while (at_ < size && is_digit(text_[at_])) ++at_;
      fraction_or_exponent = true;
    }
    if (at_ < size && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < size && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (at_ == size) return std::unexpected(fail("EOF while parsing a value"));
      // The byte is consumed before the test, so fail gives the column that fail_peek gives in the
      // fraction above: `1ex` and `1.x` both fail at column 3.
      if (!is_digit(text_[at_++])) return std::unexpected(fail("invalid number"));
      while (at_ < size && is_digit(text_[at_])) ++at_;
      fraction_or_exponent = true;
    }
    Number n;
    if (!convert) return n;
    if (!fraction_or_exponent) {
      // The sign is left out so that the digits can use all 64 bits. 18446744073709551615 stays an
      // integer; one more overflows from_chars and falls through to the float below.
      const auto digits_begin = text_.data() + begin + (negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(digits_begin, text_.data() + integer_end, magnitude);
      if (ec == std::errc()) {
        constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
        if (!negative || magnitude == 0) {
          n.type = Number::Type::Unsigned;
          n.u = magnitude;
          return n;
        }
        if (magnitude <= most_negative) {
          n.type = Number::Type::Signed;
          // 2^63 has no positive int64, so its negation cannot be computed and the minimum is
          // named directly. -9223372036854775808 stays exact, and one less becomes a float.
          n.i = magnitude == most_negative ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
          return n;
        }
      }
    }
    n.type = Number::Type::Float;
    n.f = parse_double(text_.substr(begin, at_ - begin));
    // Overflow is refused, while underflow passes: 1e-999 reads as 0.
    if (std::isinf(n.f)) return std::unexpected(fail("number out of range"));
    return n;
  }

  // A view, not a copy: the text must outlive the source.
  std::string_view text_;
  std::size_t at_ = 0;
  int depth_ = depth_limit;
  // Set after a key or variant name, cleared by take_colon.
  bool colon_pending_ = false;
  // For each array or object entered: its closing bracket, and whether its first member
  // is still to come.
  struct Open {
    char close;
    bool first;
  };
  std::vector<Open> open_;
};

}  // namespace

std::unique_ptr<Source> text_source(std::string_view text) { return std::make_unique<TextSource>(text); }

}  // namespace quarvel::proto::json
