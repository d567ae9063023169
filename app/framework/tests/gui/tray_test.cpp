// The tray: absent without a status-notifier host on the session bus; with a stand-in host
// that acts as a panel, the item it reads, its clicks and its menu, each event reaching its
// handler on the main thread.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "harness.hpp"
#include "tray_host.hpp"

namespace quarvel::framework::testing {
namespace {

using quarvel::testing::StandInTrayHost;
using E = TrayIconEvent;

TrayOptions options() {
  TrayOptions tray;
  tray.id = "quarvel";
  tray.title = "Quarvel";
  tray.tooltip = "Quarvel";
  tray.menu = {{"open", "Open Quarvel", true}, {"quit", "Quit", true}};
  tray.menu_on_left_click = false;
  std::vector<std::uint8_t> pixels(32 * 32 * 4, 200);
  // The first pixel as R, G, B, A.
  pixels[0] = 11, pixels[1] = 22, pixels[2] = 33, pixels[3] = 44;
  tray.icon = Image{Bytes(pixels.begin(), pixels.end()), 32, 32};
  return tray;
}

// What the handlers saw, and whether each ran on the main thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> chosen;
  std::vector<E> clicks;
  bool off_main = false;

  template <typename T>
  bool await(const std::vector<T>& list, std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (list.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

struct Tried {
  std::optional<std::string> error;
  Outcome outcome;
};

// Builds the tray from `tray` in the setup step, then runs `drive` on a thread of its own
// while the loop runs, as a panel would; the application ends when it returns.
Tried try_tray(TrayOptions tray, Seen& seen, const std::function<void()>& drive = {}) {
  Tried tried;
  std::thread driver;
  tray.on_menu = [&seen](const App& app, std::string_view id) {
    std::lock_guard lock(seen.mutex);
    seen.chosen.emplace_back(id);
    seen.off_main |= !app.on_main_thread();
  };
  tray.on_icon_event = [&seen](const App& app, const E& event) {
    std::lock_guard lock(seen.mutex);
    seen.clicks.push_back(event);
    seen.off_main |= !app.on_main_thread();
  };
  tried.outcome = run_page(test_context(""), [&](Builder& builder) {
    builder.setup([&](const App& app) {
      auto built = app.build_tray(std::move(tray));
      tried.error = built ? std::string() : built.error().message;
      driver = std::thread([app, built = built.has_value(), &drive] {
        if (built && drive) drive();
        app.exit(0);
      });
    });
  });
  if (driver.joinable()) driver.join();
  return tried;
}

// The same with `host` as the panel, once the item has registered with it.
Tried with_host(StandInTrayHost& host, Seen& seen, const std::function<void()>& drive, TrayOptions tray = options()) {
  return try_tray(std::move(tray), seen, [&] {
    ASSERT_TRUE(host.await_item());
    drive();
  });
}

bool same(const E& a, const E& b) { return a.kind == b.kind && a.button == b.button && a.state == b.state; }

TEST(Tray, AbsentWithoutHost) {
  Seen seen;
  auto tried = try_tray(options(), seen);
  ASSERT_TRUE(tried.error);
  EXPECT_EQ(*tried.error, "no tray: no status notifier host on the session bus");
}

// The tray is built once: a host that appears after a failed build gets no item.
TEST(Tray, AHostThatComesLaterGetsNothing) {
  std::optional<StandInTrayHost> host;
  std::optional<std::string> error;
  auto outcome = run_page(test_context(""), [&](Builder& builder) {
    builder.setup([&](const App& app) {
      auto built = app.build_tray(options());
      error = built ? std::string() : built.error().message;
      host.emplace();
      g_timeout_add_full(G_PRIORITY_DEFAULT, 500, [](gpointer data) {
        static_cast<const App*>(data)->exit(0);
        return G_SOURCE_REMOVE;
      }, new App(app), [](gpointer data) { delete static_cast<App*>(data); });
    });
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(error, "no tray: no status notifier host on the session bus");
  ASSERT_TRUE(host && host->owned());
  EXPECT_EQ(host->registrations(), 0u);
}

TEST(Tray, TheHostReadsTheItem) {
  const struct {
    const char* name;
    bool icon;
    bool menu_on_left_click;
  } cases[] = {
      {"with an icon, menu on the other button", true, false},
      {"without an icon, menu on a left click", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInTrayHost host;
    ASSERT_TRUE(host.owned());
    auto tray = options();
    if (!c.icon) tray.icon.reset();
    tray.menu_on_left_click = c.menu_on_left_click;
    Seen seen;
    auto tried = with_host(host, seen, [&] {
      EXPECT_TRUE(host.registered().starts_with("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-"))
          << host.registered();
      const std::pair<const char*, const char*> texts[] = {
          {"Category", "ApplicationStatus"}, {"Id", "quarvel"}, {"Title", "Quarvel"},
          {"Status", "Active"},              {"IconName", ""},
      };
      for (const auto& [property, value] : texts) EXPECT_EQ(host.text(property), value) << property;
      EXPECT_EQ(host.flag("ItemIsMenu"), c.menu_on_left_click);
      auto menu = host.text("Menu");
      ASSERT_TRUE(menu);
      EXPECT_TRUE(g_variant_is_object_path(menu->c_str())) << *menu;
      auto tip = host.tooltip();
      ASSERT_TRUE(tip);
      EXPECT_EQ(tip->icon, "");
      EXPECT_TRUE(tip->pixmaps.empty());
      EXPECT_EQ(tip->title, "Quarvel");
      EXPECT_EQ(tip->body, "");
      auto pixmaps = host.pixmaps();
      ASSERT_TRUE(pixmaps);
      if (!c.icon) {
        EXPECT_TRUE(pixmaps->empty());
        return;
      }
      ASSERT_EQ(pixmaps->size(), 1u);
      const auto& pixmap = pixmaps->front();
      EXPECT_EQ(pixmap.width, 32);
      EXPECT_EQ(pixmap.height, 32);
      ASSERT_EQ(pixmap.bytes.size(), 32u * 32 * 4);
      // A, R, G, B of the first pixel, then the next one.
      EXPECT_EQ(std::vector<std::uint8_t>(pixmap.bytes.begin(), pixmap.bytes.begin() + 8),
                (std::vector<std::uint8_t>{44, 11, 22, 33, 200, 200, 200, 200}));
    }, std::move(tray));
    EXPECT_EQ(tried.error, "");
  }
}

TEST(Tray, EachClickReachesTheIconHandlerOnTheMainThread) {
  StandInTrayHost host;
  Seen seen;
  auto tried = with_host(host, seen, [&] {
    // Scroll comes between the others: it reports nothing, which the order of the rest shows.
    for (const char* method : {"Activate", "Scroll", "SecondaryActivate", "ContextMenu"})
      EXPECT_TRUE(host.click(method)) << method;
    EXPECT_TRUE(seen.await(seen.clicks, 3));
  });
  EXPECT_EQ(tried.error, "");
  const E expected[] = {
      {E::Kind::Click, E::Button::Left, E::State::Up},
      {E::Kind::Click, E::Button::Middle, E::State::Up},
      {E::Kind::Click, E::Button::Right, E::State::Up},
  };
  ASSERT_EQ(seen.clicks.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_TRUE(same(seen.clicks[i], expected[i])) << i;
  EXPECT_FALSE(seen.off_main);
}

TEST(Tray, TheMenuReachesTheMenuHandlerOnTheMainThread) {
  StandInTrayHost host;
  Seen seen;
  auto tried = with_host(host, seen, [&] {
    auto menu = host.menu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->size(), 2u);
    EXPECT_EQ((*menu)[0].text, "Open Quarvel");
    EXPECT_EQ((*menu)[1].text, "Quit");
    for (const auto& entry : *menu) {
      EXPECT_TRUE(entry.enabled) << entry.text;
      EXPECT_TRUE(host.choose(entry.id)) << entry.text;
    }
    EXPECT_TRUE(seen.await(seen.chosen, 2));
  });
  EXPECT_EQ(tried.error, "");
  EXPECT_EQ(seen.chosen, (std::vector<std::string>{"open", "quit"}));
  EXPECT_TRUE(seen.clicks.empty());
  EXPECT_FALSE(seen.off_main);
}

TEST(Tray, AWatcherThatComesBackGetsTheItemAgain) {
  StandInTrayHost host;
  Seen seen;
  auto tried = with_host(host, seen, [&] {
    const auto name = host.registered();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(host.registrations(), 1u);
    ASSERT_TRUE(host.restart());
    EXPECT_TRUE(host.await_registrations(2));
    EXPECT_EQ(host.registered(), name);
    EXPECT_EQ(host.text("Title"), "Quarvel");
    EXPECT_TRUE(host.click("Activate"));
    EXPECT_TRUE(seen.await(seen.clicks, 1));
  });
  EXPECT_EQ(tried.error, "");
}

// A watcher that reads the item before it answers gets an answer: the loop runs meanwhile.
TEST(Tray, AWatcherMayReadTheItemBeforeItAnswers) {
  StandInTrayHost host(StandInTrayHost::Answer::ReadFirst);
  Seen seen;
  const auto began = std::chrono::steady_clock::now();
  auto tried = with_host(host, seen, [] {});
  EXPECT_EQ(tried.error, "");
  EXPECT_EQ(host.read_first(), "Quarvel");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
}

// A watcher that refuses the item or never answers: no tray, and nothing of it is left, so a
// later build in the same program succeeds.
TEST(Tray, ARefusedOrUnansweredRegistrationBuildsNoTray) {
  for (auto answer : {StandInTrayHost::Answer::Refuse, StandInTrayHost::Answer::Silent}) {
    std::optional<StandInTrayHost> host(std::in_place, answer);
    ASSERT_TRUE(host->owned());
    std::optional<std::string> first, second;
    std::size_t taken = 0;
    auto outcome = run_page(test_context(""), [&](Builder& builder) {
      builder.setup([&](const App& app) {
        auto built = app.build_tray(options());
        first = built ? std::string() : built.error().message;
        host.emplace();
        built = app.build_tray(options());
        second = built ? std::string() : built.error().message;
        taken = host->await_item(std::chrono::seconds(5)) ? host->registrations() : 0;
        app.exit(0);
      });
    });
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with("no tray: the status notifier watcher did not take the item")) << *first;
    EXPECT_EQ(second, "");
    EXPECT_EQ(taken, 1u);
  }
}

}  // namespace
}  // namespace quarvel::framework::testing
