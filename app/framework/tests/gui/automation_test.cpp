// WebKitWebDriver drives the application's own window when it is started for automation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "harness.hpp"

namespace quarvel::framework::testing {
namespace {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the kernel picks an unused one, which getsockname then
  // reads back. The socket is closed again so that the driver can bind the port.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The program the driver starts: the test application with automation allowed.
TEST(ChildProcess, Automated) {
  WindowSettings window;
  window.visible = true;
  auto outcome = run_page(test_context("", window), [](Builder& builder) { builder.automation(true); }, 60);
  // Leaves the process at once with a code for the driver, without going through the rest of the
  // test runner.
  std::exit(outcome.timed_out ? 1 : 0);
}

// Three processes take part: this test starts the driver, the driver starts this same binary with
// a filter for ChildProcess.Automated, and the requests below then act on that window.
TEST(Automation, DriverControlsTheWindow) {
  int port = free_port();
  pid_t driver = fork();
  if (driver == 0) {
    auto flag = "--port=" + std::to_string(port);
    execlp("WebKitWebDriver", "WebKitWebDriver", flag.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit skips the exit handlers and buffered output that the
    // child inherited from the test.
    _exit(91);
  }
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  bool up = false;
  // Tries up to 100 times with 100 ms between attempts, so the driver has about ten seconds to
  // start listening.
  for (int i = 0; i < 100 && !up; ++i) {
    up = bool(client.Get("/status"));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << "WebKitWebDriver did not start";
  // The link is resolved here because /proc/self/exe would name the driver itself if the driver
  // followed it. The filter makes the new process run just the automated window.
  Json capabilities = {{"capabilities",
                        {{"alwaysMatch",
                          {{"browserName", "QuarvelTest"},
                           {"webkitgtk:browserOptions",
                            {{"binary", std::filesystem::read_symlink("/proc/self/exe").string()},
                             {"args", {"--gtest_filter=ChildProcess.Automated"}}}}}}}}};
  auto created = client.Post("/session", capabilities.dump(), "application/json");
  ASSERT_TRUE(created);
  // With exceptions off, invalid JSON gives a value without members, so the next check fails and
  // prints the body.
  auto session = Json::parse(created->body, nullptr, false);
  ASSERT_TRUE(session.contains("value") && session["value"].contains("sessionId")) << created->body;
  std::string base = "/session/" + session["value"]["sessionId"].get<std::string>();
  auto url = client.Get(base + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(Json::parse(url->body)["value"], "quarvel://localhost/index.html");
  // The async endpoint appends its completion callback to the arguments; with an empty list it is
  // arguments[0]. A rejection goes to the same callback as text, so it shows up in the comparison
  // below and not as a timeout.
  Json script = {{"script",
                  "const done = arguments[0]; window.__QUARVEL__.invoke('plugin:app|version').then(done, (e) => done(String(e)));"},
                 {"args", Json::array()}};
  auto version = client.Post(base + "/execute/async", script.dump(), "application/json");
  ASSERT_TRUE(version);
  EXPECT_EQ(Json::parse(version->body)["value"], "0.1.0");
  auto deleted = client.Delete(base);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  kill(driver, SIGTERM);
  // Collects the ended driver so that it does not remain as a zombie.
  waitpid(driver, nullptr, 0);
}

}  // namespace
}  // namespace quarvel::framework::testing
