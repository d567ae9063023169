/*
 * Keeps the page listeners of each web view and delivers events to them as scripts. The table is
 * shared between threads under listeners_mutex; emit_event builds its scripts under that lock,
 * releases it and hands them to the main thread, where the views may be used.
 */
#include "shared.hpp"

namespace quarvel::framework {

// The handler is the page's own callback number, while the returned id is unique across all views
// and is what remove_listener expects.
std::uint64_t add_listener(AppShared& app, const std::string& webview, const std::string& event,
                           std::uint64_t handler) {
  std::lock_guard lock(app.listeners_mutex);
  auto id = app.next_event_id++;
  app.listeners[webview][event].push_back({id, handler});
  return id;
}

void remove_listener(AppShared& app, const std::string& webview, const std::string& event,
                     std::uint64_t event_id) {
  std::lock_guard lock(app.listeners_mutex);
  auto view = app.listeners.find(webview);
  if (view == app.listeners.end()) return;
  auto found = view->second.find(event);
  if (found == view->second.end()) return;
  std::erase_if(found->second, [&](const Listener& l) { return l.event_id == event_id; });
  // Without this, emit_event would find the event with no listeners and run an empty script.
  if (found->second.empty()) view->second.erase(found);
}

void drop_listeners(AppShared& app, const std::string& webview) {
  std::lock_guard lock(app.listeners_mutex);
  app.listeners.erase(webview);
}

// One script per web view that calls each listener's callback with {event, id, payload}.
void emit_event(AppShared& app, std::optional<std::string> only_webview, std::string_view event,
                const Json& payload) {
  std::vector<std::pair<std::string, std::string>> scripts;
  {
    std::lock_guard lock(app.listeners_mutex);
    for (const auto& [webview, events] : app.listeners) {
      if (only_webview && *only_webview != webview) continue;
      auto found = events.find(std::string(event));
      if (found == events.end()) continue;
      std::string script;
      for (const auto& listener : found->second) {
        Json message = {{"event", event}, {"id", listener.event_id}, {"payload", payload}};
        // Bytes that are not UTF-8 are replaced, as the default handling would throw. Calls follow
        // the order of registration.
        script += "window.__QUARVEL_DELIVER__(" + std::to_string(listener.handler) + "," +
                  message.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
      }
      scripts.emplace_back(webview, std::move(script));
    }
  }
  if (scripts.empty()) return;
  // The scripts run later, so the application or a window may be gone by then and is looked up
  // again. A listener removed in between can still be called; the page's deliver function drops
  // that message if dropListener was told.
  app.run_on_main([weak = app.weak_from_this(), scripts = std::move(scripts)] {
    auto shared = weak.lock();
    if (!shared) return;
    for (const auto& [webview, script] : scripts) {
      if (auto* window = shared->find_window(webview))
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), gssize(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
  });
}

}  // namespace quarvel::framework
