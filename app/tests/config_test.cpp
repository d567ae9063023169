/*
 * Checks how launcher settings are read from environment variables and how opening the launcher
 * uses them. The two text helpers are tested alone; the other tests set variables through
 * ScopedEnv and read the results back. The environment belongs to the whole process, so an
 * override must be alive while the tested call runs.
 */
#include "quarvel/app/config.hpp"

#include <gtest/gtest.h>

#include "quarvel/app/context.hpp"
#include "temp_folder.hpp"

namespace quarvel::app::config {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// Empty pieces are dropped: "a,,b" gives two keys and separators alone give none. A tab or
// carriage return stays part of its key, so the last case splits once, at the comma.
TEST(Config, KeysSplitAtCommasSpacesAndNewlinesOnly) {
  const struct {
    std::string_view text;
    std::vector<std::string> keys;
  } cases[] = {
      {"a,,b", {"a", "b"}},
      {"a b\nc", {"a", "b", "c"}},
      {" , \n,", {}},
      {"", {}},
      {"a\tb,c\r", {"a\tb", "c\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_keys(c.text), c.keys) << c.text;
}

// Unicode spaces such as U+00A0 and U+3000 go too, but only from the ends; the accented letters at
// the ends must survive.
TEST(Config, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\u00A0key \u3000\n"), "key");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space("  \u2028 "), "");
  EXPECT_EQ(trim_white_space("\u00E9x\u00E9"), "\u00E9x\u00E9");
}

// Unset, empty and invalid UTF-8 differ. An empty service stays empty, while an empty data folder
// counts as none. A byte such as 0xFF, which UTF-8 cannot contain, gives the built-in service or
// no folder.
TEST(Config, EnvironmentRules) {
  {
    ScopedEnv unset("QUARVEL_SERVICE", nullptr);
    EXPECT_EQ(service(), builtin_service);
  }
  {
    ScopedEnv empty("QUARVEL_SERVICE", "");
    EXPECT_EQ(service(), "");
  }
  {
    ScopedEnv bad("QUARVEL_SERVICE", "http://\xff");
    EXPECT_EQ(service(), builtin_service);
  }
  {
    ScopedEnv empty("QUARVEL_DATA_DIR", "");
    EXPECT_EQ(data_dir(), std::nullopt);
  }
  {
    ScopedEnv bad("QUARVEL_DATA_DIR", "/tmp/\xfe");
    EXPECT_EQ(data_dir(), std::nullopt);
  }
  {
    ScopedEnv unset("QUARVEL_PUBLISH_KEYS", nullptr);
    EXPECT_EQ(publish_keys(), std::vector<std::string>{std::string(builtin::publishing_key)});
  }
  {
    ScopedEnv separators("QUARVEL_PUBLISH_KEYS", ", \n");
    EXPECT_TRUE(publish_keys().empty());
  }
  {
    ScopedEnv spaces("QUARVEL_UPDATER_KEY", "  \t ");
    EXPECT_EQ(updater_key(), "");
  }
  {
    ScopedEnv unset("QUARVEL_UPDATER_KEY", nullptr);
    EXPECT_EQ(updater_key(), builtin::updater_key);
    EXPECT_EQ(builtin::updater_key.size(), 152u);
    EXPECT_EQ(builtin::publishing_key.size(), 43u);
  }
}

TEST(Config, DataDirNamesTheDataAndLibraryFolders) {
  TempFolder home;
  ScopedEnv xdg("XDG_DATA_HOME", home.path().c_str());
  {
    // Without the override the library lies inside the data root, under XDG_DATA_HOME; with it the
    // two are siblings, D/data and D/library.
    ScopedEnv unset("QUARVEL_DATA_DIR", nullptr);
    auto config = launcher_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->data_folder.root, home.path() / "quarvel");
    EXPECT_EQ(config->library_folder, home.path() / "quarvel" / "library");
  }
  ScopedEnv dir("QUARVEL_DATA_DIR", "/somewhere/D");
  ScopedEnv keys("QUARVEL_PUBLISH_KEYS", "k1,,k2");
  ScopedEnv service_url("QUARVEL_SERVICE", "http://127.0.0.1:9");
  auto config = launcher_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->data_folder.root, std::filesystem::path("/somewhere/D/data"));
  EXPECT_EQ(config->library_folder, std::filesystem::path("/somewhere/D/library"));
  EXPECT_EQ(config->publish_keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(config->service_url, "http://127.0.0.1:9");
  EXPECT_EQ(config->catalog_interval, std::chrono::seconds(600));
}

TEST(Config, OpenReportsTheCoreErrorAsACommandError) {
  TempFolder dir;
  ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
  ScopedEnv data("QUARVEL_DATA_DIR", dir.path().c_str());
  {
    ScopedEnv empty("QUARVEL_SERVICE", "");
    auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "bad_url");
  }
  ScopedEnv service_url("QUARVEL_SERVICE", "http://127.0.0.1:9");
  std::filesystem::create_directories(dir.path() / "data");
  {
    // The block closes the stream, so the lone brace is on disk before open reads the file.
    std::ofstream broken(dir.path() / "data" / "settings.json");
    broken << "{";
  }
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "bad_file");
  // A failed open leaves nothing that blocks the next: the same environment now opens.
  std::filesystem::remove(dir.path() / "data" / "settings.json");
  auto fine = open();
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "device.key"));
}

}  // namespace
}  // namespace quarvel::app::config
