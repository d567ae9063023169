// The tray: absent without a status-notifier host on the session bus, present with a
// stand-in host, which then sees the item register.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "harness.hpp"

namespace quarvel::framework::testing {
namespace {

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

// A stand-in host on its own bus connection and thread, so that the program's calls reach
// it while the window thread waits.
class StandInHost {
 public:
  StandInHost() {
    thread_ = std::thread([this] { serve(); });
    for (int i = 0; i < 200 && !owned_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~StandInHost() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::string registered() {
    std::lock_guard lock(mutex_);
    return item_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInHost*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      std::lock_guard lock(self->mutex_);
      self->item_ = item;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  void serve() {
    auto* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto* connection = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    auto* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    loop_ = g_main_loop_new(context, FALSE);
    owned_ = reply != nullptr;
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(connection);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::atomic<bool> owned_{false};
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::string item_;
};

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
  StandInHost host;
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
