// WebDriver sessions (WebKitWebDriver): only when the program was built for automation does
// the web context accept one; the session then drives the window's own view, and closing
// that view ends the program (the view's "close" destroys its window).
#include "shared.hpp"

namespace quarvel::framework {

namespace {

using WeakApp = std::weak_ptr<AppShared>;

void drop_weak(gpointer p, GClosure*) { delete static_cast<WeakApp*>(p); }

WebKitWebView* session_view(WebKitAutomationSession*, gpointer data) {
  auto app = static_cast<WeakApp*>(data)->lock();
  if (!app || app->windows.empty()) return nullptr;
  return app->windows.front().view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto app = static_cast<WeakApp*>(data)->lock();
  if (!app) return;
  const auto& config = app->context.configuration;
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, config.product_name.c_str());
  if (auto version = SemVer::parse(config.version))
    webkit_application_info_set_version(info, guint64(version->major), guint64(version->minor),
                                        guint64(version->patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect_data(session, "create-web-view", G_CALLBACK(session_view), new WeakApp(app), drop_weak,
                        GConnectFlags(0));
}

}  // namespace

void allow_automation(AppShared& app) {
  webkit_web_context_set_automation_allowed(app.web_context, TRUE);
  g_signal_connect_data(app.web_context, "automation-started", G_CALLBACK(on_automation_started),
                        new WeakApp(app.weak_from_this()), drop_weak, GConnectFlags(0));
}

}  // namespace quarvel::framework
