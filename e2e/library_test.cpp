// One computer's life with the launcher: it joins, sees the library, installs, plays,
// stops, updates, pauses and resumes, verifies, uninstalls and changes its settings.
#include <sys/stat.h>

#include <thread>

#include "fixture.hpp"

namespace quarvel::e2e {
namespace {

class Library : public World {};

Json read_json(const fs::path& path) { return Json::parse(read_file(path), nullptr, false); }

TEST_F(Library, JoinSeeCoversInstallPlayStop) {
  auto& first = computer("first");
  first.start();
  auto& page = first.page();
  first.shot("welcome");
  join(first, "ada_lovelace", true, true);

  // The computer holds its device key, privately, and the service knows it by that key.
  struct stat key{};
  ASSERT_EQ(::stat((first.data() / "device.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  const auto account = read_json(first.data() / "cache" / "profile.json");
  EXPECT_NE(account.dump().find("ada_lovelace"), std::string::npos) << account.dump();
  EXPECT_EQ(requests("POST", "/v1/profiles"), 1u);
  EXPECT_EQ(requests("PUT", "/v1/me/picture"), 1u);

  // The library shows both covers, loaded through the image scheme.
  page.wait_until("two loaded covers", [&] {
    return page.execute("return [...document.querySelectorAll('.cover img')]"
                        ".filter((i) => i.complete && i.naturalWidth > 0).length;") == 2;
  });
  first.shot("library");

  // Install: the button turns to Pause while it downloads, then to Play.
  open_game(first, "Starfall");
  first.shot("game-page");
  main_button(first, "Install").click();
  main_button(first, "Play", 60s);
  first.shot("installed");
  const auto state = read_json(first.library() / "starfall" / "state.json");
  EXPECT_EQ(state.value("version", ""), "1.0.0") << state.dump();
  EXPECT_GE(requests("GET", "/v1/blobs/"), 1u);

  // Play: the game is told who plays through its session file and inherits no descriptors.
  main_button(first, "Play").click();
  main_button(first, "Running");
  ASSERT_TRUE(eventually([&] { return played("starfall").has_value(); }));
  const auto played = this->played("starfall");
  EXPECT_EQ(played->username, "ada_lovelace");
  EXPECT_EQ(played->game, "starfall");
  EXPECT_EQ(played->version, "1.0.0");
  EXPECT_TRUE(played->descriptors.empty()) << ::testing::PrintToString(played->descriptors);
  first.shot("running");

  // Stop from the game's menu; the play time is booked and shown.
  std::this_thread::sleep_for(1500ms);
  page.find("button.gear").click();
  page.button("Stop").click();
  main_button(first, "Play");
  page.wait_for_text("Played 1 min");
  first.shot("stopped-with-play-time");
}

}  // namespace
}  // namespace quarvel::e2e
