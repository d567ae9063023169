/*
 * Pins down how a manifest is read, checked, signed and compared, mostly by exact error text. Most
 * tests start from one valid JSON document, change it, dump it to text and hand it to the parser,
 * so a single string tells acceptance from each kind of refusal. Tables of named cases hold the
 * inputs, and where an input breaks several rules the expected message also fixes the order of the
 * checks. Later tests call path checks, signature checks and the diff of two builds directly.
 */
#include "quarvel/proto/manifest.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quarvel/proto/ed.hpp"
#include "quarvel/proto/hash.hpp"

namespace manifest = quarvel::proto::manifest;
namespace json = quarvel::proto::json;
using manifest::Manifest;
using manifest::Platform;
using Doc = json::Value;

namespace {

// Two digests of different contents, in the spelling the parser accepts. Files that share one
// count as having the same content, which the diff cases rely on.
const std::string digest_x = quarvel::proto::hash::sha256_hex("x");
const std::string digest_y = quarvel::proto::hash::sha256_hex("y");

// The exec key is written only when true, so most entries also test that a missing key reads as
// false.
Doc file(std::string path, const std::string& sha256, bool exec = false) {
  Doc f = {{"path", std::move(path)}, {"size", 1}, {"sha256", sha256}};
  if (exec) f["exec"] = true;
  return f;
}

// A manifest that passes every rule.
Doc good() {
  // Changes elsewhere pick entries by index: files[0] is the launch program and carries exec,
  // files[1] is plain data. Reordering them would alter what those cases test.
  return {{"format", 1},
          {"game", "my-game"},
          {"version", "1.0.0"},
          {"platform", "linux-x86_64"},
          {"launch", {{"exe", "bin/game"}, {"args", {"--fast"}}}},
          {"files", {file("bin/game", digest_x, true), file("data/a.pak", digest_y)}},
          {"published_at", 1700000000}};
}

// Folds both outcomes into one string, so a table needs only one expected value. A case that
// wrongly passes shows up as "accepted" in the failure output.
std::string error_text(const std::string& text) {
  auto parsed = Manifest::parse(text);
  if (parsed) return "accepted";
  return parsed.error().text();
}

// Builds a new document on each call, so one case's change cannot leak into the next. The dump is
// a single line, which lets the reading tests compute error columns from its length.
std::string with(const std::function<void(Doc&)>& change) {
  Doc d = good();
  change(d);
  return d.dump();
}

// The fixed tail of the version error. The test puts "bad version " and the quoted version in
// front of it.
const std::string version_text =
    ": use 1-32 letters, digits, dots, dashes, underscores or plus signs, starting and ending "
    "with a letter or digit, and not a name Windows reserves";

}  // namespace

// Many cases break more than one rule on purpose. The message they expect is the one from the
// check that must run first.
TEST(Manifest, Rejections) {
  struct Case {
    const char* name;
    std::function<void(Doc&)> change;
    std::string want;
  };
  // Replaces the whole file list, which also removes bin/game while launch still names it. These
  // cases therefore show too that file errors are reported before the missing launch program. The
  // list is captured by value because the returned function outlives the parameter.
  auto files = [](std::vector<Doc> list) {
    return [list](Doc& d) { d["files"] = list; };
  };
  // Letter case is compared by folding, not by ASCII rules: capital sigma and final sigma both
  // fold to the ordinary small sigma, so those two names clash. For a file that blocks a folder,
  // list order must not matter, and the shortest blocking path is named: with a/b/c, a/b and A
  // present, the answer is A. Only prefixes count, so x/y inside y/x/y/x is no clash, while x/y
  // before x/y/x is.
  const Case cases[] = {
      {"format before everything else",
       [](Doc& d) {
         // Three faults at once: the format, the id and the empty file list. Only the format may
         // be reported, since the other rules belong to a format the parser knows.
         d["format"] = 2;
         d["game"] = "X";
         d["files"] = Doc::array();
       },
       "manifest format 2 is not supported"},
      {"one-letter id", [](Doc& d) { d["game"] = "a"; }, "bad game id \"a\""},
      {"33-byte id", [](Doc& d) { d["game"] = std::string(33, 'a'); },
       "bad game id \"" + std::string(33, 'a') + "\""},
      {"capital in id", [](Doc& d) { d["game"] = "My-game"; }, "bad game id \"My-game\""},
      {"no files", files({}), "the build has no files"},
      {"tab in path", files({file("a\tb", digest_x)}),
       "bad file path \"a\\tb\": it has a character Windows cannot store"},
      {"path checked before digest", files({file("/bin", "nope")}),
       "bad file path \"/bin\": it is absolute or has an empty part"},
      {"upper-case digest",
       [](Doc& d) { d["files"][0]["sha256"] = std::string(64, 'A'); },
       "bad SHA-256 for \"bin/game\""},
      {"short digest", [](Doc& d) { d["files"][1]["sha256"] = std::string(63, 'a'); },
       "bad SHA-256 for \"data/a.pak\""},
      {"digest of an earlier file before the path of a later one",
       files({file("a", "bad"), file("b/", digest_x)}), "bad SHA-256 for \"a\""},
      {"case clash names the earlier path first",
       files({file("Data/a", digest_x), file("data/A", digest_y)}),
       "\"Data/a\" and \"data/A\" differ only in letter case, which Windows and macOS cannot "
       "store"},
      {"case clash beyond ASCII", files({file("\xc3\x84", digest_x), file("\xc3\xa4", digest_y)}),
       "\"\xc3\x84\" and \"\xc3\xa4\" differ only in letter case, which Windows and macOS "
       "cannot store"},
      {"case clash by final sigma",
       files({file("\xce\x91\xce\xa3", digest_x), file("\xce\xb1\xcf\x82", digest_y)}),
       "\"\xce\x91\xce\xa3\" and \"\xce\xb1\xcf\x82\" differ only in letter case, which Windows and macOS "
       "cannot store"},
      {"case clash before a later bad path",
       files({file("a", digest_x), file("A", digest_x), file("", digest_x)}),
       "\"a\" and \"A\" differ only in letter case, which Windows and macOS cannot store"},
      {"file before the folder it blocks", files({file("bin", digest_x), file("Bin/tool", digest_y)}),
       "\"bin\" is a file, but \"Bin/tool\" needs it to be a folder"},
      {"folder before the file that blocks it",
       files({file("Bin/tool", digest_y), file("bin", digest_x)}),
       "\"bin\" is a file, but \"Bin/tool\" needs it to be a folder"},
      {"deep folder", files({file("a/b/c", digest_y), file("a/b", digest_x)}),
       "\"a/b\" is a file, but \"a/b/c\" needs it to be a folder"},
      {"the file nearest the root",
       files({file("a/b/c", digest_y), file("a/b", digest_x), file("A", digest_x)}),
       "\"A\" is a file, but \"a/b/c\" needs it to be a folder"},
      {"a name again at another depth", files({file("x/y", digest_y), file("y/x/y/x", digest_x),
                                              file("x/y/x", digest_x)}),
       "\"x/y\" is a file, but \"x/y/x\" needs it to be a folder"},
      {"folder clash before the launch check",
       [](Doc& d) { d["files"].push_back(file("bin/game/x", digest_x)); },
       "\"bin/game\" is a file, but \"bin/game/x\" needs it to be a folder"},
      {"launch program compared with case",
       [](Doc& d) {
         // The two names differ only in their first letter. The clash check would treat them as
         // equal, but the launch program must match a listed path byte for byte.
         d["launch"]["exe"] = "Game.x86_64";
         // Marked executable, so the name mismatch is the only fault left to report.
         d["files"] = {file("game.x86_64", digest_x, true)};
       },
       "the launch program \"Game.x86_64\" is not one of the files"},
      {"linux launch program without exec",
       [](Doc& d) { d["files"][0].erase("exec"); },
       "the launch program \"bin/game\" is not marked executable"},
      {"macos launch program without exec",
       [](Doc& d) {
         d["platform"] = "macos-universal";
         // An explicit false must be refused just like the missing key in the Linux case above.
         d["files"][0]["exec"] = false;
       },
       "the launch program \"bin/game\" is not marked executable"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(with(c.change)), c.want) << c.name;
}

// One path of many folders: every check walks it once, so its cost grows with its length.
TEST(Manifest, ADeepPathIsValidatedInLinearTime) {
  // Gives one-letter folders, "a/" and "b/" in turn, then "end". Two segments make "a/b/end", and
  // n segments make 2n + 3 bytes.
  const auto deep_path = [](int segments) {
    std::string deep;
    for (int i = 0; i < segments; ++i) deep += i % 2 ? "b/" : "a/";
    return deep + "end";
  };
  // The thread's own processor time, best of two runs, so that a busy machine does not decide
  // the ratio.
  const auto thread_seconds = [] {
    // This clock counts only the calling thread, so the measurement holds only while parsing stays
    // on that thread.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  const auto seconds = [&](int segments) {
    const std::string deep = deep_path(segments);
    // Cuts the path at a folder name near the middle. For 4 segments, "a/b/a/b/end" has 11 bytes
    // and 11 / 2 - 2 = 3 leaves "a/b". The segment count must be even: an odd one would leave a
    // trailing slash, and the path would be refused for that instead.
    const std::string half = deep.substr(0, deep.size() / 2 - 2);
    // Among more files than a table scans one by one, so that every lookup hashes.
    const auto many = [](Doc& d) {
      for (int i = 0; i < 100; ++i)
        d["files"].push_back(file("more/" + std::to_string(i), digest_x));
    };
    // The accepted case, in which the walk along the deep path finds nothing and has to go to its
    // end.
    const std::string alone = with([&](Doc& d) {
      many(d);
      d["files"].push_back(file(deep, digest_x));
    });
    // The refused case: the file at half comes after the deep path that needs it as a folder, so
    // the clash must be found from the later entry.
    const std::string blocked = with([&](Doc& d) {
      many(d);
      d["files"].push_back(file(deep, digest_x));
      d["files"].push_back(file(half, digest_x));
    });
    // Larger than a real run could take, so the first measurement replaces it.
    double best = 1e9;
    for (int run = 0; run < 2; ++run) {
      // Both texts are built before the clock starts, so making and dumping the documents does not
      // count towards the ratio.
      const double start = thread_seconds();
      EXPECT_EQ(error_text(alone), "accepted");
      EXPECT_EQ(error_text(blocked),
                "\"" + half + "\" is a file, but \"" + deep + "\" needs it to be a folder");
      best = std::min(best, thread_seconds() - start);
    }
    return best;
  };
  // Four times the path takes about four times as long when the check is linear, sixteen
  // times when it copies every prefix.
  const double small = seconds(100'000);
  const double large = seconds(400'000);
  // The limit of 10 lies between the linear factor 4 and the quadratic 16, with room for noise on
  // both sides. If the small path takes 0.01 s, the large one must stay under 0.1 s, where
  // quadratic work would need about 0.16 s.
  EXPECT_LT(large, 10 * small) << small << " s, then " << large << " s";
}

TEST(Manifest, RefusedVersions) {
  // Covers a wrong first or last character, reserved names in any letter case and with an
  // extension, forbidden characters, and both length limits: 0 and 33 bytes. The last one, "v_",
  // shows that an underscore is allowed inside a version but not at its end.
  const std::string versions[] = {".1", "1.", "-1", "con", "Aux.1", "lpt3", "1 0", "1/0", "",
                                  std::string(33, '1'), "1.0\xc3\xa9", "v_"};
  for (const auto& version : versions)
    EXPECT_EQ(error_text(with([&](Doc& d) { d["version"] = version; })),
              "bad version " + json::quoted(version) + version_text)
        << version;
}

// The other side of the limits tested above: the shortest and longest values that must still pass,
// and inputs that look wrong but are allowed.
TEST(Manifest, Accepted) {
  struct Case {
    const char* name;
    std::function<void(Doc&)> change;
  };
  // An id may consist of dashes alone, though a version must start and end with a letter or digit.
  // The case with a platform object switches to macOS and still passes because bin/game keeps its
  // exec mark. In the last case "copy" has the digest of bin/game, so equal contents under
  // different paths are no duplicate.
  const Case cases[] = {
      {"as it is", [](Doc&) {}},
      {"two-character id", [](Doc& d) { d["game"] = "a1"; }},
      {"32-byte id", [](Doc& d) { d["game"] = std::string(32, 'z'); }},
      {"id of dashes", [](Doc& d) { d["game"] = "--"; }},
      {"version with plus and underscore", [](Doc& d) { d["version"] = "1.2+build_7"; }},
      {"version with letters", [](Doc& d) { d["version"] = "v1-rc.2"; }},
      {"one-character version", [](Doc& d) { d["version"] = "7"; }},
      {"32-byte version", [](Doc& d) { d["version"] = std::string(32, 'V'); }},
      {"COM0 is no device", [](Doc& d) { d["version"] = "COM0"; }},
      {"windows launch program without exec",
       [](Doc& d) {
         d["platform"] = "windows-x86_64";
         // Without the mark this same list is refused for Linux, so the case shows that the rule
         // depends on the platform.
         d["files"][0].erase("exec");
       }},
      {"platform as an object", [](Doc& d) { d["platform"] = {{"macos-universal", nullptr}}; }},
      {"launch without args", [](Doc& d) { d["launch"].erase("args"); }},
      {"unknown keys skipped", [](Doc& d) { d["extra"] = {{"deep", {1, 2, 3}}}; }},
      {"non-ASCII names", [](Doc& d) { d["files"].push_back(file("d\xc3\xa9j\xc3\xa0/\xe2\x98\x83", digest_x)); }},
      {"255-byte part", [](Doc& d) { d["files"].push_back(file(std::string(255, 'a'), digest_x)); }},
      {"same digest twice", [](Doc& d) { d["files"].push_back(file("copy", digest_x)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(with(c.change)), "accepted") << c.name;
}

TEST(Manifest, Reading) {
  auto parsed = Manifest::parse(good().dump());
  ASSERT_TRUE(parsed) << parsed.error().text();
  // The members stand in the same order as the keys. The second file expects exec to be false
  // although its JSON has no such key.
  const Manifest want{1,
                      "my-game",
                      "1.0.0",
                      Platform::LinuxX86_64,
                      {"bin/game", {"--fast"}},
                      {{"bin/game", 1, digest_x, true}, {"data/a.pak", 1, digest_y, false}},
                      1700000000};
  EXPECT_EQ(*parsed, want);

  // The array form, in key order, with the optional values left out at the end.
  Doc array = {1,
               "my-game",
               "1.0.0",
               "linux-x86_64",
               {"bin/game", {"--fast"}},
               {{"bin/game", 1, digest_x, true}, {"data/a.pak", 1, digest_y}},
               1700000000};
  auto from_array = Manifest::parse(array.dump());
  ASSERT_TRUE(from_array) << from_array.error().text();
  // Equality with the same value shows that both forms give one result, including exec read as
  // false from a file array of only three elements.
  EXPECT_EQ(*from_array, want);
}

// Failures while reading start with "not a manifest: " and end with a position, unlike the rule
// errors above, which have none. Columns count bytes from 1, and empty text gives column 0.
TEST(Manifest, ReadingFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The missing key is noticed at the closing brace, the last byte, so the expected column is the
  // length of the text.
  const std::string missing_files = with([](Doc& d) { d.erase("files"); });
  // The text before the platform value, {"platform": with its colon, takes 12 bytes, so a wrong
  // value there is reported at column 13 and an empty object at its closing brace, column 14. When
  // a second key follows, the 35 bytes up to the end of null give the column; a space after null
  // makes it 36. The format 4294967296 is one more than 32 bits can hold, and its last digit is at
  // column 20.
  const Case cases[] = {
      {"missing key", missing_files,
       "not a manifest: missing field `files` at line 1 column " +
           std::to_string(missing_files.size())},
      {"empty text", "", "not a manifest: EOF while parsing a value at line 1 column 0"},
      {"not a record", "5",
       "not a manifest: invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
      {"short array", "[1]",
       "not a manifest: invalid length 1, expected struct Manifest with 7 elements at line 1 "
       "column 3"},
      {"platform with a capital", R"({"platform":"Linux-x86_64"})",
       "not a manifest: unknown variant `Linux-x86_64`, expected one of `linux-x86_64`, "
       "`windows-x86_64`, `macos-universal` at line 1 column 26"},
      {"platform object with a number key", R"({"platform":{1:null}})",
       "not a manifest: invalid type: integer `1`, expected variant identifier at line 1 column "
       "14"},
      {"platform object with a value", R"({"platform":{"macos-universal":1}})",
       "not a manifest: invalid type: integer `1`, expected unit at line 1 column 32"},
      // Another kind of value stops just past its first byte; a second key at its comma.
      {"platform as a number", R"({"platform":5})", "not a manifest: expected value at line 1 column 13"},
      {"platform as null", R"({"platform":null})", "not a manifest: expected value at line 1 column 13"},
      {"platform as an array", R"({"platform":["linux-x86_64"]})",
       "not a manifest: expected value at line 1 column 13"},
      {"platform as an empty object", R"({"platform":{}})",
       "not a manifest: expected value at line 1 column 14"},
      {"platform object with a second key", R"({"platform":{"macos-universal":null,"x":null}})",
       "not a manifest: expected value at line 1 column 35"},
      {"platform object with a value after null", R"({"platform":{"macos-universal":null 1}})",
       "not a manifest: expected value at line 1 column 36"},
      {"platform object cut short", R"({"platform":{"macos-universal":null)",
       "not a manifest: EOF while parsing an object at line 1 column 35"},
      // The name is read as a text, with the reader's own errors.
      {"platform name with a bad escape", R"({"platform":{"\q":null}})",
       "not a manifest: invalid escape at line 1 column 16"},
      {"platform name cut short", R"({"platform":{"linux-x86_64)",
       "not a manifest: EOF while parsing a string at line 1 column 26"},
      {"platform object cut short before its name", R"({"platform":{ )",
       "not a manifest: EOF while parsing a value at line 1 column 14"},
      {"platform object with an array for a name", R"({"platform":{[]:null}})",
       "not a manifest: invalid type: sequence, expected variant identifier at line 1 column 13"},
      {"platform name without its colon", R"({"platform":{"linux-x86_64" null}})",
       "not a manifest: expected `:` at line 1 column 29"},
      {"null for a defaulted key", R"({"launch":{"exe":"a","args":null}})",
       "not a manifest: invalid type: null, expected a sequence at line 1 column 32"},
      {"format beyond 32 bits", R"({"format":4294967296})",
       "not a manifest: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {"trailing characters", good().dump() + " x",
       "not a manifest: trailing characters at line 1 column " +
           std::to_string(good().dump().size() + 2)},
  };
  // The texts go in as they are, since most hold only one key. That a bad platform is reported,
  // and not the absent keys, shows that values are checked as they are read, before the search for
  // missing keys.
  for (const auto& c : cases) EXPECT_EQ(error_text(c.text), c.want) << c.name;
}

TEST(Manifest, Platforms) {
  EXPECT_EQ(manifest::name(Platform::LinuxX86_64), "linux-x86_64");
  EXPECT_EQ(manifest::name(Platform::WindowsX86_64), "windows-x86_64");
  EXPECT_EQ(manifest::name(Platform::MacosUniversal), "macos-universal");
  EXPECT_EQ(manifest::parse_platform("windows-x86_64"), Platform::WindowsX86_64);
  // The match is exact: a trailing space is not trimmed, and the next line shows that letter case
  // counts.
  EXPECT_EQ(manifest::parse_platform("linux-x86_64 "), std::nullopt);
  EXPECT_EQ(manifest::parse_platform("Linux-x86_64"), std::nullopt);
  // The order of the enumerators is part of the contract, because these comparisons follow it.
  EXPECT_LT(Platform::LinuxX86_64, Platform::WindowsX86_64);
  EXPECT_LT(Platform::WindowsX86_64, Platform::MacosUniversal);
  EXPECT_EQ(json::compact(Platform::MacosUniversal), "\"macos-universal\"");
  EXPECT_EQ(json::from_value<Platform>(Doc{{"windows-x86_64", nullptr}}), Platform::WindowsX86_64);
  // A value already in memory has no text position, so the error is the bare message without line
  // and column.
  EXPECT_EQ(json::from_value<Platform>(Doc{{"windows-x86_64", nullptr}, {"x", nullptr}}),
            std::unexpected(json::Error{"expected value"}));
  EXPECT_EQ(json::from_text<Platform>(" { \"linux-x86_64\" : null } "), Platform::LinuxX86_64);
}

// An empty optional means the path is accepted. Otherwise the reason is the phrase that the parser
// puts after "bad file path" and the quoted path.
TEST(Manifest, CheckPath) {
  struct Case {
    std::string path;
    std::optional<std::string_view> reason;
  };
  const std::string_view empty_part = "it is absolute or has an empty part";
  const std::string_view dot_part = "it has a . or .. part";
  const std::string_view reserved = "it uses a name Windows reserves (CON, NUL, COM1, ...)";
  const std::string_view dot_or_space = "a name in it ends with a dot or a space, which Windows drops";
  const std::string_view character = "it has a character Windows cannot store";
  // The backslash test comes before the split into parts, so "/bin\game" is refused for the
  // backslash and not for being absolute. U+0085 is a control character and is refused, while
  // U+00A0 just beyond that range is allowed. The length limit counts bytes and applies to one
  // part: 255 pass, 256 do not.
  const Case cases[] = {
      {"bin/game", std::nullopt},
      {"", "it is empty"},
      {"/bin/game", empty_part},
      {"bin//game", empty_part},
      {"bin/", empty_part},
      {"/bin\\game", "it uses a backslash; use /"},
      {"./game", dot_part},
      {"a/../b", dot_part},
      {"..", dot_part},
      {"a/NUL.txt", reserved},
      {"a/con", reserved},
      {"com1 .log", reserved},
      {"CONOUT$", reserved},
      {"lpt9", reserved},
      {" con", std::nullopt},
      {"lpt10", std::nullopt},
      {"com0", std::nullopt},
      {"a/b.", dot_or_space},
      {"a /b", dot_or_space},
      {"a/b?", character},
      {"a\"b", character},
      {"x\x7f", character},
      {"x\xc2\x85", character},
      {"x\xc2\xa0", std::nullopt},
      {"\xe2\x98\x83/\xc3\xa9", std::nullopt},
      {std::string(256, 'a'), "a name in it is longer than 255 bytes"},
      {std::string(255, 'a'), std::nullopt},
      // Parts are tested from the left, each through every test before the next part.
      {"a?/..", character},
      {"../a?", dot_part},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest::check_path(c.path), c.reason) << c.path;
}

// The name is cut at its first dot and trailing spaces are dropped before comparing without letter
// case: "nul.tar.gz" becomes nul and "com1 .log" becomes com1. A leading space is kept, so " con"
// is an ordinary name. Only one digit from 1 to 9 makes a device, which leaves COM0 and LPT10
// free.
TEST(Manifest, ReservedOnWindows) {
  const std::pair<const char*, bool> cases[] = {
      {"CON", true},       {"con", true},      {"Aux.1", true},     {"nul.tar.gz", true},
      {"prn  ", true},     {"conin$", true},   {"CONOUT$.x", true}, {"COM1", true},
      {"lpt9.txt", true},  {"com1 .log", true}, {" con", false},    {"COM0", false},
      {"LPT10", false},    {"COM", false},     {"console", false},  {"", false},
      {"CO N", false},     {"nul_", false},
  };
  for (const auto& [name, reserved] : cases)
    EXPECT_EQ(manifest::is_reserved_on_windows(name), reserved) << name;
}

TEST(Manifest, TotalSize) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  Manifest m;
  // The sum must stop at the largest value. Plain 64-bit addition would wrap here and give max -
  // 1.
  m.files = {{"a", max, digest_x, false}, {"b", max, digest_y, false}};
  EXPECT_EQ(m.total_size(), max);
  m.files = {{"a", 42, digest_x, false}};
  EXPECT_EQ(m.total_size(), 42u);
  // Reaches the maximum exactly, without overflow, so the cap must not change a sum that still
  // fits.
  m.files = {{"a", max - 1, digest_x, false}, {"b", 1, digest_y, false}};
  EXPECT_EQ(m.total_size(), max);
}

// The message is a fixed prefix followed by the text byte for byte. The final newline is kept,
// because trimming it would change what is signed.
TEST(SignedManifest, SigningMessage) {
  EXPECT_EQ(manifest::signing_message(""), "quarvel/v1/manifest/");
  EXPECT_EQ(manifest::signing_message("{}\n"), "quarvel/v1/manifest/{}\n");
}

TEST(SignedManifest, VerifySignature) {
  std::array<std::uint8_t, 32> seed{};
  // Fixed seeds make the same two key pairs on each run, so a failure can be repeated.
  seed.fill(7);
  const auto publisher = quarvel::proto::ed::KeyPair::from_secret(seed);
  seed.fill(9);
  const auto stranger = quarvel::proto::ed::KeyPair::from_secret(seed);
  const std::string text = good().dump();
  // Signs the prefixed message and not the text itself; a case below shows that a signature over
  // the bare text is refused.
  const std::string signature = publisher.sign(manifest::signing_message(text));
  const std::string good_key = publisher.public_key();

  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string text;
    std::string signature;
    bool want;
  };
  // One matching key is enough, wherever it stands in the list, and a key that cannot be read is
  // skipped instead of ending the search. An added space leaves the JSON meaning unchanged but
  // must still fail, since the signature covers bytes. Unreadable signatures give false, not an
  // error.
  const Case cases[] = {
      {"the publisher's key", {good_key}, text, signature, true},
      {"a bad key before the publisher's", {"not a key!", good_key}, text, signature, true},
      {"a short key before the publisher's", {"AAAA", good_key}, text, signature, true},
      {"another key after the publisher's", {good_key, stranger.public_key()}, text, signature, true},
      {"only another key", {stranger.public_key()}, text, signature, false},
      {"text changed by one space", {good_key}, text + " ", signature, false},
      {"no keys", {}, text, signature, false},
      {"signature over the bare text", {good_key}, text, publisher.sign(text), false},
      {"unreadable signature", {good_key}, text, "!!", false},
      {"empty signature", {good_key}, text, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(manifest::verify_signature(c.keys, c.text, c.signature), c.want) << c.name;
}

TEST(SignedManifest, RoundTrip) {
  // The manifest travels as a string inside the JSON, not as a nested object, so its exact bytes
  // come back for the signature check. This one has quotes, a backslash, a newline, a tab and a
  // non-ASCII letter to put the escaping to work; the negative time shows that the field is
  // signed.
  const manifest::SignedManifest signed_manifest{"{\"game\": \"a\\\"b\"}\n\ttab \xc3\xa9", "c2ln",
                                                 "Fixes:\n- \"quotes\"", -5};
  const std::string text = json::pretty(signed_manifest);
  EXPECT_EQ(text,
            "{\n"
            "  \"manifest\": \"{\\\"game\\\": \\\"a\\\\\\\"b\\\"}\\n\\ttab \xc3\xa9\",\n"
            "  \"signature\": \"c2ln\",\n"
            "  \"notes\": \"Fixes:\\n- \\\"quotes\\\"\",\n"
            "  \"published_at\": -5\n"
            "}");
  EXPECT_EQ(json::from_text<manifest::SignedManifest>(text), signed_manifest);
  EXPECT_EQ(json::from_text<manifest::SignedManifest>(R"(["m","s","n",1])"),
            (manifest::SignedManifest{"m", "s", "n", 1}));
  // The array form needs all four elements. The text is 5 bytes long, and the error points at its
  // closing bracket.
  auto short_array = json::from_text<manifest::SignedManifest>(R"(["m"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "invalid length 1, expected struct SignedManifest with 4 elements at line 1 column 5");
}

TEST(Diff, Cases) {
  // Makes the first file the executable launch program, so each list in the table passes
  // validation whatever its paths are. The list is taken by value, which keeps that edit out of
  // the case itself.
  auto build = [](std::vector<Doc> files) {
    Doc d = good();
    files.front()["exec"] = true;
    d["launch"]["exe"] = files.front()["path"];
    d["files"] = files;
    auto m = Manifest::parse(d.dump());
    EXPECT_TRUE(m) << m.error().text();
    return *m;
  };
  const std::string digest_z = quarvel::proto::hash::sha256_hex("z");
  struct Case {
    const char* name;
    // No value stands for a first install and becomes a null pointer in the call to diff. That
    // differs from an old build with an empty list, which the parser would refuse.
    std::optional<std::vector<Doc>> old_files;
    std::vector<Doc> new_files;
    std::vector<std::pair<std::string, std::string>> reuse;  // new path, old path
    std::vector<std::string> fetch;
  };
  // Reuse is decided by digest, not by path. In the second case c takes its content from a, the
  // first of two old files with that digest, while the new a is fetched because its own content
  // changed. In the first case b and c share a digest and both are still fetched. In the third, n2
  // reuses "old" although only "old" is marked executable.
  const Case cases[] = {
      {"first install fetches everything in order",
       std::nullopt,
       {file("b", digest_x), file("a", digest_y), file("c", digest_x)},
       {},
       {"b", "a", "c"}},
      {"first old file with a digest wins; changed content is fetched",
       std::vector{file("a", digest_x), file("b", digest_x)},
       {file("c", digest_x), file("a", digest_y)},
       {{"c", "a"}},
       {"a"}},
      {"several new files reuse one old path; order kept",
       std::vector{file("old", digest_z), file("keep", digest_y)},
       {file("n1", digest_x), file("n2", digest_z), file("keep", digest_y), file("n3", digest_z)},
       {{"n2", "old"}, {"keep", "keep"}, {"n3", "old"}},
       {"n1"}},
  };
  for (const auto& c : cases) {
    const Manifest new_manifest = build(c.new_files);
    // Declared outside the branch because diff receives a pointer to it, which must still be valid
    // at the call.
    std::optional<Manifest> old_manifest;
    if (c.old_files) old_manifest = build(*c.old_files);
    const auto d = manifest::diff(old_manifest ? &*old_manifest : nullptr, new_manifest);
    std::vector<std::pair<std::string, std::string>> reuse;
    for (const auto& r : d.reuse) {
      reuse.emplace_back(r.entry->path, *r.from);
      // Entries must point into the new manifest's own file list, not at copies, so that manifest
      // has to outlive the use of the result.
      EXPECT_TRUE(r.entry >= new_manifest.files.data() &&
                  r.entry < new_manifest.files.data() + new_manifest.files.size())
          << c.name;
    }
    std::vector<std::string> fetch;
    for (const auto* f : d.fetch) fetch.push_back(f->path);
    EXPECT_EQ(reuse, c.reuse) << c.name;
    EXPECT_EQ(fetch, c.fetch) << c.name;
  }
}
