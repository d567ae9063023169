// The tray icon as a status-notifier item of our own on the session bus. libdbusmenu-glib
// exports its menu on the same shared connection, so a host finds both under one name.
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "shared.hpp"

namespace quarvel::framework {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The menu server, the item's Menu property and the probe in menu_exported all use this one path;
// if they differed, hosts would look for the menu in the wrong place.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// How long a host may take to answer before the tray counts as absent.
constexpr int kAnswerMs = 5000;

// build_tray parses this and exports its first interface. The property types here must match the
// variants that on_item_get builds, and a property added here needs a branch there.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  </interface>
</node>)XML";

// Takes over the error and frees it, so the caller must not touch it afterwards. A null error
// gives "no answer".
std::string take_message(GError* error) {
  std::string text = error ? error->message : "no answer";
  if (error) g_error_free(error);
  return text;
}

// Without a registered host the item would sit where nothing shows it.
std::expected<void, std::string> host_present(GDBusConnection* bus) {
  // NO_AUTO_START keeps the question from launching a watcher. A missing watcher, a time-out and a
  // reply of another shape all come back as null, and so count as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerMs, nullptr, nullptr);
  if (!reply) return std::unexpected(std::string("no tray: no status notifier host on the session bus"));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Properties.Get wraps its answer in a variant that may hold any type, so the type is tested
  // before the value is read as a boolean.
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!registered) return std::unexpected(std::string("no tray: no status notifier host on the session bus"));
  return {};
}

// The protocol's icon list: ARGB32 in network byte order; empty without an icon.
std::expected<GVariant*, std::string> icon_pixmaps(const std::optional<Image>& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon) {
    const auto pixels = icon->rgba();
    const std::size_t count = std::size_t(icon->width) * icon->height;
    // The protocol carries width and height as signed 32-bit numbers, hence the INT_MAX bounds. A
    // 2 by 2 icon needs 2 * 2 * 4 = 16 bytes; with fewer, the loop below would read past the end
    // of the pixels.
    if (count == 0 || icon->width > INT_MAX || icon->height > INT_MAX || pixels.size() < count * 4) {
      g_variant_builder_clear(&list);
      return std::unexpected(std::string("the tray icon has no pixels"));
    }
    std::vector<std::uint8_t> argb(count * 4);
    // Moves alpha from last place to first, pixel by pixel: the RGBA bytes 10 20 30 FF become FF
    // 10 20 30. Working on bytes gives network order on any processor.
    for (std::size_t i = 0; i < count * 4; i += 4) {
      argb[i] = pixels[i + 3];
      argb[i + 1] = pixels[i];
      argb[i + 2] = pixels[i + 1];
      argb[i + 3] = pixels[i + 2];
    }
    g_variant_builder_add(&list, "(ii@ay)", int(icon->width), int(icon->height),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  // Turns the builder's floating reference into a full one that the caller owns. TrayHolder keeps
  // it, and release_tray gives it back.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// A menu label shows "_" as an access key; ours are plain text.
std::string menu_label(const std::string& text) {
  // Doubling each underscore makes it show as itself: "save_as" becomes "save__as".
  std::string label;
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// What one menu entry needs when it is clicked. The signal closure owns it and deletes it when the
// entry goes; the weak pointer keeps the menu from holding the app alive.
struct MenuBinding {
  std::weak_ptr<AppShared> app;
  std::string id;
  std::function<void(const App&, std::string_view)> on_menu;
};

// The library delivers a click from the main loop.
void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
  auto* binding = static_cast<MenuBinding*>(data);
  if (auto app = binding->app.lock(); app && binding->on_menu) binding->on_menu(app->handle(), binding->id);
}

// The library's look-up of the bus and the watcher's answer come back through the main
// loop, so it runs here until they did; whatever else is due runs meanwhile.
void iterate_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// The library exports the menu once its look-up of the bus is back; an object already at the
// menu's path tells that it has.
bool menu_exported(GDBusConnection* bus) {
  // The leading -1 is the reference count that GLib reserves for static descriptions, which it
  // neither counts nor frees. The interface name has to equal the library's, because GDBus reports
  // a clash only for the same interface at the same path.
  static GDBusInterfaceInfo probe = {-1, const_cast<gchar*>("com.canonical.dbusmenu"), nullptr, nullptr, nullptr,
                                     nullptr};
  GError* error = nullptr;
  const guint placed = g_dbus_connection_register_object(bus, kMenuPath, &probe, nullptr, nullptr, nullptr, &error);
  // If the probe could be placed, the library has not exported yet. The probe must go at once, or
  // it would itself block the library's export.
  if (placed) g_dbus_connection_unregister_object(bus, placed);
  const bool exported = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS);
  if (error) g_error_free(error);
  return exported;
}

// Waits up to kAnswerMs for the menu. The timer also wakes the blocking loop iteration, so the
// wait ends even when nothing else happens on the bus.
bool await_menu(GDBusConnection* bus) {
  bool late = false;
  const guint timer = g_timeout_add(
      kAnswerMs, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &late);
  iterate_until([&] { return late || menu_exported(bus); });
  // A timer that has fired has removed itself. One that has not still points at the local flag, so
  // it must be removed before this function returns.
  if (!late) g_source_remove(timer);
  // Asks once more instead of trusting the flag: a menu exported just as the time ran out still
  // counts.
  return menu_exported(bus);
}

// Makes bus names differ between trays built one after another in the same process.
std::atomic<int> built_items{0};

}  // namespace

// Everything one tray holds on the bus and in memory. Fields still null, zero or empty mark steps
// not yet taken, which lets release_tray undo a half-built tray. GDBus callbacks carry its raw
// address, so it must stay in place until the object and the watch are removed.
struct TrayHolder {
  std::weak_ptr<AppShared> app;
  GDBusConnection* bus = nullptr;
  std::string id;
  std::string title;
  std::string tooltip;
  bool item_is_menu = false;
  GVariant* pixmaps = nullptr;
  std::function<void(const App&, const TrayIconEvent&)> on_icon_event;
  DbusmenuMenuitem* root = nullptr;
  DbusmenuServer* menu = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint object = 0;
  std::string name;     // our bus name, once owned
  std::string watcher;  // the watcher's unique name that holds our registration
  guint watch = 0;
};

namespace {

void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
  auto* tray = static_cast<TrayHolder*>(data);
  // The answer goes out before the app's handler runs, so the host does not wait for it. The
  // invocation is used up by this call and must not be touched again.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  using E = TrayIconEvent;
  std::optional<E> event;
  if (g_strcmp0(method, "Activate") == 0)
    event = E{E::Kind::Click, E::Button::Left, E::State::Up};
  else if (g_strcmp0(method, "SecondaryActivate") == 0)
    event = E{E::Kind::Click, E::Button::Middle, E::State::Up};
  else if (g_strcmp0(method, "ContextMenu") == 0)
    event = E{E::Kind::Click, E::Button::Right, E::State::Up};
  // Scroll gets its answer above but yields no event. The x and y that a host sends are not passed
  // on either.
  if (!event || !tray->on_icon_event) return;
  if (auto app = tray->app.lock()) tray->on_icon_event(app->handle(), *event);
}

// Serves property reads straight from the TrayHolder. GDBus takes over the returned variant,
// whether floating or referenced.
GVariant* on_item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer data) {
  const auto* tray = static_cast<TrayHolder*>(data);
  const std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(tray->id.c_str());
  if (name == "Title") return g_variant_new_string(tray->title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "IconName") return g_variant_new_string("");
  // The pixmaps are kept for later reads, so an extra reference is handed out; without it the
  // first read would use up the holder's own.
  if (name == "IconPixmap") return g_variant_ref(tray->pixmaps);
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         tray->tooltip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(tray->item_is_menu);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Asked without blocking the loop: a watcher may read the item before it answers.
std::expected<void, std::string> register_with(GDBusConnection* bus, const std::string& name) {
  // Lives on this stack frame while the callback writes into it, so the function must not return
  // before done is set.
  struct Answer {
    bool done = false;
    GVariant* reply = nullptr;
    GError* error = nullptr;
  } answer;
  g_dbus_connection_call(
      bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        answer->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &answer->error);
        answer->done = true;
      },
      &answer);
  // The call's own time-out ends it, so this wait always ends.
  iterate_until([&answer] { return answer.done; });
  if (!answer.reply)
    return std::unexpected("no tray: the status notifier watcher did not take the item (" +
                           take_message(answer.error) + ")");
  g_variant_unref(answer.reply);
  return {};
}

// Returns the unique connection name behind the watcher's well-known name. A restarted watcher has
// another one, which is how on_watcher_appeared tells them apart.
std::expected<std::string, std::string> watcher_owner(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBus, kBusPath, kBus, "GetNameOwner",
                                                g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kAnswerMs, nullptr, &error);
  if (!reply) return std::unexpected("no tray: no status notifier watcher (" + take_message(error) + ")");
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  // The "&s" format only borrows the text from the reply, so it is copied before the reply is
  // released.
  std::string text = owner;
  g_variant_unref(reply);
  return text;
}

// Without the do-not-queue flag the bus would put us in line for a taken name. With it, anything
// but primary ownership is an error right away.
std::expected<void, std::string> own_name(GDBusConnection* bus, const std::string& name) {
  constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBus, kBusPath, kBus, "RequestName",
                                                g_variant_new("(su)", name.c_str(), kDoNotQueue),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kAnswerMs, nullptr,
                                                &error);
  if (!reply) return std::unexpected("the tray's bus name " + name + " could not be taken: " + take_message(error));
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  if (outcome != kPrimaryOwner) return std::unexpected("the tray's bus name " + name + " is taken");
  return {};
}

// A panel that restarts brings a new watcher, which knows nothing of the item.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  auto* tray = static_cast<TrayHolder*>(data);
  // The watch also reports the owner present when it starts. build_tray has already registered
  // with that one and stored its name, so this test avoids a second registration.
  if (tray->watcher == owner) return;
  tray->watcher = owner;
  // Sent without a callback, so a refusal goes unnoticed here and the tray stays as it is.
  g_dbus_connection_call(bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", tray->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerMs,
                         nullptr, nullptr, nullptr);
}

// Forgets the owner, so the next watcher to appear is registered with.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<TrayHolder*>(data)->watcher.clear();
}

}  // namespace

// Undoes build_tray and accepts a holder at any stage, null included. The watch and the object go
// first because their callbacks use the holder; the bus reference goes last because the steps
// before it need the connection.
void release_tray(TrayHolder* tray) {
  if (!tray) return;
  if (tray->watch) g_bus_unwatch_name(tray->watch);
  if (tray->object) g_dbus_connection_unregister_object(tray->bus, tray->object);
  if (!tray->name.empty())
    g_dbus_connection_call(tray->bus, kBus, kBusPath, kBus, "ReleaseName", g_variant_new("(s)", tray->name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  if (tray->menu) g_object_unref(tray->menu);
  if (tray->root) g_object_unref(tray->root);
  if (tray->info) g_dbus_node_info_unref(tray->info);
  if (tray->pixmaps) g_variant_unref(tray->pixmaps);
  if (tray->bus) g_object_unref(tray->bus);
  delete tray;
}

// Builds in the order in which others will look: menu, item object, bus name, and only then the
// registration that makes a host read them. The app gets the tray at the very end, once every step
// has worked.
std::expected<void, Error> App::build_tray(TrayOptions options) const {
  auto& app = *shared_;
  if (!app.on_main()) return std::unexpected(Error{"the tray is built on the main thread"});
  if (app.tray) return std::unexpected(Error{"the tray exists already"});
  GError* bus_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (!bus) return std::unexpected(Error{"no tray: no session bus (" + take_message(bus_error) + ")"});
  // From here on each early return runs release_tray, which undoes just the steps already taken.
  // That covers the bus reference too, once it is stored in the next line.
  std::unique_ptr<TrayHolder, void (*)(TrayHolder*)> tray(new TrayHolder, release_tray);
  tray->bus = bus;
  if (auto host = host_present(bus); !host) return std::unexpected(Error{host.error()});
  auto pixmaps = icon_pixmaps(options.icon);
  if (!pixmaps) return std::unexpected(Error{pixmaps.error()});
  tray->pixmaps = *pixmaps;
  tray->app = app.weak_from_this();
  tray->id = options.id;
  tray->title = options.title;
  tray->tooltip = options.tooltip;
  tray->item_is_menu = options.menu_on_left_click;
  tray->on_icon_event = std::move(options.on_icon_event);

  tray->root = dbusmenu_menuitem_new();
  for (const auto& item : options.menu) {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(item.text).c_str());
    dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
    // Each entry gets its own binding with a copy of the on_menu callback; the closure's destroy
    // function deletes it together with the entry.
    g_signal_connect_data(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                          new MenuBinding{app.weak_from_this(), item.id, options.on_menu},
                          [](gpointer p, GClosure*) { delete static_cast<MenuBinding*>(p); }, GConnectFlags(0));
    dbusmenu_menuitem_child_append(tray->root, entry);
    // The root took its own reference when the entry was appended, so ours is dropped and the
    // entry lives as long as the menu.
    g_object_unref(entry);
  }
  tray->menu = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(tray->menu, tray->root);
  // The item's Menu property names this path, so the menu has to be there before a host can learn
  // of the item.
  if (!await_menu(bus)) return std::unexpected(Error{"the tray menu could not be exported"});

  tray->info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_item_call, on_item_get, nullptr, {}};
  GError* object_error = nullptr;
  // Calls and property reads may arrive from now on, so the fields that on_item_get reads are
  // already filled in. The raw pointer stays good until release_tray unregisters the object.
  tray->object = g_dbus_connection_register_object(bus, kItemPath, tray->info->interfaces[0], &vtable, tray.get(),
                                                   nullptr, &object_error);
  if (!tray->object) return std::unexpected(Error{"the tray icon could not be exported: " + take_message(object_error)});
  // Process id and counter together make the name: in process 4242 the first tray ends in
  // "-4242-1", the next in "-4242-2".
  const std::string name =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++built_items);
  if (auto owned = own_name(bus, name); !owned) return std::unexpected(Error{owned.error()});
  // Stored only after the name is owned, so release_tray never gives back one that was not taken.
  tray->name = name;
  // Read before registering on purpose. If the watcher is replaced in between, the stored owner is
  // the old one, the watch below reports a different one, and the item is registered again. Read
  // afterwards, the new watcher could be mistaken for one that has the item.
  auto owner = watcher_owner(bus);
  if (!owner) return std::unexpected(Error{owner.error()});
  if (auto registered = register_with(bus, name); !registered) return std::unexpected(Error{registered.error()});
  tray->watcher = *owner;
  tray->watch = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                               on_watcher_vanished, tray.get(), nullptr);
  // Moving the pointer leaves the holder at its address, so the object and the watch keep valid
  // data.
  app.tray = std::move(tray);
  return {};
}

}  // namespace quarvel::framework
