// What a desktop gives the tests: the program's window found by its process on the X
// server (asked to close, or given the focus), a stand-in tray host on the session bus, and
// screenshots of the screen.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tray_host.hpp"

namespace quarvel::app::testing {

using quarvel::testing::StandInTrayHost;

using XWindow = unsigned long;

class Display {
 public:
  Display();
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // The top-level window titled "Quarvel" that the process owns, mapped or not.
  std::optional<XWindow> window_of(pid_t pid);
  bool is_mapped(XWindow window);
  // What a window manager sends when the user closes the window.
  void request_close(XWindow window);
  void focus(XWindow window);
  void unfocus();
  // Whether the input focus is on the window or inside it.
  bool has_focus(XWindow window);

 private:
  struct Impl;
  Impl* impl_;
};

// The whole screen as a PNG under the build folder's test output.
inline void screenshot(const std::string& name) {
  std::filesystem::create_directories(QUARVEL_SHELL_SCREENSHOTS);
  const std::string command = "import -window root '" + std::string(QUARVEL_SHELL_SCREENSHOTS) + "/" + name + ".png'";
  (void)std::system(command.c_str());
}

}  // namespace quarvel::app::testing
