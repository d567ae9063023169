// What a desktop gives the tests: the program's window found by its process on the X
// server (asked to close, or given the focus), a stand-in tray host on the session bus, and
// screenshots of the screen.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace quarvel::app::testing {

using XWindow = unsigned long;

class Display {
 public:
  Display();
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // The top-level window titled "Quarvel" that the process owns, mapped or not.
  std::optional<XWindow> window_of(pid_t pid);
  bool is_mapped(XWindow window);
  // What a window manager sends when the user closes the window.
  void request_close(XWindow window);
  void focus(XWindow window);
  void unfocus();

 private:
  struct Impl;
  Impl* impl_;
};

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

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer) {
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
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    if (connection)
      g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                        nullptr, nullptr, nullptr);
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
    if (connection) g_object_unref(connection);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> owned_{false};
  std::atomic<GMainLoop*> loop_{nullptr};
};

// The whole screen as a PNG under the build folder's test output.
inline void screenshot(const std::string& name) {
  std::filesystem::create_directories(QUARVEL_SHELL_SCREENSHOTS);
  const std::string command = "import -window root '" + std::string(QUARVEL_SHELL_SCREENSHOTS) + "/" + name + ".png'";
  (void)std::system(command.c_str());
}

}  // namespace quarvel::app::testing
