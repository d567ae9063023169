/*
 * Pins the JSON forms of the API records by reading text into a record, writing it compactly again
 * and comparing the result with an expected string. A failed read yields its error message
 * instead, with the position cut off, so successes and refusals share one table. `outcome` does
 * this for one record type, and its instances are held as plain function pointers. Separate tests
 * cover request bodies, indented output and the positions that errors report. The catalog tests
 * build their input around a small `builds` object with shared helpers.
 */
#include "quarvel/proto/api.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

namespace api = quarvel::proto::api;
namespace json = quarvel::proto::json;

namespace {

// An error message taken apart. Both numbers are 0 when no position was found, which matches none
// of the lines the tests below expect.
struct Position {
  std::string text;  // the message without its position
  int line = 0;
  int column = 0;
};

// Text source errors end with " at line L column C".
Position split(const json::Error& error) {
  static const std::regex form("^(.*) at line ([0-9]+) column ([0-9]+)$");
  std::smatch m;
  // `m` holds iterators into the message, so the string must outlive it; a temporary copy would
  // not do here.
  if (!std::regex_match(error.message, m, form)) return {error.message, 0, 0};
  return {m[1], std::stoi(m[2]), std::stoi(m[3])};
}

// What reading a whole document gives: the record written compactly again, or the error
// text without its position.
template <class T>
std::string outcome(std::string_view text) {
  auto read = json::from_text<T>(text);
  // The prefix keeps a failure apart from a success, since no JSON value starts with `e`.
  if (!read) return "error: " + split(read.error()).text;
  return json::compact(*read);
}

using Outcome = std::string (*)(std::string_view);

// One table row. `read` fixes the record type, which lets a single array mix rows for different
// records; `want` is the compact rewrite or `error: ` followed by the message.
struct ReadCase {
  Outcome read;
  std::string input;
  std::string want;
};

// Arrays inside one another with nothing in the innermost: depth 3 gives `[[[]]]`. Depth 0 gives
// an empty string, which is no JSON value.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

// A record reads from an object by key or from an array by position, and is written back as an
// object in field order. Hence `[true,null]` comes back as `{"available":true,"reason":null}`.
TEST(ApiRecords, ReadAndWriteBack) {
  // A member without outer braces, so that rows can place it before or after `devices`.
  const std::string me_profile = R"("profile":{"uid":"u1","username":"ann","picture":"p1"})";
  // Already compact and in field order, so the same string serves as input and as expected output.
  const std::string device = R"({"id":7,"name":"desk","created_at":1,"last_seen_at":2,"current":true})";
  // The error kinds are kept apart. `1e3` is a whole number, but its exponent makes it floating
  // point, so it has the wrong type for an i64. 9223372036854775808 is one above the i64 maximum
  // and still an integer, so it is a wrong value. An array that is too short gives "invalid
  // length", while one with an element too many gives "trailing characters", because reading stops
  // after the last field and then expects the bracket.
  const ReadCase cases[] = {
      // The optional reason: missing and null read as absent, written as null.
      {outcome<api::UsernameCheck>, R"({"available":false})", R"({"available":false,"reason":null})"},
      {outcome<api::UsernameCheck>, R"({"available":false,"reason":null})",
       R"({"available":false,"reason":null})"},
      {outcome<api::UsernameCheck>, R"({"reason":"taken","available":false})",
       R"({"available":false,"reason":"taken"})"},
      {outcome<api::UsernameCheck>, R"({"available":false,"reason":5})",
       "error: invalid type: integer `5`, expected a string"},
      {outcome<api::UsernameCheck>, R"([false])",
       "error: invalid length 1, expected struct UsernameCheck with 2 elements"},
      {outcome<api::UsernameCheck>, R"([true,null])", R"({"available":true,"reason":null})"},
      {outcome<api::UsernameCheck>, R"({"available":"yes"})",
       R"(error: invalid type: string "yes", expected a boolean)"},
      // Device: `current` has no default.
      {outcome<api::Device>, R"({"id":7,"name":"desk","created_at":1,"last_seen_at":2})",
       "error: missing field `current`"},
      {outcome<api::Device>, R"({"id":7,"name":"desk","created_at":1,"last_seen_at":2,"current":null})",
       "error: invalid type: null, expected a boolean"},
      {outcome<api::Device>, device, device},
      {outcome<api::Device>, R"([-7,"",-1,0,false])",
       R"({"id":-7,"name":"","created_at":-1,"last_seen_at":0,"current":false})"},
      // Unknown keys are dropped, however deep; their nesting is not counted.
      {outcome<api::Challenge>,
       R"({"extra":{"a":[1,{"b":[[],{}]}]},"nonce":"n","more":)" + nested(300) +
           R"(,"expires_in":60,"extra":null})",
       R"({"nonce":"n","expires_in":60})"},
      {outcome<api::Challenge>, R"({"nonce":"n","expires_in":60} {})", "error: trailing characters"},
      {outcome<api::Challenge>, "{\"nonce\":\"n\",\"expires_in\":60}\r\n\t ",
       R"({"nonce":"n","expires_in":60})"},
      {outcome<api::Challenge>, R"({"nonce":"n","nonce":"m","expires_in":60})",
       "error: duplicate field `nonce`"},
      {outcome<api::Challenge>, R"({"Nonce":"n","expires_in":60})", "error: missing field `nonce`"},
      {outcome<api::Challenge>, "null", "error: invalid type: null, expected struct Challenge"},
      {outcome<api::Challenge>, "", "error: EOF while parsing a value"},
      // Session: first missing field in declaration order; the array form.
      {outcome<api::Session>, R"({"token":"t"})", "error: missing field `expires_at`"},
      {outcome<api::Session>, R"(["t",5,"u"])", R"({"token":"t","expires_at":5,"uid":"u"})"},
      {outcome<api::Session>, R"(["t",5,"u","v"])", "error: trailing characters"},
      {outcome<api::Session>, R"(["t",5])",
       "error: invalid length 2, expected struct Session with 3 elements"},
      {outcome<api::Session>, R"({"token":"t","expires_at":1.5,"uid":"u"})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {outcome<api::Session>, R"({"token":"t","expires_at":1e3,"uid":"u"})",
       "error: invalid type: floating point `1000.0`, expected i64"},
      {outcome<api::Session>, R"({"token":"t","expires_at":"5","uid":"u"})",
       R"(error: invalid type: string "5", expected i64)"},
      {outcome<api::Session>, R"({"token":"t","expires_at":9223372036854775808,"uid":"u"})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {outcome<api::Session>, R"({"token":"t","expires_at":-9223372036854775808,"uid":"u"})",
       R"({"token":"t","expires_at":-9223372036854775808,"uid":"u"})"},
      // Me: devices must be an array, any bad device fails the answer.
      {outcome<api::Me>, "{" + me_profile + R"(,"devices":[]})", "{" + me_profile + R"(,"devices":[]})"},
      {outcome<api::Me>, R"({"devices":[)" + device + "," + device + "]," + me_profile + "}",
       "{" + me_profile + R"(,"devices":[)" + device + "," + device + "]}"},
      {outcome<api::Me>, "{" + me_profile + R"(,"devices":null})",
       "error: invalid type: null, expected a sequence"},
      {outcome<api::Me>, "{" + me_profile + R"(,"devices":[)" + device + R"(,{"id":1}]})",
       "error: missing field `name`"},
      {outcome<api::Me>, R"({"profile":"u1","devices":[]})",
       R"(error: invalid type: string "u1", expected struct Profile)"},
      // Keys in another order read; written in field order.
      {outcome<api::TicketResponse>, R"({"expires_at":9,"ticket":"tk"})",
       R"({"ticket":"tk","expires_at":9})"},
      {outcome<api::TicketResponse>, R"({"ticket":"tk"})", "error: missing field `expires_at`"},
      {outcome<api::ErrorBody>, R"({"error":"banned"})", "error: missing field `message`"},
      {outcome<api::ErrorBody>, R"({"message":"no","error":"banned","status":403})",
       R"({"error":"banned","message":"no"})"},
      {outcome<api::CodeInfo>, R"({"kind":"link","usable":true})", R"({"kind":"link","usable":true})"},
      {outcome<api::CodeInfo>, R"(["link"])",
       "error: invalid length 1, expected struct CodeInfo with 2 elements"},
      {outcome<api::IssuedCode>, R"({"code":"LNK-ABCD-EFGH","expires_at":100})",
       R"({"code":"LNK-ABCD-EFGH","expires_at":100})"},
      {outcome<api::IssuedCode>, "true", "error: invalid type: boolean `true`, expected struct IssuedCode"},
      {outcome<api::PictureSet>, "[]", "error: invalid length 0, expected struct PictureSet with 1 element"},
      {outcome<api::PictureSet>, R"(["pic"])", R"({"picture":"pic"})"},
      {outcome<api::Profile>, "7", "error: invalid type: integer `7`, expected struct Profile"},
      // Escapes on writing: only the writer's own; other characters as UTF-8.
      {outcome<api::Profile>, R"({"uid":"a\"b\\c\nd","username":"J\u00f6rg \u2603","picture":"\u0001\/"})",
       R"({"uid":"a\"b\\c\nd","username":"Jörg ☃","picture":"\u0001/"})"},
  };
  // The input is added to the failure text because all rows fail at this same source line.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input;
}

// Request bodies are only written here, not read back. An absent optional appears as null and is
// not left out, so `UpdateMe{}` still has both keys.
TEST(ApiRecords, RequestBodiesAreCompact) {
  struct Case {
    std::string written;
    std::string want;
  };
  const Case cases[] = {
      {json::compact(api::LoginRequest{"pk", "n", "sig"}),
       R"({"public_key":"pk","nonce":"n","signature":"sig"})"},
      {json::compact(api::RegisterRequest{"QVR-1234-5678", "ann", "pk", "desk", "n", "sig"}),
       R"({"code":"QVR-1234-5678","username":"ann","public_key":"pk","device_name":"desk","nonce":"n","signature":"sig"})"},
      {json::compact(api::DeviceRedeemRequest{"lnk abcd efgh", "pk", "desk", "n", "sig"}),
       R"({"code":"lnk abcd efgh","public_key":"pk","device_name":"desk","nonce":"n","signature":"sig"})"},
      {json::compact(api::TicketRequest{"game-1"}), R"({"game":"game-1"})"},
      {json::compact(api::UpdateMe{std::nullopt, "laptop"}),
       R"({"username":null,"device_name":"laptop"})"},
      {json::compact(api::UpdateMe{"ann", std::nullopt}), R"({"username":"ann","device_name":null})"},
      {json::compact(api::UpdateMe{}), R"({"username":null,"device_name":null})"},
      {json::compact(api::LoginRequest{"tab\there", "cr\r\bff\f", "\x1f\x7f"}),
       R"({"public_key":"tab\there","nonce":"cr\r\bff\f","signature":"\u001f)" "\x7f" R"("})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.want);
}

// Two spaces for each level, one space after the colon and no line break after the closing brace.
TEST(ApiRecords, ProfilePrettyIsFiveLines) {
  EXPECT_EQ(json::pretty(api::Profile{"u1", "ann", "p1"}),
            "{\n"
            "  \"uid\": \"u1\",\n"
            "  \"username\": \"ann\",\n"
            "  \"picture\": \"p1\"\n"
            "}");
}

TEST(ApiRecords, ProfileReadsInsideAnotherValue) {
  // As the session file reads its "user": no trailing check of its own.
  auto source = json::text_source(R"([{"uid":"u","username":"n","picture":""}, 5])");
  // The source must stand at the start of the object before `read` is called, so the array is
  // entered and its first element requested first.
  ASSERT_TRUE(source->enter_array());
  ASSERT_TRUE(*source->next_element());
  // The rest of the array, `, 5]`, is still unread at this point. A check for the end of the
  // document here would refuse it, which is why `from_text` does not fit this use.
  auto profile = json::read<api::Profile>(*source);
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(*profile, (api::Profile{"u", "n", ""}));
}

TEST(ApiRecords, ErrorsCarryTheirPosition) {
  // A missing field is reported at the record's closing brace.
  auto missing = json::from_text<api::Session>("{\n  \"token\": \"t\"\n}");
  // Asserted and not just expected, because the lines below need an error to take apart.
  ASSERT_FALSE(missing);
  auto at = split(missing.error());
  EXPECT_EQ(at.text, "missing field `expires_at`");
  EXPECT_EQ(at.line, 3);
  // Both 0 and 1 pass, so the test does not depend on whether the brace itself has been counted
  // when the error is made.
  EXPECT_LE(at.column, 1);  // the brace opens line 3

  auto trailing = json::from_text<api::PictureSet>("{\"picture\":\"p\"}\n\nx");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(split(trailing.error()).line, 3);
}

namespace {

// One game around the given builds object.
std::string game_with(const std::string& builds) {
  // The fixed members are compact and in field order. With a `builds` object of the same form, the
  // text therefore equals what the writer gives back.
  return R"({"id":"g","title":"T","description":"D","sort":1,"cover":"c","banner":"b","icon":"i","builds":)" +
         builds + "}";
}
// Serves for input and expected text alike: rows that drop what they read compare with
// `catalog_with("{}")`, a catalog of one game without builds.
std::string catalog_with(const std::string& builds) {
  return R"({"games":[)" + game_with(builds) + "]}";
}
// A complete build in the writer's own form, so it can stand in expected texts as well.
const std::string good = R"({"version":"1.0","size":5,"manifest_url":"/m/1"})";
// Well-formed JSON without `manifest_url`. It fails only where it is taken as a build; under a
// name that is no platform it is dropped like other values.
const std::string bad = R"({"version":"1.0","size":5})";

}  // namespace

// Two orders are at work in `builds`. Writing puts linux before windows and windows before macos,
// whatever the input order. Errors are chosen by byte order of the names, where macos comes before
// windows. So a null for windows and an empty array for macos report the macos error, although
// windows stands first both in the text and in the output.
TEST(ApiCatalog, ReadAndWriteBack) {
  // A name with its value and no braces, so rows can join it with other members.
  const std::string linux_build = R"("linux-x86_64":)" + good;
  // Names inside `builds` count toward the nesting limit, unlike unknown keys of a record. Four
  // containers are already open there: catalog, games, game and builds. With 123 arrays the depth
  // is 127 and passes; with 124 it is 128 and fails. Repeated names also differ: a record refuses
  // a duplicate field, while in `builds` and in a build the last value replaces the earlier one,
  // so a null followed by a good build is accepted.
  const ReadCase cases[] = {
      {outcome<api::Catalog>, R"({"games":[]})", R"({"games":[]})"},
      {outcome<api::Catalog>, R"({"games":[]} )" "\n", R"({"games":[]})"},
      {outcome<api::Catalog>, R"({"games":[]} [])", "error: trailing characters"},
      {outcome<api::Catalog>, R"({"other":[1,2]})", "error: missing field `games`"},
      {outcome<api::Catalog>, R"({"games":[],"games":5})", "error: duplicate field `games`"},
      {outcome<api::Catalog>, "[]", "error: invalid length 0, expected struct Catalog with 1 element"},
      {outcome<api::Catalog>, "[[]]", R"({"games":[]})"},
      {outcome<api::Catalog>, "[[],[]]", "error: trailing characters"},
      {outcome<api::Catalog>, "null", "error: invalid type: null, expected struct Catalog"},
      {outcome<api::Catalog>, R"({"games":{}})", "error: invalid type: map, expected a sequence"},
      {outcome<api::Catalog>, R"({"games":["g"]})", R"(error: invalid type: string "g", expected struct Game)"},
      // Builds: empty, other platforms only, names compared exactly.
      {outcome<api::Catalog>, catalog_with("{}"), catalog_with("{}")},
      {outcome<api::Catalog>, catalog_with(R"({"macos-universal":)" + good + R"(,"windows-x86_64":)" + good + "}"),
       catalog_with(R"({"windows-x86_64":)" + good + R"(,"macos-universal":)" + good + "}")},
      {outcome<api::Catalog>, catalog_with(R"({"windows-x86_64":)" + good + "," + linux_build + "}"),
       catalog_with("{" + linux_build + R"(,"windows-x86_64":)" + good + "}")},
      {outcome<api::Catalog>, catalog_with(R"({"Linux-x86_64":)" + good + "}"), catalog_with("{}")},
      {outcome<api::Catalog>, catalog_with("null"), "error: invalid type: null, expected a map"},
      {outcome<api::Catalog>, catalog_with("[]"), "error: invalid type: sequence, expected a map"},
      {outcome<api::Catalog>, catalog_with(R"("x")"), R"(error: invalid type: string "x", expected a map)"},
      {outcome<api::Catalog>, catalog_with(R"({"linux-x86_64":null})"),
       "error: invalid type: null, expected struct Build"},
      {outcome<api::Catalog>, catalog_with(R"({"linux-x86_64":"1.0"})"),
       R"(error: invalid type: string "1.0", expected struct Build)"},
      {outcome<api::Catalog>, catalog_with(R"({"linux-x86_64":)" + bad + "}"),
       "error: missing field `manifest_url`"},
      // Anything well-formed under a name that is no platform is dropped.
      {outcome<api::Catalog>,
       catalog_with(R"({"solaris":null,"LINUX-X86_64":[1,{"a":[{}]}],"a":"x","linux-x86_64 ":)" + bad + "}"),
       catalog_with("{}")},
      {outcome<api::Catalog>, catalog_with(R"({"other":)" + nested(123) + "}"), catalog_with("{}")},
      {outcome<api::Catalog>, catalog_with(R"({"other":)" + nested(124) + "}"),
       "error: recursion limit exceeded"},
      {outcome<api::Catalog>, catalog_with(R"({"other":[1,]})"), "error: trailing comma"},
      // A build as an array.
      {outcome<api::Catalog>, catalog_with(R"({"linux-x86_64":["1.0",5,"/m/1"]})"),
       catalog_with("{" + linux_build + "}")},
      {outcome<api::Catalog>, catalog_with(R"({"linux-x86_64":["1.0",5,"/m/1",null]})"),
       "error: invalid length 4, expected fewer elements in array"},
      {outcome<api::Catalog>, catalog_with(R"({"linux-x86_64":["1.0",5]})"),
       "error: invalid length 2, expected struct Build with 3 elements"},
      // Repeated keys inside builds and inside a build: the last wins.
      {outcome<api::Catalog>,
       catalog_with(R"({"linux-x86_64":{"version":"0.9","version":"1.0","size":5,"manifest_url":"/m/1","x":1}})"),
       catalog_with("{" + linux_build + "}")},
      {outcome<api::Catalog>, catalog_with(R"({"linux-x86_64":null,"linux-x86_64":)" + good + "}"),
       catalog_with("{" + linux_build + "}")},
      {outcome<api::Catalog>, catalog_with("{" + linux_build + R"(,"linux-x86_64":7})"),
       "error: invalid type: integer `7`, expected struct Build"},
      // The first bad platform in byte order of the names is the one reported.
      {outcome<api::Catalog>, catalog_with("{" + linux_build + R"(,"windows-x86_64":)" + bad + "}"),
       "error: missing field `manifest_url`"},
      {outcome<api::Catalog>,
       catalog_with(R"({"windows-x86_64":null,"macos-universal":[],"linux-x86_64":)" + good + "}"),
       "error: invalid length 0, expected struct Build with 3 elements"},
      // Field values.
      {outcome<api::Catalog>, catalog_with(R"({"linux-x86_64":{"version":"1","size":-1,"manifest_url":"/m"}})"),
       "error: invalid value: integer `-1`, expected u64"},
      {outcome<api::Catalog>, catalog_with(R"({"linux-x86_64":{"version":"1","size":5.0,"manifest_url":"/m"}})"),
       "error: invalid type: floating point `5.0`, expected u64"},
      {outcome<api::Catalog>, catalog_with(R"({"linux-x86_64":{"version":"1","size":"5","manifest_url":"/m"}})"),
       R"(error: invalid type: string "5", expected u64)"},
      {outcome<api::Catalog>, catalog_with(R"({"linux-x86_64":{"version":1,"size":5,"manifest_url":"/m"}})"),
       "error: invalid type: integer `1`, expected a string"},
      {outcome<api::Catalog>,
       catalog_with(R"({"linux-x86_64":{"version":"1","size":18446744073709551615,"manifest_url":"/m"}})"),
       catalog_with(R"({"linux-x86_64":{"version":"1","size":18446744073709551615,"manifest_url":"/m"}})")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input;

  // One past the largest u64 is read as floating point, however the reader spells it.
  const std::string over = outcome<api::Catalog>(
      catalog_with(R"({"linux-x86_64":{"version":"1","size":18446744073709551616,"manifest_url":"/m"}})"));
  // The number is 2 to the 64th, which no u64 holds, so it falls back to floating point and the
  // complaint is about its type. A size of -1 stays an integer and is refused for its value. The
  // digits between the two ends are left open because they depend on how a double is printed.
  EXPECT_TRUE(over.starts_with("error: invalid type: floating point `")) << over;
  EXPECT_TRUE(over.ends_with("`, expected u64")) << over;
}

TEST(ApiCatalog, GameForms) {
  // The eight fields of a game by position, without the brackets, so rows can shorten or extend
  // the list.
  const std::string fields = R"("g","T","D",-3,"c","b","i",{})";
  // What the full array form must become: the position decides the key, so the fourth element, -3,
  // comes out as `sort`.
  const std::string written =
      R"({"games":[{"id":"g","title":"T","description":"D","sort":-3,"cover":"c","banner":"b","icon":"i","builds":{}}]})";
  // Cutting at the last comma removes `{}` and leaves seven elements, which gives the length
  // error. A ninth element gives "trailing characters" here, whereas a build with an extra element
  // reports its length. In the last row, `insert(1, ...)` puts an unknown key just behind the
  // game's opening brace, and `"x":1` inside `builds` is dropped since `x` names no platform. The
  // two games share the id `g` and both are kept.
  const ReadCase cases[] = {
      {outcome<api::Catalog>, R"({"games":[[)" + fields + "]]}", written},
      {outcome<api::Catalog>, R"({"games":[[)" + fields.substr(0, fields.rfind(',')) + "]]}",
       "error: invalid length 7, expected struct Game with 8 elements"},
      {outcome<api::Catalog>, R"({"games":[[)" + fields + ",null]]}", "error: trailing characters"},
      {outcome<api::Catalog>,
       R"({"games":[{"id":"g","title":"T","title":"U","description":"D","sort":1,"cover":"c","banner":"b","icon":"i","builds":{}}]})",
       "error: duplicate field `title`"},
      {outcome<api::Catalog>, R"({"games":[{"builds":{},"id":"g","title":"T"}]})",
       "error: missing field `description`"},
      {outcome<api::Catalog>,
       R"({"games":[{"id":"g","title":"T","description":"D","sort":9223372036854775808,"cover":"c","banner":"b","icon":"i","builds":{}}]})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      // Unknown keys anywhere are dropped; games keep document order, duplicates too.
      {outcome<api::Catalog>,
       R"({"v":2,"games":[)" + game_with(R"({"x":1})").insert(1, R"("extra":[],)") + "," +
           R"(["g","U","D",0,"c","b","i",{}]]})",
       R"({"games":[{"id":"g","title":"T","description":"D","sort":1,"cover":"c","banner":"b","icon":"i","builds":{}},)"
       R"({"id":"g","title":"U","description":"D","sort":0,"cover":"c","banner":"b","icon":"i","builds":{}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input;
}

// The member `other` stands behind the bad build. An error raised while that build was being read
// would carry a smaller column, so the position tested here shows that builds are judged after
// their whole object has been read.
TEST(ApiCatalog, BadBuildIsReportedAfterTheBuildsObject) {
  const std::string builds = R"({"linux-x86_64":)" + bad + R"(,"other":[]})";
  const std::string text = catalog_with(builds);
  auto read = json::from_text<api::Catalog>(text);
  ASSERT_FALSE(read);
  auto at = split(read.error());
  EXPECT_EQ(at.text, "missing field `manifest_url`");
  EXPECT_EQ(at.line, 1);
  // The builds object ends at 0-based offset `end`: reading stopped just after it.
  const auto end = static_cast<int>(text.find(builds) + builds.size() - 1);
  // Columns count from 1, so offset `end` is column `end + 1`. One more is allowed for a reader
  // that has already taken the next character. The text is plain ASCII on a single line, so byte
  // offsets and columns agree.
  EXPECT_GE(at.column, end + 1);
  EXPECT_LE(at.column, end + 2);

  auto lines = json::from_text<api::Catalog>("{\"games\":[\n" + game_with("{\n\"linux-x86_64\":\nnull\n}") +
                                             "\n]}");
  ASSERT_FALSE(lines);
  EXPECT_EQ(split(lines.error()).text, "invalid type: null, expected struct Build");
  EXPECT_EQ(split(lines.error()).line, 5);
}

TEST(ApiCatalog, PrettyAndCompactForms) {
  api::Catalog catalog;
  catalog.games.push_back({"g\"1", "Jörg", "a\nb", -2, "c", "b", "i", {}});
  // Added before the linux build but written after it: the platform decides the order, not the
  // insertion.
  catalog.games[0].builds[quarvel::proto::manifest::Platform::MacosUniversal] = {"2", 7, "/m/2"};
  // The largest u64. Passing through a double would round it, so both written forms and the read
  // back below check that every digit survives.
  catalog.games[0].builds[quarvel::proto::manifest::Platform::LinuxX86_64] = {"1", 18446744073709551615u,
                                                                             "/m/1"};
  // Empty strings are still written as members, and an empty `builds` stays `{}` on one line in
  // the indented form too.
  catalog.games.push_back({"h", "", "", 0, "", "", "", {}});
  EXPECT_EQ(json::pretty(catalog),
            R"({
  "games": [
    {
      "id": "g\"1",
      "title": "Jörg",
      "description": "a\nb",
      "sort": -2,
      "cover": "c",
      "banner": "b",
      "icon": "i",
      "builds": {
        "linux-x86_64": {
          "version": "1",
          "size": 18446744073709551615,
          "manifest_url": "/m/1"
        },
        "macos-universal": {
          "version": "2",
          "size": 7,
          "manifest_url": "/m/2"
        }
      }
    },
    {
      "id": "h",
      "title": "",
      "description": "",
      "sort": 0,
      "cover": "",
      "banner": "",
      "icon": "",
      "builds": {}
    }
  ]
})");
  // An empty array also stays closed on its line, with no line break between the brackets.
  EXPECT_EQ(json::pretty(api::Catalog{}), "{\n  \"games\": []\n}");

  const std::string compact = api::catalog_reply(catalog);
  EXPECT_EQ(compact,
            R"({"games":[{"id":"g\"1","title":"Jörg","description":"a\nb","sort":-2,"cover":"c","banner":"b","icon":"i",)"
            R"("builds":{"linux-x86_64":{"version":"1","size":18446744073709551615,"manifest_url":"/m/1"},)"
            R"("macos-universal":{"version":"2","size":7,"manifest_url":"/m/2"}}},)"
            R"({"id":"h","title":"","description":"","sort":0,"cover":"","banner":"","icon":"","builds":{}}]})");
  // Reading the reply must give an equal catalog, which covers the escaped quote and line break,
  // the UTF-8 title and the negative `sort` in one go.
  auto again = json::from_text<api::Catalog>(compact);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, catalog);
  // No catalog at all is `null`, which is distinct from a catalog without games. Read as a
  // `Catalog`, `null` is a type error, so a reader of this reply has to allow for it separately.
  EXPECT_EQ(api::catalog_reply(std::nullopt), "null");
  EXPECT_EQ(api::catalog_reply(api::Catalog{}), R"({"games":[]})");
}
