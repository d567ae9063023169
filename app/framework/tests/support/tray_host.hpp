// A stand-in status-notifier host for the tests of the tray. It acts as a panel does: it owns
// the watcher's name on the session bus, records the items that register, reads an item's
// properties, clicks it, reads its menu and chooses the menu's items, and may drop and take
// the watcher's name again as a panel that restarts.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::testing {

// Two threads share this object. The thread that runs serve() owns the bus connection and its main
// loop, and on_call() records registrations there; the test's thread reads those records under
// mutex_ and sends its own blocking calls to the item through call(). What passes between the
// threads outside the mutex is atomic.
class StandInTrayHost {
 public:
  // How the watcher answers a registration; ReadFirst takes it after reading the item's title.
  enum class Answer { Take, ReadFirst, Refuse, Silent };

  // The bytes are kept as they arrived; their number is not checked against width and height.
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct ToolTip {
    std::string icon;
    std::vector<Pixmap> pixmaps;
    std::string title;
    std::string body;
  };
  struct MenuEntry {
    int id = 0;
    std::string text;  // as shown, without access-key marks
    bool enabled = true;
  };

  explicit StandInTrayHost(Answer answer = Answer::Take) : answer_(answer) {
    thread_ = std::thread([this] { serve(); });
    // Waits at most 250 times 20 ms, about 5 seconds. ready_ is also set when the bus or the name
    // could not be had, so a test has to ask owned() before it relies on the watcher.
    for (int i = 0; i < 250 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~StandInTrayHost() {
    while (!loop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The constructor's wait may have run out before serve() made the loop, and quitting needs
    // one, hence the wait above. The join must come before the members go, because callbacks use
    // them until the loop has ended.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // The serving thread and the object registered on the bus both hold this address, so the host
  // must stay where it is.
  StandInTrayHost(const StandInTrayHost&) = delete;
  StandInTrayHost& operator=(const StandInTrayHost&) = delete;

  // Holds the outcome of the first take_name(); restart() reports its own result and leaves this
  // as it was.
  bool owned() const { return owned_; }
  // The name the item last registered with, empty before it did.
  std::string registered() {
    std::lock_guard lock(mutex_);
    return item_;
  }
  // Counts the registrations that were taken, not those refused or left silent. restart() does not
  // reset it, so after one registration a test waits for the item's return with
  // await_registrations(2).
  std::size_t registrations() {
    std::lock_guard lock(mutex_);
    return registrations_;
  }
  // The title that ReadFirst read before it answered.
  std::optional<std::string> read_first() {
    std::lock_guard lock(mutex_);
    return read_first_;
  }
  // Waits until at least `count` registrations were taken.
  bool await_registrations(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Polls every 20 ms. The time is checked before the count, so a timeout of zero gives false
    // without a look.
    while (std::chrono::steady_clock::now() < end) {
      if (registrations() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool await_item(std::chrono::seconds timeout = std::chrono::seconds(20)) { return await_registrations(1, timeout); }

  // A property of the registered item's org.kde.StatusNotifierItem; null when unreadable.
  GVariant* property(const std::string& name) {
    // The caller owns the value returned and must unref it; text(), flag(), pixmaps() and
    // tooltip() do so on each path.
    auto [service, path] = item();
    if (service.empty()) return nullptr;
    GVariant* reply = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // "v" unpacks the variant into a reference of its own, so the value outlives the reply
    // released next.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  // A text or object-path property.
  std::optional<std::string> text(const std::string& name) {
    GVariant* value = property(name);
    if (!value) return std::nullopt;
    std::optional<std::string> out;
    // The type is checked first because GLib's string getter must not be used on a value of
    // another type. A wrong type thus gives the same empty result as a missing property.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
      out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return out;
  }
  std::optional<bool> flag(const std::string& name) {
    GVariant* value = property(name);
    if (!value) return std::nullopt;
    std::optional<bool> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value);
    g_variant_unref(value);
    return out;
  }
  std::optional<std::vector<Pixmap>> pixmaps(const std::string& name = "IconPixmap") {
    GVariant* value = property(name);
    if (!value) return std::nullopt;
    std::optional<std::vector<Pixmap>> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) out = read_pixmaps(value);
    g_variant_unref(value);
    return out;
  }
  std::optional<ToolTip> tooltip() {
    GVariant* value = property("ToolTip");
    if (!value) return std::nullopt;
    std::optional<ToolTip> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      ToolTip tip;
      const gchar *icon = nullptr, *title = nullptr, *body = nullptr;
      GVariant* list = nullptr;
      // "&s" lends pointers into value, so the texts are copied into tip before value is released.
      // "@a(iiay)" hands over a reference instead, which is why list has its own unref.
      g_variant_get(value, "(&s@a(iiay)&s&s)", &icon, &list, &title, &body);
      tip.icon = icon;
      tip.pixmaps = read_pixmaps(list);
      tip.title = title;
      tip.body = body;
      g_variant_unref(list);
      out = tip;
    }
    g_variant_unref(value);
    return out;
  }

  // Clicks the item as a panel does: Activate, SecondaryActivate or ContextMenu at (x, y),
  // or Scroll; false when the item did not answer.
  bool click(const std::string& method) {
    auto [service, path] = item();
    if (service.empty()) return false;
    // Scroll takes a distance and a direction where the other methods take two coordinates. The
    // new variant is floating and call() consumes it, so it is not released here.
    GVariant* parameters =
        method == "Scroll" ? g_variant_new("(is)", 120, "vertical") : g_variant_new("(ii)", 10, 10);
    GVariant* reply = call(service, path, "org.kde.StatusNotifierItem", method.c_str(), parameters, nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  // The item's menu through com.canonical.dbusmenu: the root's items in order.
  std::optional<std::vector<MenuEntry>> menu() {
    auto [service, menu_path] = menu_of();
    if (service.empty()) return std::nullopt;
    // Asks for the layout below item 0, the root; depth -1 means the whole tree and the empty name
    // list means all properties.
    GVariant* layout = call(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr);
    if (!layout) return std::nullopt;
    std::vector<MenuEntry> entries;
    // The reply is a revision followed by the root, and the root is (id, properties, children).
    // Hence child 1 of the reply and child 2 of the root. Submenus arrive too, but only the root's
    // direct children become entries.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // Children come as an array of variants, so each must be unboxed before its id and
      // properties can be read.
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry entry;
      g_variant_get_child(child, 0, "i", &entry.id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label) && label) entry.text = shown(label);
      // The menu protocol lets an item leave out a property that has its default value, so a
      // missing "enabled" means true. The variable is a gboolean because "b" writes an int-sized
      // value, which would overrun a bool.
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
      entries.push_back(entry);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return entries;
  }
  // Sends the menu's Event(id, "clicked", …), as a panel does when the user chooses it.
  bool choose(int id) {
    auto [service, menu_path] = menu_of();
    if (service.empty()) return false;
    // The trailing values are the event's data and its timestamp. A true result says that the call
    // was answered, not that the program acted on it.
    GVariant* done = call(service, menu_path, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (done) g_variant_unref(done);
    return done != nullptr;
  }
  // Chooses the menu's item with that text; false when none has it.
  bool choose(const std::string& text) {
    // Reads the menu afresh, since ids may have changed since an earlier read. Texts are compared
    // as shown, so "_Quit" is chosen with "Quit"; the first match wins, and a disabled entry is
    // chosen like any other.
    auto entries = menu();
    if (!entries) return false;
    for (const auto& entry : *entries)
      if (entry.text == text) return choose(entry.id);
    return false;
  }

  // Drops the watcher's name and takes it again, as a panel that restarts.
  bool restart() {
    // Goes over the connection that owns the name, as the bus lets only the owner release it. The
    // watcher object stays registered and the recorded item is kept; only the name disappears for
    // a moment.
    GVariant* released = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr);
    if (!released) return false;
    g_variant_unref(released);
    return take_name();
  }

 private:
  // GDBus checks incoming arguments against this description before it calls on_call(), which can
  // therefore unpack "(s)" without a check of its own.
  static constexpr const char* xml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

  static std::vector<Pixmap> read_pixmaps(GVariant* list) {
    std::vector<Pixmap> out;
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* entry = g_variant_get_child_value(list, i);
      Pixmap pixmap;
      GVariant* bytes = nullptr;
      g_variant_get(entry, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
      gsize size = 0;
      // The pointer leads into bytes, whose elements are one byte wide, so the data is copied
      // before bytes is released.
      const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
      pixmap.bytes.assign(data, data + size);
      g_variant_unref(bytes);
      g_variant_unref(entry);
      out.push_back(std::move(pixmap));
    }
    return out;
  }
  // "__" shows one underscore; a single one marks the access key.
  static std::string shown(std::string_view label) {
    std::string out;
    // For example "_Save__as" becomes "Save_as": the first underscore precedes 'S' and is dropped,
    // while the pair adds one underscore and the extra step skips its second half. A single
    // underscore at the end is dropped too.
    for (std::size_t i = 0; i < label.size(); ++i) {
      if (label[i] != '_') {
        out += label[i];
      } else if (i + 1 < label.size() && label[i + 1] == '_') {
        out += '_';
        ++i;
      }
    }
    return out;
  }

  std::pair<std::string, std::string> item() {
    // Both parts are copied under one lock, so they belong to the same registration. The lock is
    // released before a caller starts a bus call, which may block for seconds.
    std::lock_guard lock(mutex_);
    return {item_service_, item_path_};
  }
  std::pair<std::string, std::string> menu_of() {
    auto [service, path] = item();
    if (service.empty()) return {};
    // The item publishes its menu's path as a property, which is read anew for each use. Without
    // an item or a path the pair is empty, and callers test its service part.
    auto menu_path = text("Menu");
    if (!menu_path) return {};
    return {service, *menu_path};
  }
  GVariant* call(const std::string& service, const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const GVariantType* reply_type) {
    GDBusConnection* connection = connection_;
    if (!connection) {
      // With no connection nothing would consume the floating parameters, so they are sunk and
      // released here. Callers can then treat them as handed over in either case.
      g_variant_unref(g_variant_ref_sink(parameters));
      return nullptr;
    }
    // Errors are dropped: a failure, a reply of the wrong type or 5 seconds without an answer all
    // give null. GDBus receives replies on a worker thread of its own, so this also works from
    // on_call(), while the serving loop is blocked.
    return g_dbus_connection_call_sync(connection, service.c_str(), path.c_str(), interface, method, parameters,
                                       reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  }
  bool take_name() {
    // Flag 4 asks the bus not to queue the request, so a name held by another watcher fails at
    // once. Outcome 1 means that this connection became the owner.
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"));
    if (!reply) return false;
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    return outcome == 1;
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInTrayHost*>(data);
    // Runs on the serving thread. A method other than this one, such as
    // RegisterStatusNotifierHost, falls through to the empty reply at the end.
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      if (self->answer_ == Answer::Refuse) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
        return;
      }
      if (self->answer_ == Answer::Silent) {
        std::lock_guard lock(self->mutex_);
        // The caller is left waiting. The invocation is kept because it must be answered at some
        // time to be freed; serve() does that once the loop has ended.
        self->unanswered_.push_back(invocation);
        return;
      }
      const gchar* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      // An item names itself by its object path or by its bus name.
      const std::string named = item ? item : "";
      // "/org/item" gives the sender and that path; ":1.42" gives that name and the default path;
      // an empty text gives the sender and the default path.
      const std::string service = named.starts_with('/') || named.empty() ? std::string(sender ? sender : "") : named;
      const std::string path = named.starts_with('/') ? named : "/StatusNotifierItem";
      std::optional<std::string> title;
      if (self->answer_ == Answer::ReadFirst) {
        // Asks before the registration is answered and before the lock is taken, so the test's
        // thread can still read the records meanwhile. An item that cannot answer while its own
        // registration is pending leaves title empty after the time limit, and the registration is
        // taken all the same.
        GVariant* reply = self->call(service, path, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"),
                                     G_VARIANT_TYPE("(v)"));
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) title = g_variant_get_string(value, nullptr);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
      }
      // The count and the names change under one lock, so a test that sees the new count also sees
      // the item that belongs to it.
      std::lock_guard lock(self->mutex_);
      self->item_ = named;
      ++self->registrations_;
      self->item_service_ = service;
      self->item_path_ = path;
      if (title) self->read_first_ = title;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The list of registered items is reported as empty whatever has registered; tests learn of
    // items from registered().
    return g_variant_new_strv(nullptr, 0);
  }

  void serve() {
    // The context must be this thread's default before the object is registered, because GDBus
    // delivers an object's calls to the context that was the default at that time.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // A connection of its own, not the shared one: the program under test may run in this
    // process, and the name goes with the connection when the host ends.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The message-bus flag makes GDBus say hello to the bus, without which the connection would
    // have no unique name. If the address or the connection fails, the loop still runs, so
    // construction and destruction go the same way.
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
    // Must be set before take_name(), which sends through call() and so reads it. The object is
    // registered earlier still, so that an item which sees the name appear finds the watcher
    // behind it.
    connection_ = connection;
    owned_ = connection && take_name();
    loop_ = g_main_loop_new(context, FALSE);
    // Set after loop_ and owned_, so a constructor that sees it true leaves both ready for use.
    ready_ = true;
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    // No lock is needed: the loop has ended, so on_call() can add nothing more.
    for (auto* invocation : unanswered_)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
    connection_ = nullptr;
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Constant, so on_call() reads it without the lock.
  const Answer answer_;
  // Guards the fields from item_ to unanswered_ while the loop runs.
  std::mutex mutex_;
  std::string item_;
  std::string item_service_;
  std::string item_path_;
  std::size_t registrations_ = 0;
  std::optional<std::string> read_first_;
  std::vector<GDBusMethodInvocation*> unanswered_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> owned_{false};
  std::atomic<GDBusConnection*> connection_{nullptr};
  std::atomic<GMainLoop*> loop_{nullptr};
};

}  // namespace quarvel::testing
