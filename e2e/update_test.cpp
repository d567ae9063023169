// The launcher's own update: offered by the stand-in's feed, signed with minisign, shown in
// a banner, and installed over the application image on "Restart", which starts the new one.
#include <sys/stat.h>

#include "fixture.hpp"

namespace quarvel::e2e {
namespace {

class SelfUpdate : public World {};

TEST_F(SelfUpdate, OfferedReadyAndRestartedIntoTheNewImage) {
  const auto image = root() / "app" / "Quarvel.AppImage";
  write_file(image, "the running image\n");
  ::chmod(image.c_str(), 0755);
  // The new image only tells that it was started, and with what.
  const auto started = root() / "image-started";
  const std::string package = "#!/bin/sh\necho \"$@\" > '" + started.string() + "'\n";
  write_file(root() / "package", package);
  service().set_launcher_release(devservice::LauncherRelease{
      .version = "0.2.0",
      .notes = "## Quarvel 0.2.0\n\n- Faster start",
      .package = package,
      .signature = sign_update(root() / "package", "file:Quarvel.AppImage\tversion:0.2.0"),
  });

  auto& first = computer("first", {{"APPIMAGE", image.string()}});
  first.start();
  join(first, "knuth");
  first.page().wait_for_text("Quarvel 0.2.0 is ready.", 30s);
  EXPECT_EQ(requests("GET", "/v1/launcher/update/linux/x86_64/0.1.0"), 1u);
  EXPECT_EQ(requests("GET", "/v1/launcher/package"), 1u);
  first.shot("update-ready-banner");

  // The WebDriver session ends with the restart: what is left to see is on disk.
  const auto restart = first.page().button("Restart");
  try {
    restart.click();
  } catch (const WebDriverError&) {
    // The program may be gone before the driver answers the click.
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 30s)) << "the new image was not started";
  EXPECT_NE(read_file(started).find("--automation"), std::string::npos) << read_file(started);
  EXPECT_EQ(read_file(image), package);
  EXPECT_TRUE(fs::exists(first.data() / "show-on-start"));
}

}  // namespace
}  // namespace quarvel::e2e
