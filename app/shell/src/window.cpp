// The window, the tray and start at login, through the framework.
#include "quarvel/app/shell.hpp"

namespace quarvel::app {

namespace desktop {

void show(const framework::App& app) {
  const auto window = app.window("main");
  // With no main window there is nothing to bring forward, so the call ends quietly.
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

bool tray(const framework::App& app) {
  framework::TrayOptions options;
  options.id = "quarvel";
  options.title = "Quarvel";
  options.tooltip = "Quarvel";
  // The ids "open" and "quit" are what handle_tray_menu compares with; change both places
  // together.
  options.menu = {{"open", "Open Quarvel", true}, {"quit", "Quit", true}};
  // A left click is kept for handle_tray_icon, which shows the window; the menu must not open on
  // it.
  options.menu_on_left_click = false;
  options.icon = app.context().window_icon;
  options.on_menu = [](const framework::App& owner, std::string_view item) { handle_tray_menu(owner, item); };
  options.on_icon_event = handle_tray_icon;
  return app.build_tray(std::move(options)).has_value();
}

std::expected<void, FrameworkError> apply_autostart(const framework::App& app, bool on) {
  const framework::Autostart* autostart = app.autostart();
  // A missing autostart service becomes an error for the caller, even when `on` is false.
  if (!autostart) return std::unexpected(FrameworkError{"start at login is not available"});
  return apply_autostart(*autostart, on);
}

}  // namespace desktop

void handle_tray_menu(const framework::App& app, std::string_view item) {
  if (item == "open")
    desktop::show(app);
  else if (item == "quit")
    app.exit(0);
}

void handle_tray_icon(const framework::App& app, const framework::TrayIconEvent& event) {
  using E = framework::TrayIconEvent;
  // Press and release arrive as separate events; acting only on the release shows the window once
  // per click.
  if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::State::Up)
    desktop::show(app);
}

}  // namespace quarvel::app
