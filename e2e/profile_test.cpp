// The profile across computers: rename, a link code, a second computer linked with it, and
// the first computer removing the second, which then shows the blocked page.
#include "fixture.hpp"

namespace quarvel::e2e {
namespace {

class Profile : public World {};

TEST_F(Profile, RenameLinkASecondComputerAndRemoveIt) {
  auto& first = computer("first");
  first.start();
  join(first, "turing");
  auto& page = first.page();

  // Rename on the profile page; the header follows.
  page.find("header button.me").click();
  page.button("Link a new device");
  const auto name = page.find("input[aria-label='Username']");
  name.clear();
  name.type("alan_turing");
  page.wait_for_text("✓ available");
  page.find_xpath("//form//button[@type='submit' and normalize-space(.)='Save']").click();
  page.find_xpath("//header//button[contains(normalize-space(.), 'alan_turing')]");
  EXPECT_EQ(requests("PATCH", "/v1/me"), 1u);
  EXPECT_NE(read_file(first.data() / "cache" / "profile.json").find("alan_turing"), std::string::npos);

  // A link code, shown with how long it stays valid.
  page.button("Link a new device").click();
  const auto code = page.find("span.code").text();
  EXPECT_EQ(code.rfind("LNK-", 0), 0u) << code;
  page.wait_until("the expiry", [&] { return page.page_text().find("valid 9:") != std::string::npos ||
                                              page.page_text().find("valid 10:") != std::string::npos; });
  first.shot("profile-link-code");

  // The second computer links with it and signs in as the same user.
  auto& second = computer("second");
  second.start();
  second.page().wait_for_text("Welcome to Quarvel");
  second.page().button("I already have a profile →").click();
  second.page().find("input[aria-label='Code']").type(code);
  second.page().button("Link this device").click();
  second.page().find_xpath("//header//button[contains(normalize-space(.), 'alan_turing')]", 30s);
  EXPECT_EQ(requests("POST", "/v1/devices/link"), 1u);
  second.shot("linked");

  // The first computer sees both devices and removes the other one.
  page.button("← Library").click();
  page.find("header button.me").click();
  page.wait_until("two devices", [&] { return page.all(".device").size() == 2; });
  first.shot("profile-two-devices");
  page.button("Remove").click();
  page.button("Remove it").click();
  page.wait_until("one device", [&] { return page.all(".device").size() == 1; });
  EXPECT_EQ(requests("DELETE", "/v1/me/devices/"), 1u);
  first.shot("profile-device-removed");

  // The second computer's next signed request, opening its profile page, is refused.
  second.page().find("header button.me").click();
  second.page().wait_for_text("This device was removed", 30s);
  second.shot("blocked");
}

}  // namespace
}  // namespace quarvel::e2e
