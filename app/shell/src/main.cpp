// Process entry, the setup step and the callbacks that the framework calls.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "quarvel/app/config.hpp"
#include "quarvel/app/context.hpp"
#include "quarvel/app/images.hpp"
#include "quarvel/app/shell.hpp"
#include "quarvel/core/play.hpp"
#include "quarvel/core/runtime.hpp"

namespace quarvel::app {

namespace runtime = core::runtime;
namespace json = proto::json;

namespace {

// Runs the launcher's process on the framework: main reads the environment, works out the update
// feed and the marker folder, registers the callbacks and enters the event loop. The framework
// then calls setup_app, which leaves the updater, the startup result, the tray flag and, if it
// opened, the launcher in state looked up by type. The window, exit, image and command callbacks
// fetch what they need from that state, so they must cope with an absent launcher. Slow work goes
// to spawned tasks, while synchronous commands run on the calling thread.
std::optional<updates::PackageKind> package_kind() {
  const auto kind = framework::package_kind();
  if (!kind) return std::nullopt;
  switch (*kind) {
    case framework::PackageKind::AppImage: return updates::PackageKind::AppImage;
    case framework::PackageKind::Deb: return updates::PackageKind::Deb;
    case framework::PackageKind::Rpm: return updates::PackageKind::Rpm;
    case framework::PackageKind::Msi: return updates::PackageKind::Msi;
    case framework::PackageKind::Nsis: return updates::PackageKind::Nsis;
  }
  return std::nullopt;
}

// The kernel's link names the file that is running, whatever name the program was started under. A
// failed read gives an empty path, not an error.
std::filesystem::path running_executable() {
  std::error_code failed;
  auto path = std::filesystem::read_symlink("/proc/self/exe", failed);
  return failed ? std::filesystem::path() : path;
}

// The image that APPIMAGE names, its links followed: an update replaces the file a link names,
// not the link. A link that cannot be followed is kept as given.
std::optional<std::filesystem::path> application_image() {
  // A path that is not valid UTF-8 counts as unset here, so such an image is treated as no image
  // at all.
  const auto given = config::variable("APPIMAGE");
  if (!given) return std::nullopt;
  const std::filesystem::path image(*given);
  std::error_code failed;
  // A failed query also answers false, so a missing file comes back as given. With /opt a real
  // folder, a link /opt/q to /opt/q-1.AppImage gives /opt/q-1.AppImage, and a dangling /opt/q
  // stays /opt/q.
  if (!std::filesystem::is_symlink(image, failed)) return image;
  auto resolved = std::filesystem::canonical(image, failed);
  return failed ? image : resolved;
}

// The standard failure path of the process: the message, then exit status 101.
[[noreturn]] void fail(const std::string& message) {
  ::fprintf(stderr, "%s\n", message.c_str());
  ::fflush(stderr);
  ::_exit(101);
}

// Responders of calls that will never be answered (a restart is under way): kept, so that
// dropping them does not answer the page after all.
void keep_unanswered(framework::Responder responder) {
  // Shared by every thread that answers commands, hence the lock. Entries are never taken out
  // again.
  static std::mutex mutex;
  static std::vector<framework::Responder> kept;
  std::lock_guard lock(mutex);
  kept.push_back(std::move(responder));
}

// Unwraps three layers: no answer at all keeps the responder silent, a value resolves the call
// with JSON, and an error rejects it, either as a code and message object or as plain text.
void answer(framework::Responder& responder, std::optional<commands::Answer> answer) {
  if (!answer) return keep_unanswered(std::move(responder));
  if (*answer) return responder.resolve_json(**std::move(answer));
  std::visit(
      [&](auto& failure) {
        // Must be decided at compile time: the visitor is instantiated for each kind of failure,
        // and CommandError has no member `text`.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(failure)>, CommandError>)
          responder.reject_json(json::compact(failure));
        else
          responder.reject_text(std::move(failure.text));
      },
      answer->error());
}

// Gathered afresh for each command, so a command sees the state of that moment; the launcher is
// null before setup has stored it and after a failed opening. The callbacks capture the
// application handle by value because the result may move into a task that outlives this call.
commands::Managed managed_state(const framework::App& app) {
  commands::Managed managed;
  managed.core = managed_launcher(app);
  managed.updates = managed_updates(app);
  managed.startup = app.try_state<commands::Startup>();
  managed.app.autostart = [app](bool on) { return desktop::apply_autostart(app, on); };
  managed.app.open_path = [app](const std::filesystem::path& folder) -> std::expected<void, std::string> {
    const framework::Opener* opener = app.opener();
    if (!opener) return std::unexpected("opening folders is not available");
    return opener->open_path(folder.string(), std::nullopt);
  };
  managed.app.restart = [app] { app.restart(); };
  managed.app.update_host = update_host(app);
  return managed;
}

// The process's own arguments, as bytes: one that is not valid text matches nothing.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  // The kernel separates arguments with zero bytes, so an argument holding spaces or newlines
  // stays whole. getline clears the moved-from string before refilling it.
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
  return args;
}

// Hidden at start only without a waiting marker, with a tray and with "--minimized".
bool stays_hidden(const SetupInputs& inputs, bool tray_built) {
  // Asked first because taking the marker also removes it: leaving earlier for want of a tray
  // would keep it for a later start.
  if (inputs.marker_folder && desktop::take_shown(*inputs.marker_folder)) return false;
  // Without a tray icon a hidden window would have nothing on screen to bring it back.
  if (!tray_built) return false;
  const auto args = process_arguments();
  return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

}  // namespace

std::shared_ptr<core::Launcher> managed_launcher(const framework::App& app) {
  auto held = app.try_state<SharedLauncher>();
  return held ? *held : nullptr;
}

std::shared_ptr<updates::Updates> managed_updates(const framework::App& app) {
  auto held = app.try_state<SharedUpdates>();
  return held ? *held : nullptr;
}

void setup_app(const framework::App& app, const SetupInputs& inputs) {
  // Without a session bus nothing handed a second start over: two launchers on one data
  // folder would each write its records from memory. The marker folder is the data folder.
  if (inputs.marker_folder && !desktop::hold_data_folder(*inputs.marker_folder))
    fail("another Quarvel launcher is using the data folder " +
         core::paths::to_text(*inputs.marker_folder));
  // Must come before the task below, which looks the updater up and dereferences it without a null
  // check. Because the loop starts before the launcher is opened, updates are still checked for
  // when opening fails.
  app.manage(std::make_shared<updates::Updates>(inputs.feed, inputs.marker_folder));
  (void)runtime::spawn([app] {
    auto updates = managed_updates(app);
    updates::loop(*updates, update_host(app));
  });

  // Setup waits here for the task. The result has two layers: the outer failure is the task's own
  // and ends the process, the inner one is config::open's and is kept for the page.
  auto opened = runtime::spawn([] { return config::open(); }).join();
  if (!opened) fail(opened.error().message);
  // The window still opens, so that the page can show the error. No launcher is managed on this
  // path, so closing the window is never turned into hiding it.
  if (!*opened) {
    app.manage(commands::Startup{std::move(opened->error())});
    app.manage(desktop::Tray{false});
    desktop::show(app);
    return;
  }
  const SharedLauncher launcher = **opened;
  app.manage(commands::Startup{});
  app.manage(launcher);
  // The tray flag is stored before the window can show, since a close request reads it to choose
  // between hiding and closing.
  const bool tray_built = desktop::tray(app);
  app.manage(desktop::Tray{tray_built});
  if (!stays_hidden(inputs, tray_built)) desktop::show(app);
  (void)desktop::apply_autostart(app, launcher->settings().autostart);
  (void)runtime::spawn([app, events = launcher->subscribe()]() mutable { forward_events(app, std::move(events)); });
  (void)runtime::spawn([launcher] { sign_in_and_refresh(launcher); });
}

void handle_window_event(const framework::App& app, const framework::Window&,
                         const framework::WindowEvent& event) {
  const auto launcher = managed_launcher(app);
  if (!launcher) return;
  switch (event.kind) {
    case framework::WindowEvent::Kind::Focused:
      // Only gaining the focus refreshes, and in a task, so that the callback does not wait for
      // the catalogue.
      if (event.focused) (void)runtime::spawn([launcher] { refresh_on_focus(launcher); });
      break;
    case framework::WindowEvent::Kind::CloseRequested: {
      const auto tray = app.try_state<desktop::Tray>();
      // All conditions must hold for the window to hide. With close_to_tray on but no tray built,
      // the close goes ahead.
      if (tray && tray->built && launcher->settings().close_to_tray) {
        event.prevent_close();
        if (const auto window = app.window("main")) (void)window->hide();
      }
      break;
    }
    default:
      break;
  }
}

void handle_run_event(const framework::App& app, framework::RunEvent event) {
  // The package is installed only once the loop is exiting. With none waiting the call answers
  // false; the result is dropped because the process is ending anyway.
  if (event != framework::RunEvent::Exiting) return;
  if (const auto updates = managed_updates(app)) (void)updates->install(update_host(app), true);
}

// The second start's arguments are ignored, so even one with "--minimized" brings the window
// forward.
void handle_second_instance(const framework::App& app, std::vector<std::string>, std::string) {
  desktop::show(app);
}

void serve_image(const framework::App& app, const framework::SchemeRequest& request,
                 framework::SchemeResponder responder) {
  // The reply comes later on another thread, so the closure owns its responder. It must be
  // copyable, as std::function requires that of what it stores.
  images::serve(request.path, managed_launcher(app), [responder](images::Response found) mutable {
    responder.respond({found.status, std::move(found.headers), std::move(found.body)});
  });
}

// False means that the name is no known command and leaves the refusal to the framework; true
// means that this code has taken over the responder.
bool dispatch_command(const framework::App& app, framework::Invocation& invocation) {
  const auto kind = commands::kind_of(invocation.command);
  if (!kind) return false;
  // These are answered before the function returns. The others take their arguments and state into
  // a task, so nothing there refers to the invocation after the callback has ended.
  if (*kind == commands::Kind::Sync) {
    answer(invocation.responder, commands::run_command(invocation.command, managed_state(app), invocation.args));
    return true;
  }
  (void)runtime::spawn([managed = managed_state(app), command = invocation.command,
                        args = std::move(invocation.args), responder = invocation.responder]() mutable {
    answer(responder, commands::run_command(command, managed, args));
  });
  return true;
}

void forward_events(const framework::App& app, runtime::Receiver<core::Event> events) {
  for (;;) {
    auto event = events.recv();
    if (event) {
      if (auto payload = json::to_value(*event)) (void)app.emit("core", *payload);
      continue;
    }
    // Any other receive error is passed over and the loop waits for the next event; only a closed
    // channel ends it.
    if (event.error().kind == runtime::RecvError::Kind::Closed) return;
  }
}

// Signing in goes first so that the refresh can use the session. A failed sign-in does not stop
// the refresh.
void sign_in_and_refresh(const std::shared_ptr<core::Launcher>& launcher) {
  (void)launcher->sign_in();
  (void)launcher->refresh_catalog();
}

void refresh_on_focus(const std::shared_ptr<core::Launcher>& launcher) { (void)launcher->refresh_catalog(); }

int main(int argc, char** argv, const std::function<void(framework::Builder&)>& adjust) {
  // Before any library changes them: games start with the signals the launcher got.
  core::play::keep_start_signals();
  const auto data_dir = config::data_dir();
  // Created before the identity is computed, which hashes the canonical folder: a path that does
  // not exist has no canonical form. Two spellings of one folder thereby share one identity.
  if (data_dir) {
    std::error_code ignored;
    std::filesystem::create_directories(*data_dir, ignored);
  }
  auto identity = desktop::instance_id(data_dir);
  const std::string key = config::updater_key();
  const auto image = application_image();
  const auto folder = updates::install_folder("linux", package_kind(), image, running_executable());
  // An empty key is passed on as no key, which turns self-update off with a reason instead of
  // failing the start.
  SetupInputs inputs{updates::feed(key.empty() ? std::nullopt : std::optional(key), config::service(), folder),
                     std::nullopt};
  // A failure is not reported here: setup then takes no lock and looks for no marker, and
  // config::open meets the configuration again and reports it.
  if (auto launcher = config::launcher_config()) inputs.marker_folder = launcher->data_folder.root;

  // Window events carry no application handle: the setup step leaves it here.
  const auto holder = std::make_shared<std::optional<framework::App>>();
  framework::Builder builder;
  builder.single_instance(std::move(identity), handle_second_instance)
      .autostart({"--minimized"})
      .dialog()
      .opener()
      .updater(key, image)
      // The restart runs in this process, where libraries ignore signals by then.
      .before_restart(core::play::restore_start_signals);
  builder
      .setup([inputs, holder](const framework::App& app) {
        *holder = app;
        // Runs after the holder is filled, so window events raised during setup already find the
        // handle.
        setup_app(app, inputs);
      })
      .on_window_event([holder](const framework::Window& window, const framework::WindowEvent& event) {
        // Events that arrive before setup has begun are dropped.
        if (*holder) handle_window_event(**holder, window, event);
      })
      .register_asynchronous_uri_scheme("qvrl", serve_image)
      .invoke_handler(dispatch_command);
  // Only a WebDriver session asks for this; the driver passes the argument itself.
  builder.automation(std::any_of(argv + 1, argv + argc, [](const char* arg) { return std::string_view(arg) == "--automation"; }));

  if (adjust) adjust(builder);

  // Failures from here to the event loop have no window to appear in, so they go to standard error
  // and end the process with 101.
  auto context = build_context_on_thread(embedded_assets());
  if (!context) fail(context.error());
  auto app = builder.build(*std::move(context), argc, argv);
  if (!app) fail("the launcher window: " + app.error().message);
  return app->run(handle_run_event);
}

}  // namespace quarvel::app
