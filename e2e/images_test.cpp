// Artwork through the image scheme when the service is slow: covers that never finish must
// not keep later ones from loading.
#include "quarvel/devservice/images.hpp"

#include <algorithm>

#include "fixture.hpp"

namespace quarvel::e2e {
namespace {

class Images : public World {
 protected:
  // Adds a game with a cover of one colour of its own (so that no two share an asset) and
  // a published build; answers the cover's asset path.
  std::string add_game(const std::string& id, const std::string& title, std::uint8_t shade) {
    const auto art = devservice::images::png(300, 400, [&](std::uint32_t, std::uint32_t y) {
      return devservice::images::Rgb{shade, std::uint8_t(y / 2), 90};
    });
    const auto cover = service().add_asset(art, "png");
    service().add_game({.id = id, .title = title, .cover = cover});
    release(id, "1.0.0");
    return "/v1/assets/" + cover;
  }

  // How many of the library's covers with this title (none: all) show as loaded, or as
  // failed images.
  int covers(Computer& computer, bool loaded, const std::string& title = "") {
    return computer.page()
        .execute(
            "const [title, loaded] = arguments;"
            "return [...document.querySelectorAll('.cover')]"
            "  .filter((c) => !title || c.title === title)"
            "  .map((c) => c.querySelector('img'))"
            "  .filter((i) => i && i.complete && (i.naturalWidth > 0) === loaded).length;",
            Json::array({title, loaded}))
        .get<int>();
  }
};

TEST_F(Images, ACoverAfterSixTrickledOnesLoads) {
  // Six covers that the service sends a byte every 2 s: never silent for long enough to time
  // out, never done.
  std::vector<std::string> trickled;
  for (int i = 0; i < 6; ++i) {
    trickled.push_back(add_game("drift" + std::to_string(i), "Drift " + std::to_string(i + 1),
                                std::uint8_t(40 + 30 * i)));
    service().fault("GET", trickled.back(), 1000, devservice::Fault::trickle(1, 2s));
  }
  const auto trickled_requests = [&] {
    std::size_t count = 0;
    for (const auto& path : trickled) count += requests("GET", path);
    return count;
  };

  auto& first = computer("first");
  first.start();
  join(first, "lovelace");
  wait_for_covers(first, 2);
  // Only fetches that hold a place reach the service: all six places are taken now.
  ASSERT_TRUE(eventually([&] { return trickled_requests() == 6; }, 30s)) << trickled_requests();
  EXPECT_EQ(covers(first, true), 2);
  first.shot("six-covers-trickling");

  // A seventh game comes with the next catalogue, so its cover asks for a place only now;
  // it gets one when the trickled fetches pass their bound (30 s from their start).
  const auto seventh = add_game("lastlight", "Last Light", 250);
  const auto catalogs = requests("GET", "/v1/catalog");
  first.refocus();
  ASSERT_TRUE(eventually([&] { return requests("GET", "/v1/catalog") > catalogs; }))
      << "no refresh on focus";
  first.page().find(".cover[title='Last Light'] img");
  first.page().wait_until(
      "the seventh cover to load", [&] { return covers(first, true, "Last Light") == 1; }, 60s);
  EXPECT_EQ(requests("GET", seventh), 1u);
  // The trickled covers gave up as failed images, not still loading.
  first.page().wait_until("the trickled covers to fail", [&] { return covers(first, false) == 6; });
  first.shot("seventh-cover-loaded");
}

}  // namespace
}  // namespace quarvel::e2e
