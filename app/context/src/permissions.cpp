// The permission manifests of the framework's plugins and the one capability of the
// application, resolved into the table that the framework's gate consults.
#include <functional>
#include <set>

#include "quarvel/app/context.hpp"

namespace quarvel::app {

namespace {

// Source row for one plugin's manifest. Commands keep their underscores because they become part
// of the call key, while defaults name permissions: is_enabled in the first list appears as
// allow-is-enabled in the second.
struct ManifestData {
  std::string_view key;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> defaults;  // bare identifiers, or references to other manifests
};

// Built once, on the first call. A command without a matching default, such as exit of core:app,
// still gets its permissions but is not granted through the default set. A default must be spelt
// exactly like the generated identifier, dashes included, because permission_table looks it up by
// exact text.
const std::vector<ManifestData>& manifest_data() {
  static const std::vector<ManifestData> data = {
    {"autostart",
     {"disable", "enable", "is_enabled"},
     {"allow-enable", "allow-disable", "allow-is-enabled"}},
    {"core",
     {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default", "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers", "framework_version", "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "version"},
     {"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type", "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event",
     {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
    {"core:resources",
     {"close"},
     {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews", "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
     {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier", "allow-internal-toggle-maximize"}},
    {"dialog",
     {"message", "open", "save"},
     {"allow-message", "allow-save", "allow-open"}},
    {"opener",
     {"open_path", "open_url", "reveal_item_in_dir"},
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  return data;
}

// Gives the form used in permission identifiers: set_icon_as_template becomes
// set-icon-as-template.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

framework::Permission allow(std::string identifier, std::string_view command) {
  framework::Permission p;
  p.identifier = std::move(identifier);
  p.allow.emplace_back(command);
  return p;
}

// Puts the command on the deny side only. The non-empty deny list keeps permission_table from
// taking this for a permission that carries just a scope.
framework::Permission deny(std::string identifier, std::string_view command) {
  framework::Permission p;
  p.identifier = std::move(identifier);
  p.deny.emplace_back(command);
  return p;
}

// Each entry is an object whose one member, url, holds a pattern. The shared list is copied into
// the scope of allow-default-urls.
const std::vector<framework::Json>& default_urls() {
  static const std::vector<framework::Json> urls = {
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  return urls;
}

// Patterns come from literals in this code, so one that fails to parse is a broken constant and
// raises ContextPanic.
framework::Glob glob(std::string_view pattern) {
  auto parsed = framework::Glob::parse(pattern);
  if (!parsed) throw ContextPanic{"called `Result::unwrap()` on an `Err` value: bad glob " + std::string(pattern)};
  return *parsed;
}

}  // namespace

// Expands each data row into a manifest. A command yields two permissions: remove_at of core:menu
// becomes allow-remove-at and deny-remove-at, both naming the command remove_at. Nothing is
// granted here; permission_table picks from the result.
std::map<std::string, framework::PluginManifest> permission_manifests() {
  std::map<std::string, framework::PluginManifest> manifests;
  for (const auto& data : manifest_data()) {
    framework::PluginManifest manifest;
    // The map copies the identifier for its key before the permission is moved into the value. An
    // identifier added twice keeps its first permission, since emplace does not overwrite.
    auto add = [&](framework::Permission p) { manifest.permissions.emplace(p.identifier, std::move(p)); };
    for (auto command : data.commands) {
      add(allow("allow-" + dashed(command), command));
      add(deny("deny-" + dashed(command), command));
    }
    if (data.key == "dialog") {
      // ask and confirm are not commands in the data: their permissions name message, so allowing
      // either one admits the message command.
      for (auto name : {"ask", "confirm"}) {
        add(allow(std::string("allow-") + name, "message"));
        add(deny(std::string("deny-") + name, "message"));
      }
    }
    if (data.key == "opener") {
      // This permission names no command, which is how permission_table recognises that its scope
      // belongs to the whole plugin.
      framework::Permission urls;
      urls.identifier = "allow-default-urls";
      urls.scope_allow = default_urls();
      add(std::move(urls));
    }
    manifest.default_set.assign(data.defaults.begin(), data.defaults.end());
    manifests.emplace(std::string(data.key), std::move(manifest));
  }
  return manifests;
}

// Walks references down to single permissions and records a grant for each command they allow.
// From core it reaches core:app:default, then allow-version in core:app, and ends with the key
// plugin:app|version. The manifests are only read, so the caller can move them on afterwards.
framework::PermissionTable permission_table(const std::map<std::string, framework::PluginManifest>& manifests) {
  framework::PermissionTable table;
  framework::CommandGrant grant;
  grant.context.local = true;
  // Keys granted so far. Two permissions may lead to one command, as allow-message and allow-ask
  // would, and the second then adds no further grant.
  std::set<std::string> seen;
  // The lambda calls itself through the std::function it captures by reference. The recursion ends
  // because core refers to the other core manifests and none of them refers back; a cycle among
  // the defaults would never end.
  std::function<void(const std::string&, const std::string&)> resolve = [&](const std::string& manifest_key,
                                                                          const std::string& identifier) {
    auto manifest = manifests.find(manifest_key);
    if (manifest == manifests.end()) return;
    // A built-in plugin is named in command keys without its "core:" prefix.
    std::string plugin = manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
    if (identifier == "default") {
      for (const auto& member : manifest->second.default_set) {
        // The last colon splits the reference, because manifest keys contain colons themselves:
        // core:window:default gives core:window and default. Without a colon, as in allow-version,
        // the name belongs to the current manifest.
        auto colon = member.rfind(':');
        if (colon == std::string::npos) resolve(manifest_key, member);
        else resolve(member.substr(0, colon), member.substr(colon + 1));
      }
      return;
    }
    auto permission = manifest->second.permissions.find(identifier);
    // An unknown permission is passed over silently, like an unknown manifest above, so a misspelt
    // default shows only as a command missing from the table.
    if (permission == manifest->second.permissions.end()) return;
    for (const auto& command : permission->second.allow) {
      auto key = "plugin:" + plugin + "|" + command;
      if (seen.insert(key).second) {
        // One grant object is copied into each entry: local pages, the window label main, no web
        // view list and no command scope.
        grant.windows = {glob("main")};
        table.allowed[key].push_back(grant);
      }
    }
    // A permission that neither allows nor denies a command carries only scopes, and these apply
    // to the plugin as a whole. allow-default-urls takes this path and puts its four patterns
    // under opener; allow-open-url does not, as it names open_url.
    if (permission->second.allow.empty() && permission->second.deny.empty()) {
      auto& scope = table.global_scopes[plugin];
      scope.allow.insert(scope.allow.end(), permission->second.scope_allow.begin(),
                         permission->second.scope_allow.end());
      scope.deny.insert(scope.deny.end(), permission->second.scope_deny.begin(), permission->second.scope_deny.end());
    }
  };
  // autostart and updater have manifests but are not resolved here, so the table holds no grant
  // for their commands.
  for (auto capability : {"core", "dialog", "opener"}) resolve(capability, "default");
  table.has_app_manifest = false;
  return table;
}

}  // namespace quarvel::app
