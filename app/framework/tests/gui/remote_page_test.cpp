// A page from a loopback http address in the window: every framework command and every own
// command is refused, since the page is not the application's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "harness.hpp"

namespace quarvel::framework::testing {
namespace {

TEST(RemotePage, GateRefusesEveryCommand) {
  httplib::Server server;
  // Guards the report, which a server thread writes while the polling thread and finally the test
  // read it.
  std::mutex mutex;
  std::optional<Json> reported;
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"HTML(<!doctype html><html><body><script>
(async () => {
  const q = window.__QUARVEL__;
  const refusal = async (p) => { try { await p; return 'resolved'; } catch (e) { return e; } };
  const r = {
    account: await refusal(q.invoke('account')),
    version: await refusal(q.invoke('plugin:app|version')),
    listen: await refusal(q.invoke('plugin:event|listen', { event: 'core', target: { kind: 'Any' }, handler: 1 })),
  };
  await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
})();
</script></body></html>)HTML",
                         "text/html");
  });
  // The page cannot use the harness command "report", as its commands are refused, so it posts its
  // findings to the server it came from.
  server.Post("/report", [&](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex);
    // With exceptions turned off, a malformed body gives a discarded value instead of throwing in
    // the server thread.
    reported = Json::parse(request.body, nullptr, false);
  });
  // Binding first makes the port known before the window's address is built from it.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  WindowSettings window;
  window.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto context = test_context("", window);
  bool own_command_ran = false;
  auto outcome = run_page(std::move(context), [&](Builder& builder) {
    builder.invoke_handler([&](const App&, Invocation&) {
      own_command_ran = true;
      // Only notes that it was reached and leaves the command unhandled. The gate has to refuse a
      // call before any handler sees it.
      return false;
    });
    builder.setup([&](const App& app) {
      std::thread([&, app] {
        // Waits up to 300 times 100 ms, about 30 seconds, which is less than run_page's default of
        // 40. A silent page therefore ends in the clear assertion below and not in the watchdog.
        for (int i = 0; i < 300; ++i) {
          {
            std::lock_guard lock(mutex);
            if (reported) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        app.exit(0);
      }).detach();
    });
  });
  // Stopping makes listen_after_bind return. Joining first would wait forever.
  server.stop();
  serving.join();
  std::lock_guard lock(mutex);
  ASSERT_TRUE(reported) << "the remote page reported nothing";
  EXPECT_EQ((*reported)["account"], "Command account not allowed by ACL");
  EXPECT_EQ((*reported)["version"], "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ((*reported)["listen"], "Command plugin:event|listen not allowed by ACL");
  EXPECT_FALSE(own_command_ran);
}

}  // namespace
}  // namespace quarvel::framework::testing
