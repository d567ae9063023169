/*
 * Checks reading JSON into records and raw values, writing them back, and the exact wording of
 * errors. Small record types are described to the library by Record specializations, which name
 * each field and say whether it may be missing. Text is read with line and column in its errors,
 * while values already parsed follow nearly the same rules without positions. Most failure cases
 * sit in one table that pairs a text with a reader and its full message, so a change of wording or
 * position shows up there.
 */
#include "quarvel/proto/json.hpp"

#include <gtest/gtest.h>

#include "quarvel/proto/panic.hpp"

#include <functional>
#include <string>

namespace json = quarvel::proto::json;

namespace {

// The smallest record: with one required string it lets the failure cases show a single cause.
struct One {
  std::string a;
  bool operator==(const One&) const = default;
};

// Has one field for each kind of rule: two required, one optional and three defaulted. The
// initializers of flag and level are the defaults that reading falls back on when the field is
// missing.
struct Rec {
  std::string name;
  std::int64_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool flag = true;
  std::uint8_t level = 3;
  bool operator==(const Rec&) const = default;
};

// A record holding a raw value, which counts against the nesting limit.
struct Raw {
  json::Value v;
};

// Holds a record and a list, so that errors from inside a nested value can be checked for their
// position.
struct Outer {
  One one;
  std::vector<std::uint32_t> list;
  bool operator==(const Outer&) const = default;
};

}  // namespace

// A specialization has to stand in a namespace that encloses the template's own, so the unnamed
// namespace is closed before these and opened again after them.
template <>
struct json::Record<One> {
  // This name appears in messages, as in "expected struct One".
  static constexpr std::string_view name = "One";
  static constexpr auto fields = std::tuple{json::required("a", &One::a)};
};

template <>
struct json::Record<Rec> {
  static constexpr std::string_view name = "Rec";
  // The order matters: it gives the positions in the array form and the order in which fields are
  // written. A missing required field is an error, a missing optional one reads as absent, and a
  // missing defaulted one keeps its initializer. A defaulted field does not take null: "flag":null
  // is refused.
  static constexpr auto fields = std::tuple{
      json::required("name", &Rec::name),       json::required("count", &Rec::count),
      json::optional("note", &Rec::note),       json::defaulted("tags", &Rec::tags),
      json::defaulted("flag", &Rec::flag),      json::defaulted("level", &Rec::level),
  };
};

template <>
struct json::Record<Raw> {
  static constexpr std::string_view name = "Raw";
  static constexpr auto fields = std::tuple{json::required("v", &Raw::v)};
};

template <>
struct json::Record<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields =
      std::tuple{json::required("one", &Outer::one), json::required("list", &Outer::list)};
};

namespace {

// Returns the error message, or "(read)" if the text was accepted, so that an unexpected success
// appears as a plain text mismatch.
template <class T>
std::string failure(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (r) return "(read)";
  return r.error().message;
}

// nested(2) is "[[]]": as many levels as the argument says, with nothing inside.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
  std::string text;
  // One of the readers below. It picks the target type, which decides what the text is measured
  // against: "5" is a good raw value but a wrong record.
  std::function<std::string(std::string_view)> read;
  std::string message;
};

// One instance of failure for each target type, named briefly to keep the table readable.
const auto rec = failure<Rec>;
const auto one = failure<One>;
const auto outer = failure<Outer>;
const auto value = failure<json::Value>;
const auto raw = failure<Raw>;

TEST(JsonText, MessagesAndPositions) {
  // "Invalid type" means the wrong kind of value, "invalid value" an integer out of range. An
  // integer too large for i64 but within u64 stays an integer, so 9223372036854775808 is an
  // invalid value; one step below the i64 minimum becomes a float and so an invalid type. Bad
  // UTF-8 is reported at the closing quote: the two bytes C0 AF in quotes give column 4.
  const std::vector<Case> cases = {
      // Whole text.
      {"", value, "EOF while parsing a value at line 1 column 0"},
      {"  \n ", rec, "EOF while parsing a value at line 2 column 1"},
      {R"({"name":"x","count":1} x)", rec, "trailing characters at line 1 column 24"},
      {"[1] [", value, "trailing characters at line 1 column 5"},
      {"{} ,", value, "trailing characters at line 1 column 4"},
      // Record forms.
      {"5", rec, "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {"-5", rec, "invalid type: integer `-5`, expected struct Rec at line 1 column 2"},
      {R"( "a\"b" )", rec, R"(invalid type: string "a\"b", expected struct Rec at line 1 column 7)"},
      {"null", rec, "invalid type: null, expected struct Rec at line 1 column 4"},
      {"true", one, "invalid type: boolean `true`, expected struct One at line 1 column 4"},
      {"2.5e0", one, "invalid type: floating point `2.5`, expected struct One at line 1 column 5"},
      // A record's own failures stand where closing it leaves the reader: past the
      // closing bracket, or past the white space after a repeated key.
      {R"({"b":1})", one, "missing field `a` at line 1 column 7"},
      {R"({"name":"x"})", rec, "missing field `count` at line 1 column 12"},
      {R"({"count":1} )", rec, "missing field `name` at line 1 column 11"},
      {R"({"one":{},"list":[]})", outer, "missing field `a` at line 1 column 9"},
      {R"({"name":"x","name":"y"})", rec, "duplicate field `name` at line 1 column 18"},
      {R"({"name":"x","name" : 5})", rec, "duplicate field `name` at line 1 column 19"},
      {R"({"name":"x","name" })", rec, "duplicate field `name` at line 1 column 20"},
      {"[]", one, "invalid length 0, expected struct One with 1 element at line 1 column 2"},
      {R"(["x",1 ])", rec, "invalid length 2, expected struct Rec with 6 elements at line 1 column 8"},
      {R"(["x",1,null,[],true,5,7])", rec, "trailing characters at line 1 column 23"},
      {R"(["x",1,null,[],true,5,])", rec, "trailing comma at line 1 column 23"},
      {R"(["x",1,null,])", rec, "trailing comma at line 1 column 13"},
      {R"(["a","b"])", one, "trailing characters at line 1 column 6"},
      {R"([[]])", one, "invalid type: sequence, expected a string at line 1 column 1"},
      {R"({"a":{}})", one, "invalid type: map, expected a string at line 1 column 5"},
      // Values are never converted.
      {R"({"count":"5"})", rec, R"(invalid type: string "5", expected i64 at line 1 column 12)"},
      {R"({"count":1.5})", rec, "invalid type: floating point `1.5`, expected i64 at line 1 column 12"},
      {R"({"count":1e3})", rec, "invalid type: floating point `1000.0`, expected i64 at line 1 column 12"},
      {R"({"count":-0.0})", rec, "invalid type: floating point `-0.0`, expected i64 at line 1 column 13"},
      {R"({"count":9223372036854775808})", rec,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {R"({"count":-9223372036854775809})", rec,
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 29"},
      {R"({"level":256})", rec, "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"level":-1})", rec, "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {R"({"flag":null})", rec, "invalid type: null, expected a boolean at line 1 column 12"},
      {R"({"flag":1})", rec, "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"note":5})", rec, "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"tags":{}})", rec, "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"tags":"x"})", rec, R"(invalid type: string "x", expected a sequence at line 1 column 11)"},
      {R"({"tags":["x",null]})", rec, "invalid type: null, expected a string at line 1 column 17"},
      {R"({"one":{"a":1},"list":[]})", outer, "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"one":["a"],"list":[1,-2]})", outer, "invalid value: integer `-2`, expected u32 at line 1 column 25"},
      // Objects.
      {R"({"name":"x")", rec, "EOF while parsing an object at line 1 column 11"},
      {R"({"name")", rec, "EOF while parsing an object at line 1 column 7"},
      {R"({"name":)", rec, "EOF while parsing a value at line 1 column 8"},
      {R"({"name":"x",)", rec, "EOF while parsing a value at line 1 column 12"},
      {R"({"name" "x"})", rec, "expected `:` at line 1 column 9"},
      {R"({"name":"x" "count":1})", rec, "expected `,` or `}` at line 1 column 13"},
      {R"({"name":"x",})", rec, "trailing comma at line 1 column 13"},
      {R"({1:2})", rec, "key must be a string at line 1 column 2"},
      {R"({"name":"x",1:2})", rec, "key must be a string at line 1 column 13"},
      {R"({"a":1,})", value, "trailing comma at line 1 column 8"},
      // Arrays.
      {"[1", value, "EOF while parsing a list at line 1 column 2"},
      {"[1,", value, "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", value, "expected `,` or `]` at line 1 column 4"},
      {"[1,]", value, "trailing comma at line 1 column 4"},
      {"[,1]", value, "expected value at line 1 column 2"},
      // Literals and numbers.
      {"x", value, "expected value at line 1 column 1"},
      {"nul", value, "EOF while parsing a value at line 1 column 3"},
      {"nulx", value, "expected ident at line 1 column 4"},
      {"tru x", value, "expected ident at line 1 column 4"},
      {"falsey", value, "trailing characters at line 1 column 6"},
      {"-", value, "EOF while parsing a value at line 1 column 1"},
      {"[-]", value, "invalid number at line 1 column 3"},
      {"01", value, "invalid number at line 1 column 2"},
      {"1.", value, "EOF while parsing a value at line 1 column 2"},
      {"[1.]", value, "invalid number at line 1 column 4"},
      {"1e", value, "EOF while parsing a value at line 1 column 2"},
      {"1e+", value, "EOF while parsing a value at line 1 column 3"},
      {"[1ex]", value, "invalid number at line 1 column 4"},
      {".5", value, "expected value at line 1 column 1"},
      {"+1", value, "expected value at line 1 column 1"},
      {"1e400", value, "number out of range at line 1 column 5"},
      {"[-1.5e999]", value, "number out of range at line 1 column 9"},
      // Strings.
      {R"("abc)", value, "EOF while parsing a string at line 1 column 4"},
      {R"("a\)", value, "EOF while parsing a string at line 1 column 3"},
      {R"("\x")", value, "invalid escape at line 1 column 3"},
      {R"("\u12")", value, "EOF while parsing a string at line 1 column 6"},
      {R"("\u12G4")", value, "invalid escape at line 1 column 7"},
      {R"("\udc00")", value, "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", value, "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", value, "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", value, "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", value, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", value, "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", value, "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", value, "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", value, "invalid unicode code point at line 1 column 5"},
      {"\xef\xbb\xbf{}", value, "expected value at line 1 column 1"},
      // Multi-line positions.
      {"{\n  \"name\": \"x\",\n  \"count\": \"no\"\n}", rec,
       "invalid type: string \"no\", expected i64 at line 3 column 15"},
      {"{\n  \"name\": \"x\"\n}", rec, "missing field `count` at line 3 column 1"},
      {"[\r\n1,\r\n2\r\n", value, "EOF while parsing a list at line 4 column 0"},
      // Nesting.
      {nested(128), value, "recursion limit exceeded at line 1 column 128"},
      {R"({"v":)" + nested(127) + "}", raw, "recursion limit exceeded at line 1 column 132"},
      {"[" + nested(127) + "]", raw, "recursion limit exceeded at line 1 column 128"},
      // Skipped values must still be well-formed.
      {R"({"x":[1 2],"a":"b"})", one, "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"y" 1},"a":"b"})", one, "expected `:` at line 1 column 11"},
      {R"({"x":{"y":1 "z":2},"a":"b"})", one, "expected `,` or `}` at line 1 column 13"},
      {R"({"x":{1:2},"a":"b"})", one, "key must be a string at line 1 column 7"},
      {R"({"x":[1,],"a":"b"})", one, "trailing comma at line 1 column 9"},
      {R"({"x":{"y":1,},"a":"b"})", one, "trailing comma at line 1 column 13"},
      {R"({"x":[01],"a":"b"})", one, "invalid number at line 1 column 8"},
      {R"({"x":"\q","a":"b"})", one, "invalid escape at line 1 column 8"},
      {R"({"x":"\u12x4","a":"b"})", one, "invalid escape at line 1 column 12"},
      {R"({"x":"\u12)", one, "EOF while parsing a string at line 1 column 10"},
      {"{\"x\":\"\xff\",\"a\":\"b\"}", one, "invalid unicode code point at line 1 column 8"},
      {R"({"x":nul,"a":"b"})", one, "expected ident at line 1 column 9"},
      {R"({"x":[[[)", one, "EOF while parsing a list at line 1 column 8"},
      {R"({"x":{"y":)", one, "EOF while parsing a value at line 1 column 10"},
      {R"({"x":)", one, "EOF while parsing a value at line 1 column 5"},
  };
  // The failure text is cut to 80 characters because the nesting cases are long.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text.substr(0, 80);
}

TEST(JsonText, ReadsBothForms) {
  // Every field differs from its default, so a field that was skipped cannot go unnoticed.
  const Rec full{"x", -4, "n", {"a", "b"}, false, 9};
  // In the object form the keys may come in any order.
  EXPECT_EQ(json::from_text<Rec>(R"({"level":9,"note":"n","tags":["a","b"],"flag":false,"name":"x","count":-4})"), full);
  // In the array form the values must follow the order of the fields tuple.
  EXPECT_EQ(json::from_text<Rec>(R"(["x",-4,"n",["a","b"],false,9])"), full);
  // Optional fields read null or nothing as absent; defaults fill in what is missing.
  const Rec bare{"x", 1, std::nullopt, {}, true, 3};
  EXPECT_EQ(json::from_text<Rec>(R"({"name":"x","count":1})"), bare);
  EXPECT_EQ(json::from_text<Rec>(R"({"name":"x","count":1,"note":null})"), bare);
  // White space may surround the text. The array may stop before defaulted fields, but an optional
  // field needs its null: ["x",1,null] reads, while ["x",1] fails with "invalid length 2".
  EXPECT_EQ(json::from_text<Rec>(" [\"x\", 1, null]\r\n\t"), bare);
  EXPECT_EQ(json::from_text<Rec>(R"(["x",1,null,[]])"), bare);
  // Unknown keys are skipped whatever they hold, may repeat, and escapes resolve in keys.
  EXPECT_EQ(json::from_text<One>(R"({"b":{"c":[1,2.5e-3,"\"]",null,true]},"\u0061":"\ud83d\ude00","b":[]})"),
            One{"\xf0\x9f\x98\x80"});
  // Keys are case-sensitive, so "A" is unknown and skipped. The value goes through all the short
  // escapes, including the one for the slash.
  EXPECT_EQ(json::from_text<One>(R"({"A":1,"a":"\"\\\/\b\f\n\r\t"})"), One{"\"\\/\b\f\n\r\t"});
  // Skipped values need only be well-formed: any four hex digits make an escape there.
  EXPECT_EQ(json::from_text<One>(R"({"x":["\udc00",{"\ud800":"\ud800\n"}],"a":"b"})"), One{"b"});
  // The list holds both ends of the u32 range, and the inner record is in array form.
  EXPECT_EQ(json::from_text<Outer>(R"({"list":[0,4294967295],"one":["é"]})"),
            (Outer{One{"\xc3\xa9"}, {0, 4294967295u}}));
  // Without a fraction, -0 is the integer 0 and fits the field; -0.0 is a float and is refused in
  // the table above.
  EXPECT_EQ(json::from_text<Rec>(R"({"name":"x","count":-0})")->count, 0);
  // The lowest i64 still reads as an integer; one less is among the failures above.
  EXPECT_EQ(json::from_text<Rec>(R"({"name":"x","count":-9223372036854775808})")->count, INT64_MIN);
}

TEST(JsonText, NestingLimitAndDeepSkips) {
  // 127 levels are the most allowed; the table shows the 128th bracket being refused.
  EXPECT_TRUE(json::from_text<json::Value>(nested(127)));
  // The record counts as one level; its raw value may take the other 126.
  EXPECT_TRUE(json::from_text<Raw>(R"({"v":)" + nested(126) + "}"));
  // The array form of a record takes one level as well, so the same 126 remain.
  EXPECT_TRUE(json::from_text<Raw>(R"([)" + nested(126) + "]"));
  // Values of unknown keys are not counted, and are skipped without recursion.
  EXPECT_EQ(json::from_text<One>(R"({"x":)" + nested(100000) + R"(,"a":"b"})"), One{"b"});
  // At this depth a reader that called itself for each level would run out of stack.
  const std::size_t huge = 10'000'000;
  std::string deep = R"({"a":"b","x":)" + std::string(huge, '[');
  // The closing brace comes where the innermost array expects a value, so the error stands one
  // byte past the brackets.
  EXPECT_EQ(failure<One>(deep + "}"), "expected value at line 1 column " + std::to_string(deep.size() + 1));
  EXPECT_EQ(json::from_text<One>(deep + std::string(huge, ']') + "}"), One{"b"});
  // The same with objects: 100000 of them, each holding the next under "k", around a single 0.
  std::string objects = R"({"a":"b","x":)";
  for (int i = 0; i < 100000; ++i) objects += R"({"k":)";
  objects += "0" + std::string(100000, '}') + "}";
  EXPECT_EQ(json::from_text<One>(objects), One{"b"});
}

TEST(JsonText, RawValues) {
  // The first "a" is replaced by a later one, and the inner number is the largest u64, which a
  // signed or floating type could not hold exactly.
  auto v = json::from_text<json::Value>(R"({"a":1,"b":[-2,3.5,"s",true,null,{}],"a":{"c":18446744073709551615}})");
  ASSERT_TRUE(v);
  // The last occurrence of a key wins, in the place of the first.
  EXPECT_EQ(v->dump(), R"({"a":{"c":18446744073709551615},"b":[-2,3.5,"s",true,null,{}]})");
  EXPECT_TRUE((*v)["a"]["c"].is_number_unsigned());
  EXPECT_TRUE((*v)["b"][0].is_number_integer());
  // Numbers: exact integers, correctly rounded floats, underflow to zero.
  const std::vector<std::pair<std::string, json::Value>> numbers = {
      {"-0", json::Value(std::uint64_t{0})},
      {"18446744073709551616", json::Value(18446744073709551616.0)},
      {"-9223372036854775808", json::Value(INT64_MIN)},
      {"0.1E+1", json::Value(1.0)},
      {"2.2250738585072011e-308", json::Value(2.2250738585072011e-308)},
      {"1e-400", json::Value(0.0)},
  };
  for (const auto& [text, want] : numbers) {
    auto n = json::from_text<json::Value>(text);
    ASSERT_TRUE(n) << text;
    // The kind of number is checked apart from its value: "0.1E+1" must be a float, "-0" an
    // unsigned zero, and 18446744073709551616, one above the u64 range, a float.
    EXPECT_EQ(n->type(), want.type()) << text;
    EXPECT_EQ(*n, want) << text;
  }
  // Large objects too.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Two of the forty keys come again. The size must stay 40, "k0" must still be first, and "k39"
  // must hold its new value in last place.
  text += R"("k3":"again","k39":"last"})";
  auto big = json::from_text<json::Value>(text);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 40u);
  EXPECT_EQ((*big)["k3"], "again");
  EXPECT_EQ(big->items().begin().key(), "k0");
  EXPECT_EQ(big->back(), "last");
}

// Reads from values already parsed, so messages have no line or column. Mostly the rules match
// those for text, with two differences seen below: repeated keys and overlong arrays.
TEST(JsonValue, SameRulesWithoutPositions) {
  const auto read = [](const char* text) {
    auto r = json::from_value<Rec>(json::Value::parse(text));
    return r ? std::string("(read)") : r.error().message;
  };
  EXPECT_EQ(read(R"({"name":"x"})"), "missing field `count`");
  // Parsing has already merged the repeated key, so no duplicate is left to report; read from
  // text, this is an error.
  EXPECT_EQ(read(R"({"name":"x","name":"y","count":1})"), "(read)");
  EXPECT_EQ(read(R"(["x",1])"), "invalid length 2, expected struct Rec with 6 elements");
  // Here the whole length is known, so it is named in the message; reading from text stops at the
  // seventh value with "trailing characters".
  EXPECT_EQ(read(R"(["x",1,null,[],true,5,7])"), "invalid length 7, expected fewer elements in array");
  // Not converted even though it is whole: a float never fits an integer field.
  EXPECT_EQ(read(R"({"name":"x","count":1.0})"), "invalid type: floating point `1.0`, expected i64");
  EXPECT_EQ(read(R"({"name":"x","count":1,"level":-3})"), "invalid value: integer `-3`, expected u8");
  EXPECT_EQ(read(R"({"name":"x","count":1,"level":300})"), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read(R"({"name":5,"count":1})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read(R"({"name":"x","count":1,"tags":{}})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(read(R"("s")"), R"(invalid type: string "s", expected struct Rec)");
  EXPECT_EQ(read(R"([[1]])"), "invalid type: sequence, expected a string");
  // A non-negative signed number is an unsigned one.
  json::Value v = {{"name", "x"}, {"count", std::int64_t{5}}, {"level", std::int64_t{7}}, {"note", nullptr}};
  // Both numbers were stored as signed, yet they fit an i64 and a u8 field alike; the null reads
  // as an absent note.
  EXPECT_EQ(json::from_value<Rec>(v), (Rec{"x", 5, std::nullopt, {}, true, 7}));
  // Reading a raw value as a raw value changes nothing.
  EXPECT_EQ(json::from_value<json::Value>(v), v);
}

TEST(JsonMessages, Texts) {
  // The wording depends on the number of choices: none, one, two joined by "or", and from three on
  // a list after "one of".
  EXPECT_EQ(json::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(json::unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
  // Only a count of 1 takes the singular; 0 is plural.
  EXPECT_EQ(json::detail::record_length("One", 1), "struct One with 1 element");
  EXPECT_EQ(json::detail::record_length("Game", 8), "struct Game with 8 elements");
  EXPECT_EQ(json::detail::record_length("None", 0), "struct None with 0 elements");

  // Floats are written without an exponent and with at least one digit after the point, using the
  // fewest digits that identify the value. The largest double has 17 such digits and then 292
  // zeros; 5e-324 has 323 zeros after the point before its 5. The sign of -0.0 is kept.
  const std::vector<std::pair<double, std::string>> floats = {
      {5.0, "5.0"},           {1e3, "1000.0"},          {-0.0, "-0.0"},         {0.0, "0.0"},
      {1.5e-7, "0.00000015"}, {0.1, "0.1"},             {123.456, "123.456"},   {-2.5, "-2.5"},
      {1e21, "1000000000000000000000.0"}, {1.7976931348623157e308, "17976931348623157" + std::string(292, '0') + ".0"},
      {1e300, "1" + std::string(300, '0') + ".0"}, {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [f, text] : floats)
    EXPECT_EQ((json::Number{.type = json::Number::Type::Float, .f = f}.describe()), "floating point `" + text + "`");
  // Scalars are described with their value, containers only by kind, and null by its name alone.
  EXPECT_EQ(json::describe(json::Value(-5)), "integer `-5`");
  EXPECT_EQ(json::describe(json::Value(5)), "integer `5`");
  EXPECT_EQ(json::describe(json::Value(false)), "boolean `false`");
  EXPECT_EQ(json::describe(json::Value::array()), "sequence");
  EXPECT_EQ(json::describe(json::Value::object()), "map");
  EXPECT_EQ(json::describe(json::Value()), "null");
}

TEST(JsonMessages, Quoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"tab\there", R"("tab\there")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\r\n", R"("\r\n")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"zero\xe2\x80\x8bwidth", R"("zero\u{200b}width")"},
      {"e\xcc\x81", R"("e\u{301}")"},
      // Combining marks are those that extend a grapheme: most spacing marks are not, a
      // few other characters are.
      {"\xe0\xa4\x95\xe0\xa4\xbe", "\"\xe0\xa4\x95\xe0\xa4\xbe\""},
      {"\xe0\xa6\xbe", R"("\u{9be}")"},
      {"\xef\xbe\x9e", R"("\u{ff9e}")"},
      {"\xe2\x83\x9d", R"("\u{20dd}")"},
      {"\xee\x80\x80", R"("\u{e000}")"},
      {"no\xc2\xa0" "break", R"("no\u{a0}break")"},
      {"\xe2\x80\xa8", R"("\u{2028}")"},
      {"\xf0\xaf\xbf\xbf", R"("\u{2ffff}")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"'", "\"'\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(json::quoted(text), want) << want;
}

TEST(JsonWrite, EscapesAndLayout) {
  EXPECT_EQ(json::compact(std::string("\"\\\b\t\n\f\r\x01\x1f\x7f/ \xc3\xa9\xf0\x9f\x98\x80")),
            "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/ \xc3\xa9\xf0\x9f\x98\x80\"");
  const Rec r{"x", -4, std::nullopt, {}, true, 3};
  // Nothing is left out: an absent note is written as null, and fields equal to their defaults are
  // written too, in the order of the fields tuple.
  EXPECT_EQ(json::compact(r), R"({"name":"x","count":-4,"note":null,"tags":[],"flag":true,"level":3})");
  // Two spaces for each level; an empty list stays on one line as [].
  EXPECT_EQ(json::pretty(r),
            "{\n  \"name\": \"x\",\n  \"count\": -4,\n  \"note\": null,\n  \"tags\": [],\n"
            "  \"flag\": true,\n  \"level\": 3\n}");
  const Outer o{One{"a"}, {1, 2}};
  EXPECT_EQ(json::pretty(o), "{\n  \"one\": {\n    \"a\": \"a\"\n  },\n  \"list\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(json::pretty(json::Value::object()), "{}");
  // The ends of the 64-bit ranges must come out digit for digit, which a detour through a double
  // would not allow.
  EXPECT_EQ(json::compact(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(json::compact(std::int64_t{INT64_MIN}), "-9223372036854775808");
  // What is written reads back.
  const Rec full{"\"q\"\n", 7, "n\xc3\xa9", {"a"}, false, 200};
  // The quotes, newline and accented letter must survive both escaping and reading.
  EXPECT_EQ(json::from_text<Rec>(json::pretty(full)), full);
}

TEST(JsonWrite, RefusesTextThatIsNotUtf8) {
  // FF cannot occur in UTF-8 at all. The next two cases are a surrogate encoded in three bytes and
  // a lead byte with nothing after it.
  EXPECT_EQ(json::try_compact(One{"bad\xff"}).error().message, "invalid UTF-8");
  EXPECT_EQ(json::try_compact(std::string("\xed\xa0\x80")).error().message, "invalid UTF-8");
  EXPECT_EQ(json::try_pretty(json::Value("raw\xc0")).error().message, "invalid UTF-8");
  // The try_ functions return the error, while compact panics on it, so it needs text already
  // known to be UTF-8.
  EXPECT_THROW(json::compact(One{"\x80"}), quarvel::proto::Panic);
}

}  // namespace
