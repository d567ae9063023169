// The service going away and coming back: the offline banner on the next refresh, "Try now"
// once it returns; a start while it is away waits on the connecting page until it returns.
#include "fixture.hpp"

namespace quarvel::e2e {
namespace {

class Offline : public World {};

TEST_F(Offline, BannerOnTheNextRefreshAndTryNowOnceBack) {
  auto& first = computer("first");
  first.start();
  join(first, "lovelace");
  auto& page = first.page();
  open_game(first, "Starfall");
  main_button(first, "Install").click();
  main_button(first, "Play", 60s);

  stop_service();
  first.refocus();
  page.wait_for_text("Offline. Quarvel can't reach the service; installed games still play.");
  first.shot("offline-banner");

  // An installed game still plays, told who plays from the profile the computer keeps.
  main_button(first, "Play").click();
  ASSERT_TRUE(eventually([&] { return played("starfall").has_value(); }));
  EXPECT_EQ(played("starfall")->username, "lovelace");
  end_game("starfall");
  main_button(first, "Play", 30s);

  // While it is away "Try now" keeps the banner up.
  page.button("Try now").click();
  page.wait_for_text("Offline.");

  start_service();
  const auto before = requests("GET", "/v1/catalog");
  page.button("Try now").click();
  page.wait_until("the banner to go", [&] { return page.page_text().find("Offline.") == std::string::npos; });
  EXPECT_GT(requests("GET", "/v1/catalog"), before);
  page.find("button.back").click();
  page.wait_until("both covers", [&] { return page.all(".cover").size() == 2; });
  first.shot("back-online");
}

TEST_F(Offline, StartsWithoutTheServiceAndConnectsOnceItReturns) {
  // A new computer waits on the connecting page, and goes on to the welcome once the
  // service is back and the window gains the focus.
  stop_service();
  auto& fresh = computer("fresh");
  fresh.start();
  fresh.page().wait_for_text("Connecting to Quarvel");
  fresh.shot("connecting");
  start_service();
  fresh.refocus();
  fresh.page().wait_for_text("Welcome to Quarvel", 30s);
  join(fresh, "hamilton");
  wait_for_covers(fresh, 2);
  fresh.close();

  // A computer that knows its profile starts into the library, offline, and "Try now"
  // brings it back.
  stop_service();
  fresh.start();
  fresh.page().find_xpath("//header//button[contains(normalize-space(.), 'hamilton')]");
  fresh.page().wait_for_text("Offline.");
  // The artwork comes from the computer's own cache.
  wait_for_covers(fresh, 2);
  fresh.shot("offline-start");
  start_service();
  fresh.page().button("Try now").click();
  fresh.page().wait_until("the banner to go",
                          [&] { return fresh.page().page_text().find("Offline.") == std::string::npos; });
  fresh.page().find(".cover img");
  fresh.shot("online-again");
}

}  // namespace
}  // namespace quarvel::e2e
