/*
 * Pins how settings are read from JSON text or from a parsed value, and how they are written.
 * Reading gives absent fields their defaults and passes over unknown keys, but a wrong type or an
 * extra array element is an error. Writing puts out all four fields from the struct alone, so a
 * key that was unknown on reading is gone after a round trip.
 */
#include "quarvel/core/settings.hpp"

#include <gtest/gtest.h>

#include "quarvel/core/files.hpp"
#include "storage_test_support.hpp"

namespace quarvel::core::testing {
namespace json = proto::json;

namespace {

Settings with_library(std::string library) {
  Settings s;
  s.library = std::filesystem::path(std::move(library));
  return s;
}

TEST(Settings, ReadFromText) {
  Settings no_update;
  no_update.auto_update = false;
  // In field order library, auto_update, close_to_tray, autostart, which is also the order of the
  // array form; the last value turns autostart on.
  Settings all_off{std::nullopt, false, false, true};
  // The column in an error is that of the last character read. In {"auto_update": null} the null
  // takes columns 17 to 20, so 20 is reported; a repeated key is reported at its closing quote,
  // column 31.
  const std::pair<std::string, json::Result<Settings>> cases[] = {
      {"{}", Settings{}},
      {"[]", Settings{}},
      {"{\"library\": null}", Settings{}},
      {"{\"library\": \"/g\\u00e9\", \"other\": {\"x\": [1]}}", with_library("/g\u00e9")},
      {"[null, false]", no_update},
      {"[null, false, false, true]", all_off},
      {"{\"autostart\": true, \"close_to_tray\": false, \"auto_update\": false}", all_off},
      {"{\"auto_update\": null}",
       std::unexpected(json::Error{"invalid type: null, expected a boolean at line 1 column 20"})},
      {"{\"auto_update\": \"false\"}",
       std::unexpected(
           json::Error{"invalid type: string \"false\", expected a boolean at line 1 column 23"})},
      {"{\"auto_update\": 0}",
       std::unexpected(
           json::Error{"invalid type: integer `0`, expected a boolean at line 1 column 17"})},
      {"{\"autostart\": true, \"autostart\": true}",
       std::unexpected(json::Error{"duplicate field `autostart` at line 1 column 31"})},
      {"[null, true, true, false, 1]",
       std::unexpected(json::Error{"trailing characters at line 1 column 27"})},
      {"5", std::unexpected(json::Error{
                "invalid type: integer `5`, expected struct Settings at line 1 column 1"})},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(json::from_text<Settings>(text), expected) << text;
}

TEST(Settings, ReadFromAParsedValue) {
  auto read = [](const char* text) { return json::from_value<Settings>(json::Value::parse(text)); };
  // Parsing keeps the last of two equal keys, so null wins and the duplicate that is an error in
  // text goes unseen here.
  EXPECT_EQ(read("{\"library\": \"/g\", \"library\": null}"), Settings{});
  // The whole array is at hand, so its length is reported, and a parsed value has no line or
  // column to name.
  EXPECT_EQ(read("[null, true, true, false, 1]"),
            std::unexpected(json::Error{"invalid length 5, expected fewer elements in array"}));
  EXPECT_EQ(read("{\"autostart\": 1}"),
            std::unexpected(json::Error{"invalid type: integer `1`, expected a boolean"}));
}

TEST(Settings, Written) {
  EXPECT_EQ(json::compact(Settings{}),
            "{\"library\":null,\"auto_update\":true,\"close_to_tray\":true,\"autostart\":false}");
  EXPECT_EQ(json::compact(with_library("/g \"x\"")),
            "{\"library\":\"/g \\\"x\\\"\",\"auto_update\":true,\"close_to_tray\":true,"
            "\"autostart\":false}");
  // The byte 0xff cannot occur in UTF-8, so the path has no JSON form and writing fails instead of
  // changing it.
  auto bad = json::try_compact(with_library("/g\xff"));
  EXPECT_EQ(bad, std::unexpected(json::Error{"path contains invalid UTF-8 characters"}));
}

TEST(Settings, AnUnknownKeyIsNotWrittenBack) {
  TempFolder tmp;
  auto file = tmp / "settings.json";
  put(file, "{\"theme\": \"dark\", \"autostart\": true}");
  auto read = files::read_json<Settings>(file);
  ASSERT_TRUE(read && *read);
  ASSERT_TRUE(files::write_json(file, **read));
  // The theme is gone, and the three fields the file lacked are written with their defaults.
  EXPECT_EQ(slurp(file),
            "{\n  \"library\": null,\n  \"auto_update\": true,\n  \"close_to_tray\": true,\n"
            "  \"autostart\": true\n}\n");
}

}  // namespace

}  // namespace quarvel::core::testing
