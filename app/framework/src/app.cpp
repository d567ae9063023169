#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "shared.hpp"

namespace quarvel::framework {

namespace {

gboolean run_job(gpointer data) {
  // Takes back ownership of the heap copy made by post, so the job is freed after its single run,
  // even if it throws.
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
  (*job)();
  return G_SOURCE_REMOVE;
}

std::filesystem::path running_program() {
  // Inside an AppImage, /proc/self/exe points into a temporary mount, so the image file itself is
  // preferred. The result is empty when neither source gives a path.
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self;
}

void report(AppShared& app, RunEvent event) {
  if (event == RunEvent::Exiting) {
    if (app.exiting_reported) return;
    app.exiting_reported = true;
  }
  if (app.on_run_event) app.on_run_event(app.handle(), event);
}

void emit_window_event(AppShared& app, const std::string& label, WindowEvent event) {
  if (app.window_event) app.window_event(app.window_handle(label), event);
}

struct WindowBinding {
  std::weak_ptr<AppShared> app;
  std::string label;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* binding = static_cast<WindowBinding*>(data);
  auto app = binding->app.lock();
  if (!app) return FALSE;
  // The handler's callback writes to this local variable, so it is valid only while the event is
  // being emitted. Returning TRUE keeps the window; FALSE lets GTK destroy it.
  bool prevented = false;
  emit_window_event(*app, binding->label,
                    {WindowEvent::Kind::CloseRequested, false, [&prevented] { prevented = true; }});
  return prevented ? TRUE : FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* binding = static_cast<WindowBinding*>(data);
  if (auto app = binding->app.lock())
    emit_window_event(*app, binding->label, {WindowEvent::Kind::Focused, event->in != 0, {}});
  return FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* binding = static_cast<WindowBinding*>(data);
  auto app = binding->app.lock();
  if (!app) return;
  // The record goes first, so a handler of the Destroyed event no longer finds this window, and
  // the emptiness test below counts only the others.
  std::erase_if(app->windows, [&](const WindowRecord& w) { return w.window == widget; });
  drop_listeners(*app, binding->label);
  emit_window_event(*app, binding->label, {WindowEvent::Kind::Destroyed, false, {}});
  if (app->windows.empty()) app->request_exit(0);
}

void connect_window(AppShared& app, const WindowRecord& record) {
  // The widget owns the binding and frees it with its data. The weak pointer keeps a window from
  // holding the application alive.
  auto* binding = new WindowBinding{app.weak_from_this(), record.label};
  g_object_set_data_full(G_OBJECT(record.window), "quarvel-binding", binding,
                         [](gpointer p) { delete static_cast<WindowBinding*>(p); });
  g_signal_connect(record.window, "delete-event", G_CALLBACK(on_delete), binding);
  g_signal_connect(record.window, "focus-in-event", G_CALLBACK(on_focus), binding);
  g_signal_connect(record.window, "focus-out-event", G_CALLBACK(on_focus), binding);
  g_signal_connect(record.window, "destroy", G_CALLBACK(on_destroy), binding);
}

gboolean start(gpointer data) {
  auto* shared = static_cast<std::shared_ptr<AppShared>*>(data);
  auto& app = **shared;
  // Windows exist before the setup hook runs, so the hook can already show or focus them.
  for (const auto& settings : app.context.configuration.app.windows) {
    auto record = create_window(app, settings);
    connect_window(app, record);
    app.windows.push_back(record);
  }
  if (app.setup) app.setup(app.handle());
  report(app, RunEvent::Ready);
  return G_SOURCE_REMOVE;
}

}  // namespace

AppShared::~AppShared() {
  // A task that outlived the loop may drop the last reference; GTK objects stay where they
  // were then, since the process is ending.
  if (web_context && on_main()) g_object_unref(web_context);
}

WindowRecord* AppShared::find_window(std::string_view label) {
  for (auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

WindowRecord* AppShared::find_window(WebKitWebView* view) {
  for (auto& w : windows)
    if (w.view == view) return &w;
  return nullptr;
}

void AppShared::post(std::function<void()> job) {
  // GLib runs the job at once if the calling thread owns the default context, and otherwise queues
  // it for the main loop. No destroy function is passed because run_job deletes the copy itself.
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_job,
                             new std::function<void()>(std::move(job)), nullptr);
}

void AppShared::run_on_main(std::function<void()> job) {
  if (on_main()) job();
  else post(std::move(job));
}

void AppShared::request_exit(int code) {
  // The captured pointer keeps the shared state alive until the job has run.
  run_on_main([self = shared_from_this(), code] {
    // The first request wins: after exit(3), the exit(0) caused by the last window closing leaves
    // the code at 3.
    if (self->quitting) return;
    self->quitting = true;
    self->exit_code = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// ---- App ----

const ApplicationContext& App::context() const { return shared_->context; }

// Looks in the configuration, not among the live windows, so the handle may name a window that is
// not created yet or is already destroyed.
std::optional<Window> App::window(std::string_view label) const {
  for (const auto& w : shared_->context.configuration.app.windows)
    if (w.label == label) return Window(shared_, std::string(label));
  return std::nullopt;
}

StateStore App::state() const { return StateStore(shared_); }

bool StateStore::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(app_->state_mutex);
  // A second value of the same type is not stored; the first stays and the result is false.
  return app_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateStore::find(std::type_index type) const {
  std::lock_guard lock(app_->state_mutex);
  auto found = app_->states.find(type);
  // Returns a shared copy, so the value stays alive for the caller after the lock is released.
  return found == app_->states.end() ? nullptr : found->second;
}

void App::run_on_main(std::function<void()> job) const { shared_->run_on_main(std::move(job)); }
bool App::on_main_thread() const { return shared_->on_main(); }

std::expected<void, Error> App::emit(std::string_view event, const Json& payload) const {
  emit_event(*shared_, std::nullopt, event, payload);
  return {};
}

void App::exit(int code) const { shared_->request_exit(code); }

void App::restart() const {
  shared_->run_on_main([shared = shared_] {
    // Set before the exit request because run reads it once the loop has ended. It also takes
    // effect when an exit is already under way, for example from the Exiting handler.
    shared->restarting = true;
    shared->request_exit(0);
  });
}

// This pointer and the two below are null unless the Builder enabled the feature. AppShared keeps
// ownership.
Autostart* App::autostart() const { return shared_->autostart.get(); }
Opener* App::opener() const { return shared_->opener.get(); }
UpdaterComponent* App::updater() const { return shared_->updater.get(); }

int App::run(std::function<void(const App&, RunEvent)> on_run_event) {
  auto& app = *shared_;
  app.main_thread = std::this_thread::get_id();
  app.on_run_event = std::move(on_run_event);
  if (app.single_instance) {
    if (auto handed_over = claim_single_instance(app)) return *handed_over;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, start, new std::shared_ptr<AppShared>(shared_),
                  [](gpointer p) { delete static_cast<std::shared_ptr<AppShared>*>(p); });
  gtk_main();
  app.quitting = true;
  report(app, RunEvent::Exiting);
  app.tray.reset();
  while (!app.windows.empty()) gtk_widget_destroy(app.windows.back().window);
  release_single_instance(app);
  if (app.restarting) {
    auto program = running_program();
    std::vector<char*> argv;
    for (auto& arg : app.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (!program.empty()) {
      if (app.before_restart) app.before_restart();
      execv(program.c_str(), argv.data());
    }
  }
  return app.exit_code;
}

// ---- Window ----

Window::Window(std::shared_ptr<AppShared> app, std::string label)
    : app_(std::move(app)), label_(std::move(label)) {}

namespace {

std::expected<void, Error> on_window(const std::shared_ptr<AppShared>& app, const std::string& label,
                                     std::function<void(WindowRecord&)> request) {
  if (!app->on_main()) {
    // Off the main thread success means only that the request was queued; if the window is gone by
    // then, it is dropped silently. On the main thread a missing window is an error.
    app->post([app, label, request = std::move(request)] {
      if (auto* record = app->find_window(label)) request(*record);
    });
    return {};
  }
  auto* record = app->find_window(label);
  if (!record) return std::unexpected(Error{"window not found: " + label});
  request(*record);
  return {};
}

}  // namespace

std::expected<void, Error> Window::show() const {
  return on_window(app_, label_, [](WindowRecord& w) { gtk_widget_show(w.window); });
}
std::expected<void, Error> Window::hide() const {
  return on_window(app_, label_, [](WindowRecord& w) { gtk_widget_hide(w.window); });
}
std::expected<void, Error> Window::unminimize() const {
  return on_window(app_, label_, [](WindowRecord& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
std::expected<void, Error> Window::set_focus() const {
  return on_window(app_, label_, [](WindowRecord& w) {
    gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
  });
}
bool Window::is_visible() const {
  auto* w = app_->find_window(label_);
  return w && gtk_widget_get_visible(w->window);
}
bool Window::is_minimized() const {
  auto* w = app_->find_window(label_);
  if (!w) return false;
  auto* gdk = gtk_widget_get_window(w->window);
  // A window that is not realized has no GDK window yet and counts as not minimized.
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

// ---- Builder ----

struct Builder::Parts {
  // Held by a shared pointer from the start, since request_exit and connect_window derive further
  // pointers from the object itself.
  std::shared_ptr<AppShared> app = std::make_shared<AppShared>();
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(std::optional<std::string> identity, SecondInstanceHandler handler) {
  // Only recorded here; run makes the claim.
  parts_->app->single_instance = true;
  parts_->app->instance_identity = std::move(identity);
  parts_->app->second_instance = std::move(handler);
  return *this;
}
Builder& Builder::autostart(std::vector<std::string> args) {
  // Setting the list is what enables the feature, so an empty list still makes build create the
  // Autostart.
  parts_->app->autostart_args = std::move(args);
  return *this;
}
Builder& Builder::dialog() {
  parts_->app->dialog = true;
  return *this;
}
Builder& Builder::opener(OpenerOptions options) {
  parts_->app->opener_options = std::move(options);
  return *this;
}
Builder& Builder::updater(std::string pubkey, std::optional<std::filesystem::path> image) {
  parts_->app->updater_key = std::move(pubkey);
  parts_->app->updater_image = std::move(image);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  parts_->app->setup = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->app->window_event = std::move(handler);
  return *this;
}
Builder& Builder::register_asynchronous_uri_scheme(std::string scheme, SchemeHandler handler) {
  parts_->app->schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->app->commands = std::move(handler);
  return *this;
}
Builder& Builder::automation(bool allowed) {
  parts_->app->automation = allowed;
  return *this;
}

Builder& Builder::before_restart(std::function<void()> hook) {
  parts_->app->before_restart = std::move(hook);
  return *this;
}

std::expected<App, Error> Builder::build(ApplicationContext context, int argc, char** argv) {
  auto app = parts_->app;
  if (!app) return std::unexpected(Error{"the application was built already"});
  // Copied before gtk_init_check, which removes the options it recognizes, so a restart passes the
  // full command line.
  for (int i = 0; i < argc; ++i) app->argv.emplace_back(argv[i]);
  // The inspector is reachable only in a session that a WebDriver started for automation.
  if (!app->automation) {
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  if (!gtk_init_check(&argc, &argv)) return std::unexpected(Error{"cannot open the display"});
  app->main_thread = std::this_thread::get_id();
  app->context = std::move(context);
  // Refers into the stored context, so it must be taken after the move above.
  const auto& config = app->context.configuration;
  if (app->context.web_assets) app->context.web_assets->setup();
  if (app->autostart_args)
    app->autostart = std::make_unique<Autostart>(config.product_name, running_program(), *app->autostart_args);
  if (app->opener_options) app->opener = std::make_unique<Opener>(*app->opener_options);
  if (app->updater_key) {
    UpdaterSettings settings;
    settings.pubkey = *app->updater_key;
    settings.image = app->updater_image;
    if (auto found = config.plugins.find("updater"); found != config.plugins.end() && found->second.is_object())
      settings.require_signed_version = found->second.value("requireSignedVersion", false);
    settings.current_version = app->context.package.version.text();
    if (auto kind = package_kind()) settings.bundle_type = std::string(package_kind_name(*kind));
    app->updater = std::make_unique<UpdaterComponent>(std::move(settings));
  }
  if (app->context.window_icon) {
    const auto& icon = *app->context.window_icon;
    auto pixels = icon.rgba();
    // A 32 by 32 icon needs 32 * 32 * 4 = 4096 bytes. A shorter buffer or a zero width leaves the
    // default icon unset. Widening to size_t first keeps the product from overflowing 32 bits.
    if (pixels.size() >= std::size_t(icon.width) * icon.height * 4 && icon.width > 0) {
      // g_bytes_new copies the pixels, and the pixbuf and GTK hold their own references, so the
      // local ones are dropped below.
      auto* bytes = g_bytes_new(pixels.data(), pixels.size());
      auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                               int(icon.height), int(icon.width) * 4);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
  }
  register_schemes(*app);
  // Leaves the builder empty, which is how a second build is recognized and refused.
  parts_->app.reset();
  return App(app);
}

}  // namespace quarvel::framework
