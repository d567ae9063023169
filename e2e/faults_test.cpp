// Faults looked for while driving: a reload in the middle of a download must not lose its
// events, and a failed command must leave its control usable.
#include <cstdlib>

#include "fixture.hpp"

namespace quarvel::e2e {
namespace {

class Faults : public World {};

TEST_F(Faults, AReloadDuringADownloadMissesNoEvent) {
  auto& first = computer("first");
  first.start();
  join(first, "dijkstra");
  open_game(first, "Tide Pool");
  slow_contents();
  main_button(first, "Install").click();
  main_button(first, "Pause");

  // The page starts afresh while the download runs: it reads the state, then follows the
  // events to the end.
  auto& page = first.page();
  page.execute("window.__before = true; setTimeout(() => location.reload(), 0);");
  page.wait_until("the reload", [&] { return page.execute("return window.__before === undefined;").get<bool>(); });
  const auto percent = [&] {
    const auto text = page.execute("const b = document.querySelector('header button.downloads');"
                                   "return b ? b.textContent : '';").get<std::string>();
    const auto at = text.find("↓ Tide Pool ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + std::string("↓ Tide Pool ").size());
  };
  page.wait_until("the download in the header", [&] { return percent() >= 0; });
  const int seen = percent();
  page.wait_until("the progress to move on", [&] { return percent() > seen; });
  first.shot("reloaded-while-downloading");
  service().clear_faults();
  page.find_xpath("//div[contains(@class, 'cover') and @title='Tide Pool']//button[contains(., 'Play')]", 60s);
  page.wait_until("the downloads button to go", [&] { return !page.has("header button.downloads"); });
  first.shot("reloaded-download-done");
}

TEST_F(Faults, ACancelledInstallLeavesNothingBehind) {
  auto& first = computer("first");
  first.start();
  join(first, "hoare");
  open_game(first, "Tide Pool");
  slow_contents();
  main_button(first, "Install").click();
  main_button(first, "Pause");
  first.page().find("button.gear").click();
  first.page().button("Cancel install").click();
  const auto install = main_button(first, "Install", 30s);
  first.page().wait_until("Install to be usable", [&] { return install.enabled(); });
  EXPECT_FALSE(fs::exists(first.library() / "tidepool"));
  EXPECT_FALSE(first.page().has("header button.downloads"));
  first.shot("install-cancelled");
}

TEST_F(Faults, AFailedCommandLeavesItsControlUsable) {
  auto& first = computer("first");
  first.start();
  join(first, "liskov");
  auto& page = first.page();

  // The service refuses the manifest once: the install fails, says so, and can be retried.
  open_game(first, "Starfall");
  service().fault("GET", "/v1/manifests/", 1, devservice::Fault::answer(500, "internal", "manifest store down"));
  main_button(first, "Install").click();
  page.wait_for_text("manifest store down", 30s);
  first.shot("install-failed");
  const auto install = main_button(first, "Install");
  EXPECT_TRUE(install.enabled());
  install.click();
  main_button(first, "Play", 60s);

  // A refused rename leaves the name field and its Save button as they were.
  page.find("header button.me").click();
  const auto name = page.find("input[aria-label='Username']");
  name.clear();
  name.type("barbara");
  page.wait_for_text("✓ available");
  service().fault("PATCH", "/v1/me", 1, devservice::Fault::answer(500, "internal", "profile store down"));
  const auto save = page.find_xpath("//form//button[@type='submit' and normalize-space(.)='Save']");
  save.click();
  page.wait_for_text("profile store down");
  first.shot("rename-failed");
  page.wait_until("Save to be usable again", [&] { return save.enabled(); });
  save.click();
  page.find_xpath("//header//button[contains(normalize-space(.), 'barbara')]");
}

}  // namespace
}  // namespace quarvel::e2e
