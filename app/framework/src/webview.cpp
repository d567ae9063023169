/*
 * Answers requests of custom URI schemes and builds the windows whose web views load them.
 * register_schemes creates the shared web context, which create_window hands to the view, so it
 * has to run first. A request passes through on_scheme_request into a reference-counted
 * SchemeReply; its answer may come from another thread and is posted back to the main thread. The
 * signal handlers hold the application weakly and look the view up in its window list to decide
 * about navigation, closing and listener cleanup.
 */
#include <libsoup/soup.h>

#include <thread>

#include "quarvel/framework/asset_protocol.hpp"
#include "shared.hpp"

namespace quarvel::framework {

// One request of a custom scheme; finished once on the main thread.
struct SchemeReply {
  std::weak_ptr<AppShared> app;
  // An owned reference. finish takes it out and leaves null, so the destructor cannot release it a
  // second time.
  WebKitURISchemeRequest* request;
  // Whoever exchanges this from false to true may call finish, which settles a race between
  // several respond calls and the destructor.
  std::atomic<bool> answered{false};

  SchemeReply(std::weak_ptr<AppShared> app, WebKitURISchemeRequest* request)
      : app(std::move(app)), request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~SchemeReply() {
    // When the last holder goes away without an answer, the page gets an empty 500 reply and its
    // request does not stay pending.
    if (!answered.exchange(true)) finish({500, {}, {}});
    else if (request) g_object_unref(request);
  }

  static SchemeResponder responder(std::shared_ptr<SchemeReply> reply) {
    return SchemeResponder(std::move(reply));
  }

  void finish(SchemeResponse response) {
    auto* req = request;
    request = nullptr;
    // The closure carries the request and the body itself, because this SchemeReply may be
    // destroyed before the main thread runs it.
    auto send = [req, response = std::move(response)] {
      // g_bytes_new copies the body, so WebKit can go on reading the stream after the closure is
      // gone.
      auto* bytes = g_bytes_new(response.body.data(), response.body.size());
      auto* stream = g_memory_input_stream_new_from_bytes(bytes);
      // The length is known, so an empty body is sent as 0 and not as -1, which would mean
      // unknown.
      auto* reply = webkit_uri_scheme_response_new(stream, gint64(response.body.size()));
      webkit_uri_scheme_response_set_status(reply, guint(response.status),
                                            soup_status_get_phrase(guint(response.status)));
      auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Header names compare without case. WebKit takes the content type separately from the
        // header list, so it is set in both places.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
          webkit_uri_scheme_response_set_content_type(reply, value.c_str());
      }
      // The reply takes ownership of the headers, which is why they are not released below.
      webkit_uri_scheme_response_set_http_headers(reply, headers);
      webkit_uri_scheme_request_finish_with_response(req, reply);
      g_object_unref(reply);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      // Balances the reference taken in the constructor.
      g_object_unref(req);
    };
    // Once the application is gone its web view is too; nothing is touched off the main
    // thread then.
    if (auto shared = app.lock()) shared->run_on_main(std::move(send));
  }
};

void SchemeResponder::respond(SchemeResponse response) {
  // The first answer wins; a later one is dropped silently.
  if (reply_->answered.exchange(true)) return;
  reply_->finish(std::move(response));
}

namespace {

// User data of one registered scheme, owned by the web context and deleted by the callback given
// in register_one.
struct SchemeBinding {
  std::weak_ptr<AppShared> app;
  SchemeHandler handler;  // empty: the embedded assets
};

// A null or empty path becomes "/", so handlers get a path that is not empty.
std::string request_path(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  return path && *path ? path : "/";
}

// Looks the asset up on a detached thread to keep the main thread free. The thread holds the
// application strongly, because the assets and the configuration belong to its context.
void serve_assets(std::shared_ptr<AppShared> app, std::string path, SchemeResponder responder) {
  std::thread([app = std::move(app), path = std::move(path), responder]() mutable {
    SchemeResponse response;
    if (!app->context.web_assets) {
      response.status = 404;
      responder.respond(std::move(response));
      return;
    }
    auto served = serve_asset(*app->context.web_assets, app->context.configuration, path);
    if (!served) {
      // A failed lookup passes on just its status; the body and the headers stay empty.
      response.status = served.error().status;
    } else {
      response.headers.emplace_back("Content-Type", served->mime);
      if (served->csp) response.headers.emplace_back("Content-Security-Policy", *served->csp);
      response.body = std::move(served->body);
    }
    responder.respond(std::move(response));
  }).detach();
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  auto app = binding->app.lock();
  // Without the application there is no run_on_main to post through, so the request is ended right
  // here with an error.
  if (!app) {
    auto* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The reply takes its own reference to the request, so the answer may come long after this
  // callback has returned.
  auto responder = SchemeReply::responder(std::make_shared<SchemeReply>(app, request));
  if (!binding->handler) {
    serve_assets(app, request_path(request), std::move(responder));
    return;
  }
  // The method may be null and then counts as GET.
  SchemeRequest call{webkit_uri_scheme_request_get_uri(request), request_path(request),
                     webkit_uri_scheme_request_get_http_method(request)
                         ? webkit_uri_scheme_request_get_http_method(request)
                         : "GET"};
  // The handler may answer at once or keep the responder for later; if it drops the responder, the
  // page gets the 500 from ~SchemeReply.
  binding->handler(app->handle(), call, std::move(responder));
}

void register_one(AppShared& app, const std::string& scheme, SchemeHandler handler) {
  auto* binding = new SchemeBinding{app.weak_from_this(), std::move(handler)};
  webkit_web_context_register_uri_scheme(app.web_context, scheme.c_str(), on_scheme_request, binding,
                                         [](gpointer p) { delete static_cast<SchemeBinding*>(p); });
  auto* security = webkit_web_context_get_security_manager(app.web_context);
  // Secure keeps WebKit from treating the scheme as mixed content, and CORS enabled permits
  // cross-origin requests to it, for example from an asset page to another registered scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::string origin_of(std::string_view uri) {
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin = g_uri_get_scheme(parsed);
  origin += "://";
  if (const char* host = g_uri_get_host(parsed)) origin += host;
  // GLib reports -1 when the URI names no port.
  if (int port = g_uri_get_port(parsed); port > 0) origin += ":" + std::to_string(port);
  g_uri_unref(parsed);
  return origin;
}

// Takes the text before the first colon as it stands, without changing case; without a colon the
// result is empty.
std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(uri.substr(0, colon));
}

// A document may only be the application's own page or the window's start page's origin.
bool document_allowed(const WindowRecord& window, std::string_view uri) {
  auto origin = origin_of(uri);
  // This check must come first: a start URL that does not parse also has an empty origin, and the
  // two would compare equal.
  if (origin.empty()) return false;
  return origin == kAssetOrigin || origin == origin_of(window.start_url);
}

// TRUE means the decision was made here; FALSE leaves it to WebKit, which by default lets the
// navigation go ahead.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto app = static_cast<std::weak_ptr<AppShared>*>(data)->lock();
  // Must precede the cast below, since a response decision is of a different class than a
  // navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !app) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto* window = app->find_window(view);
  // A view that is not in the window list is refused like a foreign address.
  if (!uri || !window || !document_allowed(*window, uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Returning null creates no view, so window.open yields null in the page.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_close(WebKitWebView* view, gpointer data) {
  auto app = static_cast<std::weak_ptr<AppShared>*>(data)->lock();
  if (!app) return;
  if (auto* window = app->find_window(view)) gtk_widget_destroy(window->window);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // At commit the old document is replaced, so its listeners are dropped. Waiting until the load
  // has finished would also remove those the new page registered meanwhile.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto app = static_cast<std::weak_ptr<AppShared>*>(data)->lock();
  if (!app) return;
  if (auto* window = app->find_window(view)) drop_listeners(*app, window->label);
}

// Each connection gets a weak pointer of its own on the heap, freed together with the signal
// closure. The handlers must lock it and cope with an application that has ended.
void connect_weak(gpointer instance, const char* signal, GCallback callback, AppShared& app) {
  g_signal_connect_data(instance, signal, callback, new std::weak_ptr<AppShared>(app.weak_from_this()),
                        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<AppShared>*>(p); },
                        GConnectFlags(0));
}

}  // namespace

void register_schemes(AppShared& app) {
  app.web_context = webkit_web_context_new();
  webkit_web_context_set_cache_model(app.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The empty handler marks the scheme as the one served from the embedded assets.
  register_one(app, std::string(kAssetScheme), {});
  for (const auto& [scheme, handler] : app.schemes) register_one(app, scheme, handler);
  if (app.automation) allow_automation(app);
}

// A URL with "://" is used unchanged; anything else is a path below the asset origin. "docs"
// becomes "/docs" there and an empty setting becomes "/".
std::string start_url_of(const WindowSettings& settings) {
  if (settings.url.find("://") != std::string::npos) return settings.url;
  auto path = settings.url;
  if (!path.starts_with('/')) path.insert(0, "/");
  return std::string(kAssetOrigin) + path;
}

// Not the same test as document_allowed: a remote start page may load but is not local, while a
// registered scheme counts as local on any host.
bool is_local_page(const AppShared& app, std::string_view uri) {
  auto origin = origin_of(uri);
  if (origin == kAssetOrigin) return true;
  auto scheme = scheme_of(uri);
  if (scheme == kAssetScheme) return true;
  for (const auto& [name, handler] : app.schemes)
    if (name == scheme) return true;
  return false;
}

// Needs the web context from register_schemes. The record is returned and not left in app.windows.
WindowRecord create_window(AppShared& app, const WindowSettings& settings) {
  WindowRecord record;
  record.label = settings.label;
  record.start_url = start_url_of(settings);
  auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), int(settings.width), int(settings.height));
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), settings.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  GdkGeometry limits{};
  int hints = 0;
  if (settings.min_width || settings.min_height) {
    limits.min_width = int(settings.min_width.value_or(0));
    limits.min_height = int(settings.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (settings.max_width || settings.max_height) {
    // The size limits come in pairs, so a missing one gets a value that does not restrict: a
    // maximum width of 800 alone gives 800 by 32767.
    limits.max_width = int(settings.max_width.value_or(G_MAXINT16));
    limits.max_height = int(settings.max_height.value_or(G_MAXINT16));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GdkWindowHints(hints));
  if (settings.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (settings.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));

  auto* manager = webkit_user_content_manager_new();
  // The bridge is attached before the view exists, so the first page already finds it.
  attach_bridge(app, manager, settings.label);
  auto* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_enable_javascript(web_settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  // Without accelerated compositing the web process at rest holds about half the memory.
  // WebDriver screenshots need compositing, so automation sessions keep it.
  if (!app.automation)
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The context, the content manager and the automation flag can be set only at construction,
  // hence g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                            "user-content-manager", manager, "settings", web_settings,
                                            "is-controlled-by-automation", app.automation ? TRUE : FALSE,
                                            nullptr));
  // The view keeps its own references to both objects, so the local ones are given up.
  g_object_unref(manager);
  g_object_unref(web_settings);
  connect_weak(view, "decide-policy", G_CALLBACK(on_decide_policy), app);
  connect_weak(view, "close", G_CALLBACK(on_close), app);
  connect_weak(view, "load-changed", G_CALLBACK(on_load_changed), app);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The view is shown even in a hidden window, so that showing the window later is enough.
  gtk_widget_show(GTK_WIDGET(view));
  record.window = window;
  record.view = view;
  // The policy handler looks the window up, so it must be known before the first load.
  app.windows.push_back(record);
  webkit_web_view_load_uri(view, record.start_url.c_str());
  // Removes the copy pushed above; this relies on nothing else having been appended in between.
  app.windows.pop_back();
  if (settings.visible) gtk_widget_show(window);
  return record;
}

}  // namespace quarvel::framework
