// The automation switch: without it the launcher refuses WebDriver sessions; with it the
// session names the application and drives its window.
#include "fixture.hpp"

namespace quarvel::e2e {
namespace {

class Automation : public World {};

Json capabilities(const std::vector<std::string>& args) {
  return {{"browserName", "Quarvel"},
          {"webkitgtk:browserOptions", {{"binary", QUARVEL_E2E_LAUNCHER}, {"args", args}}}};
}

TEST_F(Automation, NoSessionWithoutTheSwitch) {
  auto& computer = this->computer("plain");
  // Started by hand through the driver, without "--automation".
  Environment env = base_env();
  env["QUARVEL_DATA_DIR"] = computer.data_dir().string();
  env["HOME"] = (root() / "plain-home").string();
  const int port = 40000 + ::getpid() % 20000;
  Process driver({"WebKitWebDriver", "--port=" + std::to_string(port)}, env, root() / "plain.log");
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(eventually([&] {
    try {
      return http_request("GET", url + "/status", std::nullopt, 2s).status == 200;
    } catch (const WebDriverError&) {
      return false;
    }
  }));
  // The program keeps the driver's inspector address to itself: the driver either refuses
  // or never hears from it.
  const auto refused = Session::refused(url, capabilities({}), 8s);
  ASSERT_TRUE(refused.has_value()) << "a session was made without the switch";
}

TEST_F(Automation, SessionNamesTheApplicationAndItsVersion) {
  auto& computer = this->computer("first");
  computer.start();
  const auto& caps = computer.page().capabilities();
  EXPECT_EQ(caps.value("browserName", ""), "Quarvel") << caps.dump();
  // 0.1.0: WebKit writes the version without a zero micro number.
  EXPECT_EQ(caps.value("browserVersion", ""), "0.1") << caps.dump();
  // The session drives the window's own view: its page is the launcher's.
  EXPECT_EQ(computer.page().command("GET", "/url").get<std::string>(), "quarvel://localhost/index.html");
  computer.page().wait_for_text("Welcome to Quarvel");
  computer.shot("welcome");

  // Ending the session closes the view, which ends the program.
  ASSERT_TRUE(computer.launcher_running());
  computer.page().close();
  EXPECT_TRUE(eventually([&] { return !computer.launcher_running(); }, 10s));
}

}  // namespace
}  // namespace quarvel::e2e
