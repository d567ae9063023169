// The tray icon: a status-notifier item on the session bus, shown by the desktop's host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/framework/context.hpp"

namespace quarvel::framework {

class App;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

struct TrayOptions {
  std::string id;
  std::string title;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  // False: the host opens the menu on the other button and reports a left click instead.
  bool menu_on_left_click = true;
  std::optional<Image> icon;
  // Both run on the main thread.
  std::function<void(const App&, std::string_view item_id)> on_menu;
  std::function<void(const App&, const TrayIconEvent&)> on_icon_event;
};

}  // namespace quarvel::framework
