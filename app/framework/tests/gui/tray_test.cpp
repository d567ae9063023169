// The tray: absent without a status-notifier host on the session bus, present with a
// stand-in host, which then sees the item register.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "harness.hpp"
#include "tray_host.hpp"

namespace quarvel::framework::testing {
namespace {

using quarvel::testing::StandInTrayHost;

TrayOptions options() {
  TrayOptions tray;
  tray.id = "quarvel";
  tray.tooltip = "Quarvel";
  tray.menu = {{"open", "Open Quarvel", true}, {"quit", "Quit", true}};
  tray.menu_on_left_click = false;
  std::vector<std::uint8_t> pixels(32 * 32 * 4, 200);
  tray.icon = Image{pixels, 32, 32};
  return tray;
}

// Activates the tray menu's items the way the host would, each by its text.
std::vector<std::string> choose_every_item() {
  std::vector<std::string> texts;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    auto* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (!child || !GTK_IS_MENU(child)) continue;
    GList* entries = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* entry = entries; entry; entry = entry->next) {
      texts.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data)));
      gtk_menu_item_activate(GTK_MENU_ITEM(entry->data));
    }
    g_list_free(entries);
  }
  g_list_free(windows);
  return texts;
}

struct Tried {
  std::optional<std::string> error;
  std::vector<std::string> texts;
  std::vector<std::string> chosen;
};

Tried try_tray() {
  Tried tried;
  auto outcome = run_page(test_context("report({});"), [&](Builder& builder) {
    builder.setup([&](const App& app) {
      auto tray = options();
      tray.on_menu = [&](const App&, std::string_view id) { tried.chosen.emplace_back(id); };
      auto built = app.build_tray(std::move(tray));
      tried.error = built ? std::string() : built.error().message;
      if (built) tried.texts = choose_every_item();
    });
  });
  return tried;
}

TEST(Tray, AbsentWithoutHost) {
  auto tried = try_tray();
  ASSERT_TRUE(tried.error);
  EXPECT_EQ(*tried.error, "no tray: no status notifier host on the session bus");
}

TEST(Tray, PresentWithStandInHost) {
  StandInTrayHost host;
  ASSERT_TRUE(host.owned());
  auto tried = try_tray();
  ASSERT_TRUE(tried.error);
  EXPECT_EQ(*tried.error, "");
  EXPECT_EQ(tried.texts, (std::vector<std::string>{"Open Quarvel", "Quit"}));
  EXPECT_EQ(tried.chosen, (std::vector<std::string>{"open", "quit"}));
  for (int i = 0; i < 100 && host.registered().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(host.registered().empty());
}

}  // namespace
}  // namespace quarvel::framework::testing
