/*
 * Checks that the desktop autostart entry is written, detected and removed, once in a temporary
 * configuration folder and once with no folder at all. Both tests change environment variables of
 * the whole process, so they must not overlap with code that reads them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "quarvel/framework/autostart.hpp"

namespace quarvel::framework {
namespace {

TEST(Autostart, EntryWrittenAndRemoved) {
  // The process id keeps test runs at the same time out of each other's folder.
  auto folder = std::filesystem::temp_directory_path() / ("quarvel-autostart-" + std::to_string(getpid()));
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  Autostart autostart("Quarvel", "/opt/My Apps/Quarvel.AppImage", {"--minimized"});
  EXPECT_EQ(autostart.entry_path(), folder / "autostart" / "Quarvel.desktop");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  std::ifstream in(autostart.entry_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  // The path contains a space and therefore has to be quoted; the plain argument is not.
  EXPECT_NE(text.find("\nExec=\"/opt/My Apps/Quarvel.AppImage\" --minimized\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart.enable());  // again, over the existing entry
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // nothing to remove is no error
  std::filesystem::remove_all(folder);
  unsetenv("XDG_CONFIG_HOME");
}

TEST(Autostart, WithoutAConfigurationFolderNothingIsWritten) {
  const char* home = std::getenv("HOME");
  // A copy, because the pointer from getenv may not survive the changes to the environment.
  std::string saved = home ? home : "";
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  Autostart autostart("Quarvel", "/opt/Quarvel.AppImage", {});
  auto enabled = autostart.enable();
  auto present = autostart.is_enabled();
  auto removed = autostart.disable();
  // HOME is put back before the first ASSERT, which would leave the function on failure.
  if (home) setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), "no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  EXPECT_FALSE(present);
  EXPECT_FALSE(removed);
  // An empty base folder would have led to this path relative to the working directory.
  EXPECT_FALSE(std::filesystem::exists("autostart/Quarvel.desktop"));
}

}  // namespace
}  // namespace quarvel::framework
