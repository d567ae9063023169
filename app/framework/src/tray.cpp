// The tray icon as a status-notifier item, through libayatana-appindicator loaded at run
// time so that the program starts where it is missing. An app indicator opens its menu on
// every click and reports no click of its own, and shows the title in place of a tooltip.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "shared.hpp"

namespace quarvel::framework {

namespace {

struct Indicator {
  using New = GObject* (*)(const char* id, const char* icon, int category);
  using SetStatus = void (*)(GObject*, int);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetIconFull = void (*)(GObject*, const char*, const char*);
  using SetThemePath = void (*)(GObject*, const char*);
  using SetTitle = void (*)(GObject*, const char*);
  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetThemePath set_icon_theme_path = nullptr;
  SetTitle set_title = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

std::expected<Indicator, std::string> load_indicator() {
  static void* library = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::unexpected(std::string("no tray: libayatana-appindicator3 is not installed"));
  Indicator api;
  api.make = reinterpret_cast<Indicator::New>(dlsym(library, "app_indicator_new"));
  api.set_status = reinterpret_cast<Indicator::SetStatus>(dlsym(library, "app_indicator_set_status"));
  api.set_menu = reinterpret_cast<Indicator::SetMenu>(dlsym(library, "app_indicator_set_menu"));
  api.set_icon_full = reinterpret_cast<Indicator::SetIconFull>(dlsym(library, "app_indicator_set_icon_full"));
  api.set_icon_theme_path =
      reinterpret_cast<Indicator::SetThemePath>(dlsym(library, "app_indicator_set_icon_theme_path"));
  api.set_title = reinterpret_cast<Indicator::SetTitle>(dlsym(library, "app_indicator_set_title"));
  if (!api.make || !api.set_status || !api.set_menu || !api.set_icon_full || !api.set_icon_theme_path ||
      !api.set_title)
    return std::unexpected(std::string("no tray: libayatana-appindicator3 lacks the functions it needs"));
  return api;
}

// Is a status-notifier host there to show the item? Without one the library would fall
// back to an embedded icon that nothing shows.
std::expected<void, std::string> host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = "no tray: no session bus (" + std::string(error->message) + ")";
    g_error_free(error);
    return std::unexpected(text);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::unexpected(std::string("no tray: no status notifier host on the session bus"));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!registered) return std::unexpected(std::string("no tray: no status notifier host on the session bus"));
  return {};
}

struct MenuBinding {
  std::weak_ptr<AppShared> app;
  std::string id;
  std::function<void(const App&, std::string_view)> on_menu;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<MenuBinding*>(data);
  if (auto app = binding->app.lock(); app && binding->on_menu) binding->on_menu(app->handle(), binding->id);
}

std::expected<std::filesystem::path, std::string> write_icon(const Image& icon, const std::string& id) {
  auto pixels = icon.rgba();
  if (icon.width == 0 || pixels.size() < std::size_t(icon.width) * icon.height * 4)
    return std::unexpected(std::string("the tray icon has no pixels"));
  auto folder = std::filesystem::path(g_get_user_runtime_dir()) / ("quarvel-tray-" + std::to_string(getpid()));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("cannot create " + folder.string() + ": " + error.message());
  auto path = folder / (id + ".png");
  auto* bytes = g_bytes_new(pixels.data(), pixels.size());
  auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height),
                                           int(icon.width) * 4);
  GError* save_error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &save_error, nullptr);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
  if (!saved) {
    std::string text = "cannot write the tray icon: " + std::string(save_error->message);
    g_error_free(save_error);
    return std::unexpected(text);
  }
  return path;
}

}  // namespace

struct TrayHolder {
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon;
};

void release_tray(TrayHolder* tray) {
  if (!tray) return;
  if (tray->indicator) g_object_unref(tray->indicator);
  if (tray->menu) gtk_widget_destroy(tray->menu);
  if (!tray->icon.empty()) {
    std::error_code ignored;
    std::filesystem::remove(tray->icon, ignored);
    std::filesystem::remove(tray->icon.parent_path(), ignored);
  }
  delete tray;
}

std::expected<void, Error> App::build_tray(TrayOptions options) const {
  auto& app = *shared_;
  if (!app.on_main()) return std::unexpected(Error{"the tray is built on the main thread"});
  if (app.tray) return std::unexpected(Error{"the tray exists already"});
  auto api = load_indicator();
  if (!api) return std::unexpected(Error{api.error()});
  if (auto host = host_present(); !host) return std::unexpected(Error{host.error()});
  std::unique_ptr<TrayHolder, void (*)(TrayHolder*)> tray(new TrayHolder, release_tray);
  if (options.icon) {
    auto icon = write_icon(*options.icon, options.id);
    if (!icon) return std::unexpected(Error{icon.error()});
    tray->icon = *icon;
  }
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const auto& item : options.menu) {
    auto* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                          new MenuBinding{app.weak_from_this(), item.id, options.on_menu},
                          [](gpointer p, GClosure*) { delete static_cast<MenuBinding*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
    gtk_widget_show(widget);
  }
  tray->indicator = api->make(options.id.c_str(), "", kCategoryApplicationStatus);
  if (!tray->indicator) return std::unexpected(Error{"the tray icon could not be made"});
  if (!tray->icon.empty()) {
    api->set_icon_theme_path(tray->indicator, tray->icon.parent_path().c_str());
    api->set_icon_full(tray->indicator, tray->icon.stem().c_str(), options.tooltip.c_str());
  }
  api->set_title(tray->indicator, options.tooltip.c_str());
  api->set_menu(tray->indicator, GTK_MENU(tray->menu));
  api->set_status(tray->indicator, kStatusActive);
  app.tray = std::move(tray);
  return {};
}

}  // namespace quarvel::framework
