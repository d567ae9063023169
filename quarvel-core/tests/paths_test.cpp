/*
 * Checks the file names built under the data and library folders, the default library location
 * taken from the environment, the installs map as JSON, and the text form of paths that may hold
 * broken UTF-8. The naming tests only compare paths and touch no disk. The environment tests
 * change variables of the whole process, so their fixture puts the old values back. The JSON tests
 * write real files in a temporary folder and read them through the same helpers.
 */
#include "quarvel/core/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "quarvel/core/files.hpp"
#include "quarvel/core/library.hpp"
#include "quarvel/proto/manifest.hpp"
#include "storage_test_support.hpp"

namespace quarvel::core::testing {
namespace manifest = proto::manifest;

namespace {

TEST(Paths, NamesInTheDataFolder) {
  Paths p{"/d/"};
  EXPECT_EQ(p.file("settings.json"), "/d/settings.json");
  EXPECT_EQ(p.cache("catalog.json"), "/d/cache/catalog.json");
  std::string digest(64, 'a');
  EXPECT_EQ(p.picture(digest), "/d/cache/pictures/" + digest + ".png");
  // Reserved device names of Windows get an underscore, whatever their case. "auxiliary" only
  // begins with one and stays as it is.
  const std::pair<std::string, std::string> sessions[] = {
      {"arena", "/d/sessions/arena.json"},         {"aux", "/d/sessions/aux_.json"},
      {"com1", "/d/sessions/com1_.json"},          {"COM1", "/d/sessions/COM1_.json"},
      {"auxiliary", "/d/sessions/auxiliary.json"}, {"con", "/d/sessions/con_.json"},
  };
  for (const auto& [game, file] : sessions) EXPECT_EQ(p.session_file(game), file);
}

// Ids from outside pass manifest::is_game_id before they become names; no id that passes
// can reach outside the library folder or sessions/.
TEST(Paths, AnAcceptedGameIdStaysInsideItsFolder) {
  const std::filesystem::path library = "/lib";
  const Paths data{"/d"};
  // An id with ".." would change under lexically_normal and fail the first check. A path such as
  // "/lib/" passes the first two, since its parent is "/lib", so the empty file name needs its own
  // check.
  auto stays_inside = [&](const std::string& id) {
    for (auto [path, folder] : {std::pair{GameDir::make(library, id).dir, library},
                                std::pair{data.session_file(id), data.root / "sessions"}}) {
      auto normal = path.lexically_normal();
      EXPECT_EQ(normal, path) << id;
      EXPECT_EQ(normal.parent_path(), folder) << id;
      EXPECT_FALSE(normal.filename().empty()) << id;
    }
  };
  // The explicit length 3 keeps the NUL inside the string. The 33 letters are one over the longest
  // accepted id, which is tried below with 32.
  const std::string hostile[] = {"",
                                 ".",
                                 "..",
                                 "a/b",
                                 "/etc",
                                 "a\\b",
                                 std::string("a\0b", 3),
                                 "Ab",
                                 "a.b",
                                 "a b",
                                 "é",
                                 std::string(33, 'a')};
  for (const auto& id : hostile) EXPECT_FALSE(manifest::is_game_id(id)) << id;
  for (const std::string& id :
       std::vector<std::string>{"a1", "my-game", "--", "con", std::string(32, 'z')}) {
    EXPECT_TRUE(manifest::is_game_id(id)) << id;
    stays_inside(id);
  }
  // The fixed seed gives the same ids on every run, so a failure can be repeated.
  std::mt19937 random(7);
  const std::string alphabet = "ab-./\\\0Z_";
  for (int i = 0; i < 20000; ++i) {
    std::string id(1 + random() % 6, 'a');
    for (char& c : id) c = alphabet[random() % alphabet.size()];
    if (manifest::is_game_id(id)) stays_inside(id);
  }
}

class Environment : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const char* value) {
    // Only the first change of a name saves the old value. A test that sets XDG_DATA_HOME four
    // times would otherwise restore its own third value.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // nullopt records that the variable was not set, which TearDown must tell apart from an
      // empty value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Environment, DefaultLibraryFollowsXdg) {
  set("HOME", "/home/u");
  set("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(paths::default_library(), "/home/u/.local/share/quarvel/library");
  set("XDG_DATA_HOME", "");
  // An empty or relative XDG_DATA_HOME counts as unset, so the folder under HOME is used in all
  // three cases.
  EXPECT_EQ(paths::default_library(), "/home/u/.local/share/quarvel/library");
  set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(paths::default_library(), "/home/u/.local/share/quarvel/library");
  set("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(paths::default_library(), "/x/data/quarvel/library");
  EXPECT_EQ(paths::user_data_folder(), "/x/data");
}

TEST(Installs, ReadingRules) {
  TempFolder tmp;
  auto file = tmp / "installs.json";
  struct Case {
    std::string content;
    std::optional<Installs> result;  // none: a bad file
  };
  // A repeated key is accepted and the last value wins: "b" ends as "/3". One value of the wrong
  // type spoils the whole file.
  const Case cases[] = {
      {"{}", Installs{}},
      {"{\"arena\": \"/home/u/Games\"}", Installs{{"arena", "/home/u/Games"}}},
      {"{\"b\": \"/1\", \"a\": \"/2\", \"b\": \"/3\"}", Installs{{"a", "/2"}, {"b", "/3"}}},
      {"{\"arena\": 5}", std::nullopt},
      {"{\"arena\": null}", std::nullopt},
      {"[]", std::nullopt},
      {"{\"arena\": \"/g\"", std::nullopt},
  };
  for (const auto& c : cases) {
    put(file, c.content);
    auto read = files::read_json<Installs>(file);
    if (c.result) {
      ASSERT_TRUE(read && *read) << c.content;
      EXPECT_EQ(**read, *c.result) << c.content;
    } else {
      ASSERT_FALSE(read) << c.content;
      EXPECT_TRUE(read.error().is<CoreError::BadFile>()) << c.content;
    }
  }
  put(file, "{\"arena\": 5}");
  // The column is that of the offending value: the 5 is the eleventh character of the line.
  EXPECT_EQ(files::read_json<Installs>(file).error().text(),
            file.string() + ": invalid type: integer `5`, expected a string at line 1 column 11");
  // A missing file is no error: the result succeeds and holds an empty optional.
  auto missing = files::read_json<Installs>(tmp / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(Installs, WrittenInByteOrderOfTheId) {
  TempFolder tmp;
  auto file = tmp / "installs.json";
  Installs installs{{"zeta", "/z"}, {"alpha", "/a\u00e9"}, {"Beta", "/b"}};
  ASSERT_TRUE(files::write_json(file, installs));
  // Capitals sort before small letters by byte, so "Beta" comes first. The accented letter is
  // written as itself, not as an escape.
  EXPECT_EQ(slurp(file),
            "{\n  \"Beta\": \"/b\",\n  \"alpha\": \"/a\u00e9\",\n  \"zeta\": \"/z\"\n}\n");
  auto back = files::read_json<Installs>(file);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, installs);

  // 0xC3 opens a two-byte sequence that never ends, so the path has no JSON text and the write
  // must fail.
  installs["bad"] = std::string("/g\xc3");
  auto written = files::write_json(file, installs);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "path contains invalid UTF-8 characters");
}

TEST(Paths, TextOfAPath) {
  // The literal with 0xFF is split because "b" is a hex digit and would be read as part of the
  // escape.
  const std::pair<std::string, std::string> cases[] = {
      {"/plain", "/plain"},
      {"/\u00e9\u4e2d\U0001F600", "/\u00e9\u4e2d\U0001F600"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"a\xe2\x82", "a\uFFFD"},                  // a truncated sequence is one replacement
      {"a\xe0\x80\x80", "a\uFFFD\uFFFD\uFFFD"},  // an overlong form is no sequence at all
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},    // nor is a surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x9f\x98", "\uFFFD"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(paths::to_text(std::filesystem::path(bytes)), text);
    // Bytes are valid UTF-8 exactly when the conversion had nothing to replace.
    EXPECT_EQ(paths::is_utf8(bytes), bytes == text);
  }
}

}  // namespace

}  // namespace quarvel::core::testing
