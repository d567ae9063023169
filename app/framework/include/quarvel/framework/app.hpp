// The application: built once from the context and the components the program registers,
// then run on the main thread, where GTK and WebKit live. Handles (`App`, `Window`) may be
// copied to any thread; what they ask of the window system is carried to the main thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "quarvel/framework/autostart.hpp"
#include "quarvel/framework/context.hpp"
#include "quarvel/framework/invoke.hpp"
#include "quarvel/framework/opener.hpp"
#include "quarvel/framework/scheme.hpp"
#include "quarvel/framework/tray.hpp"
#include "quarvel/framework/updater.hpp"

namespace quarvel::framework {

class App;
struct AppShared;

// The framework's general error: a display text.
struct Error {
  std::string message;
};

class Window {
 public:
  const std::string& label() const { return label_; }
  // Each request is carried out on the main thread, in the order asked; failures come back
  // only when the caller is on the main thread (otherwise the request is posted).
  std::expected<void, Error> show() const;
  std::expected<void, Error> hide() const;
  std::expected<void, Error> unminimize() const;
  std::expected<void, Error> set_focus() const;
  // Main thread only.
  bool is_visible() const;
  bool is_minimized() const;

 private:
  friend class App;
  friend struct AppShared;
  Window(std::shared_ptr<AppShared> app, std::string label);
  std::shared_ptr<AppShared> app_;
  std::string label_;
};

struct WindowEvent {
  enum class Kind { Focused, CloseRequested, Destroyed };
  Kind kind;
  bool focused = false;  // for Focused
  // For CloseRequested: keep the window open.
  std::function<void()> prevent_close;
};

enum class RunEvent { Ready, Exiting };

// Managed state: one value per type, kept for the life of the application.
class StateStore {
 public:
  template <class T>
  bool manage(T value) {
    return put(typeid(T), std::make_shared<T>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }

 private:
  friend class App;
  explicit StateStore(std::shared_ptr<AppShared> app) : app_(std::move(app)) {}
  bool put(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;
  std::shared_ptr<AppShared> app_;
};

class App {
 public:
  const ApplicationContext& context() const;
  const ApplicationConfig& config() const { return context().configuration; }

  std::optional<Window> window(std::string_view label) const;

  // Managed state: false when a value of that type is managed already.
  template <class T>
  bool manage(T value) const {
    return state().manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return state().get<T>();
  }

  // Runs `job` on the main thread: at once when called there, else posted to its loop.
  void run_on_main(std::function<void()> job) const;
  bool on_main_thread() const;

  // Delivers `payload` to every listener of `event` in every web view. Any thread.
  std::expected<void, Error> emit(std::string_view event, const Json& payload) const;

  // Ends the event loop with `code`; the run event Exiting is reported once before.
  void exit(int code) const;
  // Ends the loop (Exiting is reported) and starts the program again in this process image.
  void restart() const;

  // Components, present when registered with the builder.
  Autostart* autostart() const;
  Opener* opener() const;
  UpdaterComponent* updater() const;

  // The tray icon; an error when no status-notifier host is there or it does not take the item.
  std::expected<void, Error> build_tray(TrayOptions options) const;

 private:
  friend class Builder;
  friend struct AppShared;
  explicit App(std::shared_ptr<AppShared> shared) : shared_(std::move(shared)) {}
  StateStore state() const;
  std::shared_ptr<AppShared> shared_;

 public:
  // Run the event loop on the main thread; returns the exit code. A second start of a
  // single-instance application hands over and returns 0 without creating a window.
  int run(std::function<void(const App&, RunEvent)> on_run_event = {});
};

using SetupHandler = std::function<void(const App&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
// Arguments and working folder of the second start.
using SecondInstanceHandler =
    std::function<void(const App&, std::vector<std::string> args, std::string cwd)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Identity none: the application identifier.
  Builder& single_instance(std::optional<std::string> identity, SecondInstanceHandler handler);
  // Arguments written into the login entry.
  Builder& autostart(std::vector<std::string> args);
  Builder& dialog();
  Builder& opener(OpenerOptions options = {});
  // `image`: the application image that an install replaces; none: $APPIMAGE.
  Builder& updater(std::string pubkey, std::optional<std::filesystem::path> image = std::nullopt);

  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& register_asynchronous_uri_scheme(std::string scheme, SchemeHandler handler);
  // Receives every call whose name does not begin with "plugin:" and that the gate let
  // through; returns false for a name it has no command for.
  Builder& invoke_handler(CommandHandler handler);

  // Only for automation sessions (WebKitWebDriver): allow the driver to control the view.
  Builder& automation(bool allowed);

  // Runs on the main thread right before a restart starts the program again in this process:
  // whatever the process must not carry over into the new image is put back here.
  Builder& before_restart(std::function<void()> hook);

  // Fails when GTK cannot start (no display).
  std::expected<App, Error> build(ApplicationContext context, int argc, char** argv);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The package kind recorded in the executable at build time.
enum class PackageKind { AppImage, Deb, Rpm, Msi, Nsis };
std::optional<PackageKind> package_kind();
std::string_view package_kind_name(PackageKind kind);  // "appimage", "deb", ...

}  // namespace quarvel::framework
