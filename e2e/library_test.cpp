// One computer's life with the launcher: it joins, sees the library, installs, plays,
// stops, updates, pauses and resumes, verifies, uninstalls and changes its settings.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "fixture.hpp"

namespace quarvel::e2e {
namespace {

class Library : public World {};

// A missing or unfinished file reads as an empty object.
Json read_json(const fs::path& path) {
  auto json = Json::parse(read_file(path), nullptr, false);
  return json.is_object() ? json : Json::object();
}

TEST_F(Library, JoinSeeCoversInstallPlayStop) {
  auto& first = computer("first");
  first.start();
  auto& page = first.page();
  page.wait_for_text("Welcome to Quarvel");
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
  wait_for_covers(first, 2);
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

TEST_F(Library, UpdateWhileTheGameRunsIsAppliedAtItsExit) {
  auto& first = computer("first");
  first.start();
  join(first, "grace");
  open_game(first, "Starfall");
  main_button(first, "Install").click();
  main_button(first, "Play", 60s).click();
  main_button(first, "Running");
  ASSERT_TRUE(eventually([&] { return played("starfall").has_value(); }));

  // A newer build: the focus refresh brings the catalogue, the update downloads while the
  // game runs and waits, staged, for the game to end.
  release("starfall", "1.1.0", 0, "## Starfall 1.1.0\n\n- Brighter stars");
  const auto before = requests("GET", "/v1/catalog");
  first.refocus();
  ASSERT_TRUE(eventually([&] { return requests("GET", "/v1/catalog") > before; })) << "no refresh on focus";
  const auto staging = first.library() / "starfall" / "staging.json";
  ASSERT_TRUE(eventually([&] { return read_json(staging).value("complete", false); }, 60s))
      << read_file(staging);
  EXPECT_EQ(read_json(staging).value("version", ""), "1.1.0");
  EXPECT_EQ(read_json(first.library() / "starfall" / "state.json").value("version", ""), "1.0.0");
  first.page().wait_for_text("What's new in 1.1.0");
  first.shot("update-ready-while-running");

  // The game ends by itself: the staged version is applied.
  end_game("starfall");
  main_button(first, "Play", 30s);
  first.page().wait_for_text("up to date");
  EXPECT_EQ(read_json(first.library() / "starfall" / "state.json").value("version", ""), "1.1.0");
  EXPECT_FALSE(fs::exists(staging));
  first.shot("update-applied-at-exit");

  main_button(first, "Play").click();
  ASSERT_TRUE(eventually([&] {
    const auto again = played("starfall");
    return again && again->version == "1.1.0";
  }));
  first.page().find("button.gear").click();
  first.page().button("Stop").click();
  main_button(first, "Play");
}

// Records every width the page gives the progress bar, so that the test can tell whether
// it ever went past 100 % or backwards.
constexpr const char* kWatchProgress = R"(
  window.__widths = [];
  const seen = () => {
    const bar = document.querySelector('.progress i');
    if (bar) window.__widths.push(parseFloat(bar.style.width));
  };
  new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, attributes: true,
                                                     attributeFilter: ['style']});
)";

TEST_F(Library, PauseResumeVerifyRepairUninstall) {
  auto& first = computer("first");
  first.start();
  join(first, "hopper");
  open_game(first, "Tide Pool");
  first.page().execute(kWatchProgress);
  slow_contents();
  main_button(first, "Install").click();
  first.page().wait_until("some progress", [&] {
    return first.page().execute("return window.__widths.some((w) => w > 0);").get<bool>();
  });
  first.shot("downloading");
  main_button(first, "Pause").click();
  main_button(first, "Resume");
  first.page().wait_for_text("Paused ·");
  first.shot("paused");
  const auto held = requests("GET", "/v1/blobs/");
  service().clear_faults();
  const auto resumed_at = first.page().execute("return window.__widths.length;").get<std::size_t>();
  main_button(first, "Resume").click();
  main_button(first, "Play", 60s);
  EXPECT_GT(requests("GET", "/v1/blobs/"), held);
  const auto resumed = service().requests("GET", "/v1/blobs/");
  EXPECT_TRUE(std::any_of(resumed.begin(), resumed.end(), [](const auto& r) { return r.range.has_value(); }))
      << "the resumed download did not ask for the rest only";
  // Within each download the bar only grows and stays within 100 %. The resumed download
  // counts afresh: from 0 over the bytes still missing, its part file included.
  const auto widths = first.page().execute("return window.__widths;");
  double last = 0;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const double w = widths[i].get<double>();
    if (i == resumed_at) last = 0;
    EXPECT_LE(w, 100.0) << widths.dump();
    EXPECT_GE(w, last) << "progress went backwards at " << i << ": " << widths.dump();
    last = w;
  }

  // A damaged file is found by the verify and fetched again.
  const auto levels = first.library() / "tidepool" / "versions" / "1.0.0" / "data" / "levels.bin";
  const auto original = read_file(levels);
  ASSERT_FALSE(original.empty());
  {
    std::fstream file(levels, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1000);
    file.write("damaged", 7);
  }
  first.page().find("button.gear").click();
  first.page().button("Verify files").click();
  first.page().wait_for_text("Repaired 1 file.", 60s);
  EXPECT_EQ(read_file(levels), original);
  first.shot("repaired");

  // Uninstall asks first, then deletes the game's folder.
  first.page().find("button.gear").click();
  first.page().button("Uninstall").click();
  first.shot("uninstall-confirm");
  first.page().button("Uninstall it").click();
  main_button(first, "Install", 30s);
  EXPECT_FALSE(fs::exists(first.library() / "tidepool"));
  first.shot("uninstalled");
}

TEST_F(Library, SettingsSwitches) {
  auto& first = computer("first");
  first.start();
  join(first, "lamarr");
  first.page().find("header button.me").click();
  first.page().button("Settings").click();
  first.page().wait_for_text("Download games' updates automatically");
  first.shot("settings");

  const auto settings = first.data() / "settings.json";
  const auto autostart_folder = root() / "first-home" / "config" / "autostart";
  struct Case {
    std::string label, key;
    bool from;
  };
  for (const Case& c : {Case{"Download games' updates automatically", "auto_update", true},
                        Case{"Close button keeps Quarvel in the tray", "close_to_tray", true},
                        Case{"Start with the computer", "autostart", false}}) {
    SCOPED_TRACE(c.key);
    const auto toggle = first.page().find("button[role='switch'][aria-label=\"" + c.label + "\"]");
    EXPECT_EQ(toggle.attribute("aria-checked"), c.from ? "true" : "false");
    toggle.click();
    first.page().wait_until("the switch to move", [&] {
      return toggle.attribute("aria-checked") == (c.from ? "false" : "true");
    });
    ASSERT_TRUE(eventually([&] {
      const auto kept = read_json(settings);
      return kept.is_object() && kept.value(c.key, c.from) == !c.from;
    })) << read_file(settings);
  }
  // Start at login writes its entry, with the argument that keeps the window hidden.
  bool entry = false;
  for (const auto& file : fs::directory_iterator(autostart_folder)) {
    entry = entry || read_file(file.path()).find("--minimized") != std::string::npos;
  }
  EXPECT_TRUE(entry);
  first.shot("settings-changed");
}

}  // namespace
}  // namespace quarvel::e2e
