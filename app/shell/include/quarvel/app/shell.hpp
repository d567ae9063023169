// The desktop shell on the framework: process entry, the setup step, the window, run and
// tray callbacks, event forwarding, the image scheme and the command handler.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/app/commands.hpp"
#include "quarvel/app/desktop.hpp"
#include "quarvel/app/updates.hpp"
#include "quarvel/core/launcher.hpp"
#include "quarvel/framework/app.hpp"

namespace quarvel::app {

// The process entry: reads the environment, registers components and callbacks, builds the
// context on its own thread and runs the event loop. Answers the exit code. `adjust` sees
// the builder last, before the application is built (tests add commands of their own).
int main(int argc, char** argv, const std::function<void(framework::Builder&)>& adjust = {});

// The update-feed address (or why self-update is off) and the marker folder, worked out at
// start for the setup step.
struct SetupInputs {
  updates::Feed feed;
  std::optional<std::filesystem::path> marker_folder;
};

void setup_app(const framework::App& app, const SetupInputs& inputs);
void handle_window_event(const framework::App& app, const framework::Window& window,
                         const framework::WindowEvent& event);
void handle_run_event(const framework::App& app, framework::RunEvent event);
void handle_second_instance(const framework::App& app, std::vector<std::string> args, std::string cwd);
void serve_image(const framework::App& app, const framework::SchemeRequest& request,
                 framework::SchemeResponder responder);
bool dispatch_command(const framework::App& app, framework::Invocation& invocation);

// Carries every launcher event to the web view as "core" until the channel closes.
void forward_events(const framework::App& app, core::runtime::Receiver<core::Event> events);
void sign_in_and_refresh(const std::shared_ptr<core::Launcher>& launcher);
void refresh_on_focus(const std::shared_ptr<core::Launcher>& launcher);

// Managed state of the shell, looked up by type.
using SharedLauncher = std::shared_ptr<core::Launcher>;
using SharedUpdates = std::shared_ptr<updates::Updates>;
std::shared_ptr<core::Launcher> managed_launcher(const framework::App& app);
std::shared_ptr<updates::Updates> managed_updates(const framework::App& app);

// The framework's self-update component behind the shell's seam, and the event "update".
updates::Host update_host(const framework::App& app);
// Connect time-out 30 s, read time-out 60 s; nothing else.
void configure_update_client(framework::HttpClientConfig& client);

namespace desktop {

// Un-minimises, shows and focuses the window "main"; from any thread, failures ignored.
void show(const framework::App& app);
// The tray icon with "Open Quarvel" and "Quit"; false when it cannot be built.
bool tray(const framework::App& app);
std::expected<void, FrameworkError> apply_autostart(const framework::App& app, bool on);

}  // namespace desktop

void handle_tray_menu(const framework::App& app, std::string_view item);
void handle_tray_icon(const framework::App& app, const framework::TrayIconEvent& event);

}  // namespace quarvel::app
