// A stand-in status-notifier host for the tests of the tray: it owns the watcher's name on
// the session bus, records the item that registers and chooses its menu's items.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace quarvel::testing {

// A status-notifier watcher that says a host is there, on its own connection and thread.
class StandInTrayHost {
 public:
  StandInTrayHost() {
    thread_ = std::thread([this] { serve(); });
    for (int i = 0; i < 250 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~StandInTrayHost() {
    while (!loop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  // The name the item registered with, empty before it did.
  std::string registered() {
    std::lock_guard lock(mutex_);
    return item_;
  }

  // Chooses the tray menu's item with that text as the host would, through the item's
  // exported menu; false when no item registered or none has the text.
  bool choose(const std::string& text) {
    std::string service, path;
    {
      std::lock_guard lock(mutex_);
      service = item_service_;
      path = item_path_;
    }
    if (service.empty()) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool chosen = false;
    GVariant* menu = g_dbus_connection_call_sync(
        bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (menu) {
      GVariant* boxed = nullptr;
      g_variant_get(menu, "(v)", &boxed);
      const std::string menu_path = g_variant_get_string(boxed, nullptr);
      g_variant_unref(boxed);
      g_variant_unref(menu);
      GVariant* layout = g_dbus_connection_call_sync(
          bus, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (layout) {
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children) && !chosen; ++i) {
          GVariant* child_box = g_variant_get_child_value(children, i);
          GVariant* child = g_variant_get_variant(child_box);
          gint32 id = 0;
          g_variant_get_child(child, 0, "i", &id);
          GVariant* props = g_variant_get_child_value(child, 1);
          const gchar* label = nullptr;
          if (g_variant_lookup(props, "label", "&s", &label) && label) {
            std::string plain(label);
            std::erase(plain, '_');
            if (plain == text) {
              GVariant* done = g_dbus_connection_call_sync(
                  bus, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
              chosen = done != nullptr;
              if (done) g_variant_unref(done);
            }
          }
          g_variant_unref(props);
          g_variant_unref(child);
          g_variant_unref(child_box);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
      }
    }
    g_object_unref(bus);
    return chosen;
  }

  // Waits until an item registered.
  bool await_item(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mutex_);
        if (!item_service_.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static constexpr const char* xml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInTrayHost*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      std::lock_guard lock(self->mutex_);
      self->item_ = item ? item : "";
      // An item names itself by its object path or by its bus name.
      const std::string named = item ? item : "";
      self->item_service_ = named.starts_with('/') || named.empty() ? std::string(sender ? sender : "") : named;
      self->item_path_ = named.starts_with('/') ? named : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // A connection of its own, not the shared one: the program under test may run in this
    // process, and the name goes with the connection when the host ends.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* connection =
        address ? g_dbus_connection_new_for_address_sync(
                      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    if (connection)
      g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
    GVariant* reply =
        connection ? g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                   : nullptr;
    owned_ = reply != nullptr;
    if (reply) g_variant_unref(reply);
    loop_ = g_main_loop_new(context, FALSE);
    ready_ = true;
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::mutex mutex_;
  std::string item_;
  std::string item_service_;
  std::string item_path_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> owned_{false};
  std::atomic<GMainLoop*> loop_{nullptr};
};

}  // namespace quarvel::testing
