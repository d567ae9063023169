#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "quarvel/framework/autostart.hpp"

namespace quarvel::framework {
namespace {

TEST(Autostart, EntryWrittenAndRemoved) {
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
  EXPECT_NE(text.find("\nExec=\"/opt/My Apps/Quarvel.AppImage\" --minimized\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart.enable());  // again, over the existing entry
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // nothing to remove is no error
  std::filesystem::remove_all(folder);
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quarvel::framework
