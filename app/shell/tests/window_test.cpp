// The window at start, on close and on focus, with and without a tray.
#include "desktop_support.hpp"
#include "shell_test_support.hpp"

namespace quarvel::app::testing {
namespace {

// Adds the X display to the shell fixture. The program and the X server act in their own time, so
// the helpers poll until a state is seen or a limit runs out.
class WindowTest : public ShellTest {
 protected:
  // Waits for the program's window to exist; answers it.
  std::optional<XWindow> window_of(Program& program, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (auto found = display.window_of(program.pid())) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }
  // Answers true at the first moment the state matches; it doesn't show that the state lasts.
  bool becomes(XWindow window, bool mapped, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (display.is_mapped(window) == mapped) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool gains_focus(XWindow window) {
    // A hundred looks 100 ms apart, so about ten seconds at most.
    for (int i = 0; i < 100; ++i) {
      if (display.has_focus(window)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void write_settings(std::string_view json) {
    std::filesystem::create_directories(data());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a program starts.
    std::ofstream(data() / "settings.json") << json << "\n";
  }
  std::size_t catalog_requests() { return service.requests("GET", "/v1/catalog").size(); }
  // The count once no request has come for a second.
  std::size_t settled_catalog_requests() {
    // Two equal counts a second apart end the wait: readings of 1, 2, 2 answer 2. After 20 rounds
    // without a pause the latest count is answered.
    auto last = catalog_requests();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto now = catalog_requests();
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  Display display;
};

TEST_F(WindowTest, MinimizedWithATrayStaysHiddenUntilASecondStart) {
  // Declared before the program, so the tray is there when the program starts and goes away only
  // after it.
  StandInTrayHost host;
  ASSERT_TRUE(host.owned());
  auto program = start("stay", {"--minimized"});
  ASSERT_TRUE(await_reports(1));
  // Gives a window shown by mistake time to appear; a look straight after the report could miss
  // it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A window never shown may not exist on the X server at all.
  const auto hidden = display.window_of(program->pid());
  EXPECT_TRUE(!hidden || !display.is_mapped(*hidden));
  screenshot("started-minimized-to-the-tray");

  auto second = start("stay");
  EXPECT_EQ(second->wait(std::chrono::seconds(30)), 0);
  // The window is looked for under the first program's pid: the second start has ended and only
  // made the first one show itself.
  auto window = window_of(*program);
  ASSERT_TRUE(window);
  EXPECT_TRUE(becomes(*window, true));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // painted
  screenshot("shown-by-a-second-start");
}

TEST_F(WindowTest, MinimizedWithATrayStaysHiddenUntilALeftClickOnTheIcon) {
  StandInTrayHost host;
  auto program = start("stay", {"--minimized"});
  ASSERT_TRUE(await_reports(1));
  ASSERT_TRUE(host.await_item());
  for (const char* method : {"SecondaryActivate", "ContextMenu", "Scroll"}) EXPECT_TRUE(host.click(method)) << method;
  // Answered after the clicks, on the same thread.
  EXPECT_EQ(host.text("Title"), "Quarvel");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto hidden = display.window_of(program->pid());
  EXPECT_TRUE(!hidden || !display.is_mapped(*hidden)) << "another button shows nothing";

  ASSERT_TRUE(host.click("Activate"));
  // Polled, because the window may not have existed before this click.
  auto window = window_of(*program);
  ASSERT_TRUE(window);
  EXPECT_TRUE(becomes(*window, true));
  EXPECT_TRUE(gains_focus(*window));
}

TEST_F(WindowTest, AWaitingMarkerShowsAMinimizedStart) {
  StandInTrayHost host;
  // The marker is an empty file; its presence alone counts, and it has to be there before the
  // start.
  std::filesystem::create_directories(data());
  { std::ofstream(data() / "show-on-start"); }
  auto program = start("stay", {"--minimized"});
  ASSERT_TRUE(await_reports(1));
  auto window = window_of(*program);
  ASSERT_TRUE(window);
  EXPECT_TRUE(becomes(*window, true));
  // The marker is used up, so it can't show a later minimized start as well.
  EXPECT_FALSE(std::filesystem::exists(data() / "show-on-start"));
}

TEST_F(WindowTest, CloseHidesToTheTrayWhileCloseToTrayIsOn) {
  StandInTrayHost host;
  // No settings file is written, so the program's defaults decide that closing hides the window.
  auto program = start("stay");
  ASSERT_TRUE(await_reports(1));
  auto window = window_of(*program);
  ASSERT_TRUE(window);
  ASSERT_TRUE(becomes(*window, true));
  display.request_close(*window);
  EXPECT_TRUE(becomes(*window, false));
  // An ended program has no mapped window either, so this check is what tells hiding from
  // quitting.
  EXPECT_TRUE(program->running());
  EXPECT_FALSE(display.has_focus(*window));
  // A left click on the icon brings it back.
  ASSERT_TRUE(host.await_item());
  ASSERT_TRUE(host.click("Activate"));
  EXPECT_TRUE(becomes(*window, true));
  EXPECT_TRUE(gains_focus(*window));
}

TEST_F(WindowTest, TheTrayMenuOpensTheWindowAndQuits) {
  StandInTrayHost host;
  auto program = start("stay");
  ASSERT_TRUE(await_reports(1));
  ASSERT_TRUE(host.await_item());
  auto window = window_of(*program);
  ASSERT_TRUE(window);
  ASSERT_TRUE(becomes(*window, true));
  display.request_close(*window);
  ASSERT_TRUE(becomes(*window, false));
  auto menu = host.menu();
  ASSERT_TRUE(menu);
  // Asserted, since the next lines index both entries.
  ASSERT_EQ(menu->size(), 2u);
  EXPECT_EQ((*menu)[0].text, "Open Quarvel");
  EXPECT_EQ((*menu)[1].text, "Quit");
  ASSERT_TRUE(host.choose("Open Quarvel"));
  EXPECT_TRUE(becomes(*window, true));
  // Quit ends the program although close_to_tray is on.
  ASSERT_TRUE(host.choose("Quit"));
  EXPECT_EQ(program->wait(std::chrono::seconds(20)), 0);
}

TEST_F(WindowTest, CloseEndsTheProgramOtherwise) {
  // Each case takes away one of the two things hiding needs: first the setting is off although a
  // tray exists, then the setting is on but no tray exists.
  const struct {
    bool tray;
    std::string_view settings;
  } cases[] = {
      {true, R"({"close_to_tray": false})"},
      {false, R"({"close_to_tray": true})"},
  };
  for (const auto& c : cases) {
    // Built only for the case with a tray and destroyed at the end of the round, so the second
    // case really runs without one.
    std::optional<StandInTrayHost> host;
    if (c.tray) host.emplace();
    write_settings(c.settings);
    // The report of the previous round would otherwise satisfy await_reports(1) before the new
    // program is ready.
    std::filesystem::remove(report_file());
    auto program = start("stay");
    ASSERT_TRUE(await_reports(1));
    auto window = window_of(*program);
    ASSERT_TRUE(window);
    ASSERT_TRUE(becomes(*window, true));
    display.request_close(*window);
    EXPECT_EQ(program->wait(std::chrono::seconds(20)), 0) << c.settings << " tray " << c.tray;
  }
}

TEST_F(WindowTest, AFailedOpenClosesEvenWithATray) {
  StandInTrayHost host;
  auto program = start("stay", {}, {{"QUARVEL_SERVICE", ""}});
  ASSERT_TRUE(await_reports(1));
  auto window = window_of(*program);
  ASSERT_TRUE(window);
  ASSERT_TRUE(becomes(*window, true));
  // With a tray and default settings a close would normally hide the window; here it has to end
  // the program.
  display.request_close(*window);
  EXPECT_EQ(program->wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(catalog_requests(), 0u);
}

TEST_F(WindowTest, EachGainOfFocusRefreshesTheCatalogue) {
  // The key has to be in place before the start, so that the program runs as a device the service
  // knows.
  enrol();
  auto program = start("stay");
  ASSERT_TRUE(await_reports(1));
  auto window = window_of(*program);
  ASSERT_TRUE(window);
  ASSERT_TRUE(becomes(*window, true));
  // The start-up refresh first.
  for (int i = 0; i < 100 && catalog_requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(catalog_requests(), 1u);
  // Two rounds show that a later gain of focus refreshes too, not just the first.
  for (int round = 0; round < 2; ++round) {
    // Waits out requests still under way, so that they aren't taken for an effect of the focus
    // change.
    const auto focused = settled_catalog_requests();
    display.unfocus();
    const auto before = settled_catalog_requests();
    EXPECT_EQ(before, focused) << "losing focus starts nothing";
    display.focus(*window);
    bool refreshed = false;
    for (int i = 0; i < 100 && !refreshed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Compared with "greater than", as one gain of focus may cause more than one request.
      refreshed = catalog_requests() > before;
    }
    EXPECT_TRUE(refreshed) << "round " << round;
  }
  screenshot("test-page-with-the-core-open");
}

}  // namespace
}  // namespace quarvel::app::testing
