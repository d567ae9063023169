// The framework's own commands that the page may call once the gate let them through.
#include <thread>

#include "shared.hpp"

namespace quarvel::framework {

namespace {

constexpr std::string_view kFrameworkVersion = "0.1.0";

using Body = void (*)(AppShared&, Invocation&);

// Outer none: the call was refused. Inner none: the argument is absent or null.
std::optional<std::optional<std::string>> optional_text_arg(Invocation& call, const char* key) {
  auto found = call.args.find(key);
  // The inner type is spelled out because a bare nullopt would set the outer level and read as a
  // refusal.
  if (found == call.args.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) {
    call.responder.reject_text(refusals::invalid_args(key, call.command, "expected a string"));
    return std::nullopt;
  }
  return found->get<std::string>();
}

// For required text; null counts as missing. When this returns none the call has already been
// refused, so the caller just returns.
std::optional<std::string> text_arg(Invocation& call, const char* key) {
  auto text = optional_text_arg(call, key);
  // optional_text_arg has answered with the type error; answering again here would be dropped by
  // the channel.
  if (!text) return std::nullopt;
  if (!*text)
    call.responder.reject_text(refusals::invalid_args(key, call.command, refusals::missing_key(call.command, key)));
  // After a refusal for a missing key this is the inner none, so the caller sees one kind of
  // failure.
  return *text;
}

// Like text_arg, none means that the refusal is already sent. Null is present but no number, so it
// gets the type message, not the missing key one.
std::optional<std::uint64_t> number_arg(Invocation& call, const char* key) {
  auto found = call.args.find(key);
  if (found == call.args.end()) {
    call.responder.reject_text(refusals::invalid_args(key, call.command, refusals::missing_key(call.command, key)));
    return std::nullopt;
  }
  // JSON integers written without a minus sign parse as unsigned; -1, 1.0 and "7" are refused.
  if (!found->is_number_unsigned()) {
    call.responder.reject_text(refusals::invalid_args(key, call.command, "expected an unsigned integer"));
    return std::nullopt;
  }
  return found->get<std::uint64_t>();
}

// ---- app ----
void app_version(AppShared& app, Invocation& call) { call.responder.resolve(app.context.package.version.text()); }
void app_name(AppShared& app, Invocation& call) { call.responder.resolve(app.context.package.name); }
void app_identifier(AppShared& app, Invocation& call) {
  call.responder.resolve(app.context.configuration.identifier);
}
void app_framework_version(AppShared&, Invocation& call) { call.responder.resolve(kFrameworkVersion); }
void app_bundle_type(AppShared&, Invocation& call) {
  auto kind = package_kind();
  // A build without a package kind answers null, so the page can tell it from a named kind.
  call.responder.resolve(kind ? Json(package_kind_name(*kind)) : Json(nullptr));
}
void app_supports_multiple_windows(AppShared&, Invocation& call) { call.responder.resolve(false); }

// ---- event ----
void event_listen(AppShared& app, Invocation& call) {
  auto event = text_arg(call, "event");
  if (!event) return;
  auto handler = number_arg(call, "handler");
  if (!handler) return;
  // The listener is filed under the calling web view. The page needs the returned number as
  // eventId to unlisten.
  call.responder.resolve(add_listener(app, call.webview, *event, *handler));
}

void event_unlisten(AppShared& app, Invocation& call) {
  auto event = text_arg(call, "event");
  if (!event) return;
  auto id = number_arg(call, "eventId");
  if (!id) return;
  // Web view, event name and id together pick the listener, so a page reaches just those filed
  // under its own label. The answer is null whether or not one was found.
  remove_listener(app, call.webview, *event, *id);
  call.responder.resolve(nullptr);
}

void event_emit(AppShared& app, Invocation& call) {
  auto event = text_arg(call, "event");
  if (!event) return;
  // No target means every web view, and a missing payload is sent as null. value() throws unless
  // args is an object, which text_arg has settled by finding the event in it.
  emit_event(app, std::nullopt, *event, call.args.value("payload", Json()));
  call.responder.resolve(nullptr);
}

// The target names a web view by label; a target of kind "Any" reaches every one.
void event_emit_to(AppShared& app, Invocation& call) {
  auto event = text_arg(call, "event");
  if (!event) return;
  std::optional<std::string> only;
  if (auto target = call.args.find("target"); target != call.args.end() && target->is_object()) {
    auto kind = target->find("kind");
    if (kind == target->end() || !kind->is_string())
      return call.responder.reject_text(refusals::invalid_args("target", call.command, "expected a target with a kind"));
    // Kinds other than "Any" are treated alike: {"kind":"Window","label":"main"} limits the event
    // to the label main.
    if (*kind != "Any") {
      auto label = target->find("label");
      if (label == target->end() || !label->is_string())
        return call.responder.reject_text(
            refusals::invalid_args("target", call.command, "expected a target with a label"));
      only = label->get<std::string>();
    }
  }
  emit_event(app, only, *event, call.args.value("payload", Json()));
  call.responder.resolve(nullptr);
}

// ---- dialog ----
// The options as the page sends them: directory, multiple, title, defaultPath.
std::optional<DialogOptions> dialog_options(Invocation& call) {
  // Sends the refusal and yields none, so "return refuse(...)" both answers the call and ends the
  // parsing.
  auto refuse = [&](const std::string& reason) {
    call.responder.reject_text(refusals::invalid_args("options", call.command, reason));
    return std::nullopt;
  };
  DialogOptions options;
  auto found = call.args.find("options");
  // Absent options mean the defaults, but an explicit null is not an object and is refused.
  if (found == call.args.end()) return options;
  if (!found->is_object()) return refuse("expected an object");
  // Each key is paired with a pointer to the field it fills. Absent or null values keep the
  // field's default, and unknown keys are not looked at.
  for (auto [key, flag] : {std::pair{"directory", &options.directory}, std::pair{"multiple", &options.multiple}}) {
    auto value = found->find(key);
    if (value == found->end() || value->is_null()) continue;
    if (!value->is_boolean()) return refuse("`" + std::string(key) + "` must be a boolean");
    *flag = value->get<bool>();
  }
  for (auto [key, text] : {std::pair{"title", &options.title}, std::pair{"defaultPath", &options.default_path}}) {
    auto value = found->find(key);
    if (value == found->end() || value->is_null()) continue;
    if (!value->is_string()) return refuse("`" + std::string(key) + "` must be a string");
    *text = value->get<std::string>();
  }
  return options;
}

void dialog_open(AppShared& app, Invocation& call) {
  if (!app.dialog) return call.responder.reject_text("the dialog component is not registered");
  // Nothing is answered here on success: open_dialog receives the responder for that. Bad options
  // were already refused in dialog_options.
  if (auto options = dialog_options(call)) open_dialog(app, call.window, *options, false, call.responder);
}
void dialog_save(AppShared& app, Invocation& call) {
  if (!app.dialog) return call.responder.reject_text("the dialog component is not registered");
  if (auto options = dialog_options(call)) open_dialog(app, call.window, *options, true, call.responder);
}

// ---- opener ----
// The desktop's programs may take a while to answer; the window thread does not wait.
template <class Work>
void off_main(Responder responder, Work work) {
  // The detached thread outlives this call, so it holds copies of the responder and the work.
  // Whatever the work uses must be owned by it, not borrowed from the Invocation. The lambda is
  // mutable because the responder's methods are not const.
  std::thread([responder, work]() mutable {
    auto done = work();
    if (done) responder.resolve(nullptr);
    else responder.reject_text(done.error());
  }).detach();
}

void opener_open_url(AppShared& app, Invocation& call) {
  if (!app.opener) return call.responder.reject_text("the opener component is not registered");
  auto url = text_arg(call, "url");
  if (!url) return;
  std::optional<std::string> with;
  if (auto found = call.args.find("with"); found != call.args.end() && found->is_string())
    with = found->get<std::string>();
  Scope scope;
  {
    // The lock covers just the lookup; the scope is copied out so that matching runs without
    // holding up other users of the authority.
    std::lock_guard lock(app.authority_mutex);
    scope = app.context.command_authority.scope_of("opener", call.grants);
  }
  // An entry counts if it is an object with a text url that parses as a glob; one match is enough.
  auto matches = [&](const std::vector<Json>& entries) {
    for (const auto& entry : entries) {
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) continue;
      if (auto glob = Glob::parse(entry["url"].get<std::string>()); glob && glob->matches(*url)) return true;
    }
    return false;
  };
  // Deny wins over allow: a url matched by both lists is refused, and an empty allow list refuses
  // every url.
  if (matches(scope.deny) || !matches(scope.allow))
    return call.responder.reject_text("Not allowed to open url " + *url + (with ? " with " + *with : ""));
  // The shared pointer keeps the application and its opener alive until the thread is done.
  off_main(call.responder, [shared = app.shared_from_this(), url = *url, with] { return shared->opener->open_url(url, with); });
}

void opener_reveal(AppShared& app, Invocation& call) {
  if (!app.opener) return call.responder.reject_text("the opener component is not registered");
  std::vector<std::string> paths;
  auto found = call.args.find("paths");
  // A single "path" is accepted when "paths" is absent; if both are given, "paths" is used.
  if (found == call.args.end()) found = call.args.find("path");
  if (found == call.args.end())
    return call.responder.reject_text(
        refusals::invalid_args("paths", call.command, refusals::missing_key(call.command, "paths")));
  // Text gives one path and an array gives its text elements; other elements are skipped.
  if (found->is_string()) paths.push_back(found->get<std::string>());
  else if (found->is_array())
    for (const auto& p : *found)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  // Catches an empty array, an array without text and values of another type. reveal_item_in_dir
  // reads the first path, so the list must not be empty.
  if (paths.empty()) return call.responder.reject_text(refusals::invalid_args("paths", call.command, "expected paths"));
  // Asking the file manager can block for seconds, hence the thread; paths is copied into the
  // work.
  off_main(call.responder, [shared = app.shared_from_this(), paths] { return shared->opener->reveal_item_in_dir(paths); });
}

// ---- window: read-only questions about the calling window ----
template <class F>
void about_window(AppShared& app, Invocation& call, F answer) {
  // Without a label the question is about the calling window. A label of the wrong type has
  // already been refused.
  auto given = optional_text_arg(call, "label");
  if (!given) return;
  auto label = given->value_or(call.window);
  // The record is borrowed from the window list, which belongs to the main thread, so these
  // commands must run there. The answer is computed at once, before the list can change.
  auto* window = app.find_window(label);
  if (!window) return call.responder.reject_text("window not found: " + label);
  call.responder.resolve(answer(*window));
}

void window_title(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) { return Json(gtk_window_get_title(GTK_WINDOW(w.window))); });
}
void window_is_visible(AppShared& app, Invocation& call) {
  // GTK's gboolean is an int; without the conversion the page would get 1 or 0 in place of true or
  // false.
  about_window(app, call, [](WindowRecord& w) { return Json(bool(gtk_widget_get_visible(w.window))); });
}
void window_is_focused(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) { return Json(bool(gtk_window_is_active(GTK_WINDOW(w.window)))); });
}
void window_is_resizable(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) { return Json(bool(gtk_window_get_resizable(GTK_WINDOW(w.window)))); });
}
void window_is_decorated(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) { return Json(bool(gtk_window_get_decorated(GTK_WINDOW(w.window)))); });
}
void window_is_maximized(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) { return Json(bool(gtk_window_is_maximized(GTK_WINDOW(w.window)))); });
}
void window_scale_factor(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) { return Json(gtk_widget_get_scale_factor(w.window)); });
}
void window_inner_size(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) {
    // GTK measures in logical pixels and the page gets physical ones: a view of 800 by 600 at
    // scale 2 answers 1600 by 1200. The view is measured, not the window, so decorations are left
    // out.
    int scale = gtk_widget_get_scale_factor(w.window);
    return Json{{"width", gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) * scale},
                {"height", gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) * scale}};
  });
}
// The GDK window exists only once the widget is realized; before that every state reads as false.
bool window_state(WindowRecord& w, GdkWindowState flag) {
  auto* gdk = gtk_widget_get_window(w.window);
  return gdk && (gdk_window_get_state(gdk) & flag);
}
void window_is_minimized(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) { return Json(window_state(w, GDK_WINDOW_STATE_ICONIFIED)); });
}
void window_is_fullscreen(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) { return Json(window_state(w, GDK_WINDOW_STATE_FULLSCREEN)); });
}
void window_is_always_on_top(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) { return Json(window_state(w, GDK_WINDOW_STATE_ABOVE)); });
}
void window_is_enabled(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) { return Json(bool(gtk_widget_get_sensitive(w.window))); });
}
// GTK windows can always be closed, minimised and maximised here.
void window_always_true(AppShared& app, Invocation& call) {
  // The answer is fixed, but about_window still refuses an unknown label.
  about_window(app, call, [](WindowRecord&) { return Json(true); });
}
void window_outer_size(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) {
    int scale = gtk_widget_get_scale_factor(w.window);
    int width = 0, height = 0;
    if (auto* gdk = gtk_widget_get_window(w.window)) {
      GdkRectangle frame;
      // The frame extents include the window manager's decorations where it reports them. An
      // unrealized window has no frame and answers 0 by 0.
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    }
    return Json{{"width", width * scale}, {"height", height * scale}};
  });
}
void window_outer_position(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) {
    int scale = gtk_widget_get_scale_factor(w.window);
    int x = 0, y = 0;
    // Gives the corner of the frame, decorations included, while window_inner_position asks for
    // the origin of the view's own GDK window. Both stay at 0, 0 until realized.
    if (auto* gdk = gtk_widget_get_window(w.window)) gdk_window_get_root_origin(gdk, &x, &y);
    return Json{{"x", x * scale}, {"y", y * scale}};
  });
}
void window_inner_position(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) {
    int scale = gtk_widget_get_scale_factor(w.window);
    int x = 0, y = 0;
    if (auto* gdk = gtk_widget_get_window(GTK_WIDGET(w.view))) gdk_window_get_origin(gdk, &x, &y);
    return Json{{"x", x * scale}, {"y", y * scale}};
  });
}
void window_theme(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord&) {
    // g_object_get writes through this pointer as a gboolean, so a C++ bool would be too small.
    gboolean dark = FALSE;
    // The setting holds for the whole application, so every known window gives the same answer;
    // the label is still checked.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  });
}
void window_internal_toggle_maximize(AppShared& app, Invocation& call) {
  about_window(app, call, [](WindowRecord& w) {
    // A window of fixed size is left as it is, and the page still gets null. Maximizing is a
    // request to the window manager, so is_maximized may change a little later.
    if (gtk_window_get_resizable(GTK_WINDOW(w.window))) {
      if (gtk_window_is_maximized(GTK_WINDOW(w.window))) gtk_window_unmaximize(GTK_WINDOW(w.window));
      else gtk_window_maximize(GTK_WINDOW(w.window));
    }
    return Json(nullptr);
  });
}
void window_get_all_windows(AppShared& app, Invocation& call) {
  // Starts as an array so that no windows give [] and not null.
  Json labels = Json::array();
  for (const auto& w : app.windows) labels.push_back(w.label);
  call.responder.resolve(labels);
}

// The names are views, which is sound here because the table below fills them from string
// literals.
struct Entry {
  std::string_view plugin;
  std::string_view command;
  Body body;
};

// A function is reachable from the page only through its row here. Several names may share one
// body, as the three that use window_always_true do.
constexpr Entry kCommands[] = {
    {"app", "version", app_version},
    {"app", "name", app_name},
    {"app", "identifier", app_identifier},
    {"app", "framework_version", app_framework_version},
    {"app", "bundle_type", app_bundle_type},
    {"app", "supports_multiple_windows", app_supports_multiple_windows},
    {"event", "listen", event_listen},
    {"event", "unlisten", event_unlisten},
    {"event", "emit", event_emit},
    {"event", "emit_to", event_emit_to},
    {"dialog", "open", dialog_open},
    {"dialog", "save", dialog_save},
    {"opener", "open_url", opener_open_url},
    {"opener", "reveal_item_in_dir", opener_reveal},
    {"window", "title", window_title},
    {"window", "is_visible", window_is_visible},
    {"window", "is_focused", window_is_focused},
    {"window", "is_resizable", window_is_resizable},
    {"window", "is_decorated", window_is_decorated},
    {"window", "is_maximized", window_is_maximized},
    {"window", "scale_factor", window_scale_factor},
    {"window", "inner_size", window_inner_size},
    {"window", "get_all_windows", window_get_all_windows},
    {"window", "is_minimized", window_is_minimized},
    {"window", "is_fullscreen", window_is_fullscreen},
    {"window", "is_always_on_top", window_is_always_on_top},
    {"window", "is_enabled", window_is_enabled},
    {"window", "is_closable", window_always_true},
    {"window", "is_maximizable", window_always_true},
    {"window", "is_minimizable", window_always_true},
    {"window", "outer_size", window_outer_size},
    {"window", "outer_position", window_outer_position},
    {"window", "inner_position", window_inner_position},
    {"window", "theme", window_theme},
    {"window", "internal_toggle_maximize", window_internal_toggle_maximize},
};

}  // namespace

// Looks the command up by plugin and name and runs it. Permission is not checked here, so the
// caller must have passed the gate first.
bool run_plugin_command(AppShared& app, const std::string& plugin, const std::string& command,
                        Invocation& call) {
  for (const auto& entry : kCommands) {
    // Both parts must match exactly, as "open" alone says nothing of its plugin. The first match
    // wins, so a repeated pair further down would not be reached.
    if (entry.plugin == plugin && entry.command == command) {
      entry.body(app, call);
      // True means that the command exists, not that it succeeded: it may have refused the call or
      // left the answer to another thread or a dialog.
      return true;
    }
  }
  // The call is still unanswered at this point, so the reply for an unknown command is left to the
  // caller.
  return false;
}

}  // namespace quarvel::framework
