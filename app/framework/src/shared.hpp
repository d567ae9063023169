// What every part of the framework shares about one running application.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "quarvel/framework/app.hpp"

namespace quarvel::framework {

// The application's own pages: the embedded assets under this scheme and host.
inline constexpr std::string_view kAssetScheme = "quarvel";
inline constexpr std::string_view kAssetOrigin = "quarvel://localhost";

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string start_url;  // absolute
};

struct Listener {
  std::uint64_t event_id;
  std::uint64_t handler;
};

struct TrayHolder;
void release_tray(TrayHolder* tray);

struct AppShared : std::enable_shared_from_this<AppShared> {
  ApplicationContext context;

  bool single_instance = false;
  std::optional<std::string> instance_identity;
  SecondInstanceHandler second_instance;
  std::optional<std::vector<std::string>> autostart_args;
  std::unique_ptr<Autostart> autostart;
  std::optional<OpenerOptions> opener_options;
  std::unique_ptr<Opener> opener;
  std::optional<std::string> updater_key;
  std::optional<std::filesystem::path> updater_image;
  std::unique_ptr<UpdaterComponent> updater;
  bool dialog = false;
  SetupHandler setup;
  WindowEventHandler window_event;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  CommandHandler commands;
  bool automation = false;
  std::vector<std::string> argv;

  std::thread::id main_thread;
  WebKitWebContext* web_context = nullptr;
  std::vector<WindowRecord> windows;  // main thread only
  GApplication* instance = nullptr;
  std::unique_ptr<TrayHolder, void (*)(TrayHolder*)> tray{nullptr, release_tray};

  mutable std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::mutex authority_mutex;
  std::mutex listeners_mutex;
  // webview label -> event -> listeners
  std::map<std::string, std::map<std::string, std::vector<Listener>>> listeners;
  std::uint64_t next_event_id = 1;

  int exit_code = 0;
  bool quitting = false;
  bool restarting = false;
  std::function<void()> before_restart;
  bool exiting_reported = false;
  std::function<void(const App&, RunEvent)> on_run_event;

  ~AppShared();
  App handle() { return App(shared_from_this()); }
  Window window_handle(std::string label) { return Window(shared_from_this(), std::move(label)); }
  WindowRecord* find_window(std::string_view label);
  WindowRecord* find_window(WebKitWebView* view);
  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  // Runs on the main loop, or at once when already there.
  void run_on_main(std::function<void()> job);
  // Always posted, even from the main thread.
  void post(std::function<void()> job);
  void request_exit(int code);
};

// webview.cpp
void register_schemes(AppShared& app);
WindowRecord create_window(AppShared& app, const WindowSettings& settings);
std::string start_url_of(const WindowSettings& settings);
bool is_local_page(const AppShared& app, std::string_view uri);

// automation.cpp: lets a WebDriver session drive the first window's view.
void allow_automation(AppShared& app);

// bridge.cpp
void attach_bridge(AppShared& app, WebKitUserContentManager* manager, const std::string& label);
std::string_view bridge_script();

// events.cpp
std::uint64_t add_listener(AppShared& app, const std::string& webview, const std::string& event,
                           std::uint64_t handler);
void remove_listener(AppShared& app, const std::string& webview, const std::string& event,
                     std::uint64_t event_id);
void drop_listeners(AppShared& app, const std::string& webview);
void emit_event(AppShared& app, std::optional<std::string> only_webview, std::string_view event,
                const Json& payload);

// plugins.cpp: a granted framework command; false when none of that name is built.
bool run_plugin_command(AppShared& app, const std::string& plugin, const std::string& command,
                        Invocation& call);

// dialog.cpp
struct DialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
};
void open_dialog(AppShared& app, const std::string& label, const DialogOptions& options, bool save,
                 Responder responder);

// single_instance.cpp: the exit code when this start handed over to a running instance.
std::optional<int> claim_single_instance(AppShared& app);
void release_single_instance(AppShared& app);

}  // namespace quarvel::framework
