// One running instance per identity, over the session bus: a second start hands its
// arguments and working folder to the first and ends.
#include "shared.hpp"

namespace quarvel::framework {

namespace {

// Runs when a later start's command line reaches the first instance; the returned 0 becomes that
// later process's exit code. Once AppShared is gone the weak pointer no longer locks, and the call
// ends without a callback.
int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto app = static_cast<std::weak_ptr<AppShared>*>(data)->lock();
  if (!app) return 0;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  if (app->second_instance) app->second_instance(app->handle(), std::move(args), cwd ? cwd : "");
  return 0;
}

}  // namespace

// Returns nullopt when this process should go on starting, and an exit code when a running
// instance took over and this one should end.
std::optional<int> claim_single_instance(AppShared& app) {
  auto identity = app.instance_identity.value_or(app.context.configuration.identifier);
  if (!g_application_id_is_valid(identity.c_str())) return std::nullopt;
  auto* instance = g_application_new(identity.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* error = nullptr;
  // Without a session bus every start runs on its own.
  if (!g_application_register(instance, nullptr, &error)) {
    g_clear_error(&error);
    g_object_unref(instance);
    return std::nullopt;
  }
  if (g_application_get_is_remote(instance)) {
    std::vector<char*> argv;
    // These pointers lead into app.argv itself, so its strings must stay put until
    // g_application_run returns.
    for (auto& arg : app.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int code = g_application_run(instance, int(app.argv.size()), argv.data());
    g_object_unref(instance);
    return code;
  }
  g_signal_connect_data(instance, "command-line", G_CALLBACK(on_command_line),
                        new std::weak_ptr<AppShared>(app.weak_from_this()),
                        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<AppShared>*>(p); },
                        GConnectFlags(0));
  app.instance = instance;
  return std::nullopt;
}

void release_single_instance(AppShared& app) {
  if (!app.instance) return;
  // The application object drops its own hold on the connection, so a reference is kept across the
  // clear. The flush then sends what is still queued before the process can end.
  auto* connection = g_application_get_dbus_connection(app.instance);
  if (connection) g_object_ref(connection);
  g_clear_object(&app.instance);
  if (connection) {
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
}

}  // namespace quarvel::framework
