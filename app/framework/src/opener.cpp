/*
 * Opens paths and urls with the desktop's default program or a named one, and shows files in the
 * file manager. Paths are checked for existence and turned into file URIs before use. When the
 * options carry a launch function, it takes the place of both GIO launching and the session bus.
 * Failures come back as text.
 */
#include "quarvel/framework/opener.hpp"

#include <gio/gio.h>

namespace quarvel::framework {

namespace {

std::expected<void, std::string> gio_launch(const std::string& target, const std::optional<std::string>& with) {
  GError* error = nullptr;
  if (with) {
    // The program gets the target as one argument with no shell between, so blanks and quotes need
    // no escaping. Success means that it started, not that it could open the target.
    const char* argv[] = {with->c_str(), target.c_str(), nullptr};
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                       nullptr, &error)) {
      // The message belongs to the error, so it is copied before the error is freed.
      std::string text = error->message;
      g_error_free(error);
      return std::unexpected(text);
    }
    return {};
  }
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

std::expected<std::string, std::string> file_uri(const std::string& path) {
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return std::unexpected("the path " + path + " does not exist");
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string out = uri;
  g_free(uri);
  g_object_unref(file);
  return out;
}

// The file manager's ShowItems over the session bus; else the folder itself is opened.
std::expected<void, std::string> show_items(const OpenerOptions& options, const std::vector<std::string>& uris,
                                            const std::string& first_parent) {
  if (!options.launch) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      for (const auto& uri : uris) g_variant_builder_add(&builder, "s", uri.c_str());
      // Blocks for up to 5 seconds. The call takes over the builder's contents and the floating
      // arguments, so neither is freed here.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(ass)", &builder, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      g_object_unref(bus);
      // Without a bus or a reply, for example when no file manager offers the service, control
      // falls through to opening the folder.
      if (reply) {
        g_variant_unref(reply);
        return {};
      }
    }
  }
  auto folder = file_uri(first_parent);
  if (!folder) return std::unexpected(folder.error());
  return options.launch ? options.launch(*folder, std::nullopt) : gio_launch(*folder, std::nullopt);
}

}  // namespace

Opener::Opener(OpenerOptions options) : options_(std::move(options)) {}

std::expected<void, std::string> Opener::open_path(const std::string& path, const std::optional<std::string>& with) const {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  // A named program gets the plain path, while the default handler is looked up by URI.
  const auto& target = with ? path : *uri;
  return options_.launch ? options_.launch(target, with) : gio_launch(target, with);
}

std::expected<void, std::string> Opener::open_url(const std::string& url, const std::optional<std::string>& with) const {
  return options_.launch ? options_.launch(url, with) : gio_launch(url, with);
}

std::expected<void, std::string> Opener::reveal_item_in_dir(const std::vector<std::string>& paths) const {
  std::vector<std::string> uris;
  // One missing path ends the call before anything is shown.
  for (const auto& path : paths) {
    auto uri = file_uri(path);
    if (!uri) return std::unexpected(uri.error());
    uris.push_back(*uri);
  }
  // The fallback opens one folder: for /a/x and /b/y that is /a.
  gchar* parent = g_path_get_dirname(paths.front().c_str());
  std::string folder = parent;
  g_free(parent);
  return show_items(options_, uris, folder);
}

}  // namespace quarvel::framework
