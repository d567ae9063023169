// The tray icon, shown through a status-notifier host (app indicator, loaded at run time).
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
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  std::optional<Image> icon;
  std::function<void(const App&, std::string_view item_id)> on_menu;
  // An app indicator reports no icon events; kept for hosts that do.
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

}  // namespace quarvel::framework
