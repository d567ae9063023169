// The bodies of the web interface's commands: JSON arguments in, compact JSON or a failure
// out. The desktop shell only matches names and wires these to the web view; the
// asynchronous ones block until the service answers, so it runs them as tasks.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvel/app/error.hpp"
#include "quarvel/app/updates.hpp"
#include "quarvel/core/launcher.hpp"
#include "quarvel/proto/json.hpp"

namespace quarvel::app::commands {

// A command's arguments: a JSON object read by key. A raw binary request body arrives as a
// binary value, which no command here accepts.
using Args = proto::json::Value;
// The launcher from the application's managed state: empty when the core did not open.
using Core = std::shared_ptr<core::Launcher>;

// The framework's own plain-text refusal: the command's work never ran.
struct Refusal {
  std::string text;
  bool operator==(const Refusal&) const = default;
};

using Failure = std::variant<CommandError, Refusal>;
// The compact JSON of the result, or why there is none.
using Answer = std::expected<std::string, Failure>;

// The framework's refusal texts, all in one place.
namespace refusals {
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string raw_body(std::string_view command, std::string_view key);
std::string not_managed(std::string_view command, std::string_view field);
std::string not_found(std::string_view command);
}  // namespace refusals

// Switches the start-at-login entry on or off.
using SwitchAutostart = std::function<std::expected<void, FrameworkError>(bool enabled)>;
// Hands a folder to the desktop's program for folders; fails with the opener's text.
using OpenPath = std::function<std::expected<void, std::string>(const std::filesystem::path& folder)>;

// The error of a failed open, kept for the web interface; managed state of the shell.
struct Startup {
  std::optional<CommandError> error;
};

// The application's part in the commands: what the state parameter `app` gives.
struct AppServices {
  SwitchAutostart autostart;
  OpenPath open_path;
  // Ends this process and starts the program again.
  std::function<void()> restart;
  updates::Host update_host;
};

// The managed state that commands take; a null pointer is state not managed.
struct Managed {
  Core core;
  std::shared_ptr<updates::Updates> updates;
  std::shared_ptr<Startup> startup;
  AppServices app;
};

// Sync commands are answered on the window thread, async ones as tasks.
enum class Kind { Sync, Async };
// None when the name, compared byte for byte, is no command.
std::optional<Kind> kind_of(std::string_view name);
// Runs the named command; none when it restarted the program and no answer follows. A name
// that is no command is refused with "Command {} not found".
std::optional<Answer> run_command(std::string_view name, const Managed& managed, const Args& args);

// Synchronous: answered on the calling thread.
Answer account(const Core& core, const Args& args);
Answer settings(const Core& core, const Args& args);
// Refuses a library folder that is not absolute. Switches start at login first when
// `autostart` changes, and back when saving fails.
Answer set_settings(const SwitchAutostart& autostart, const Core& core, const Args& args);

// Asynchronous: they wait for the service.
Answer me(const Core& core, const Args& args);
Answer sign_in(const Core& core, const Args& args);
Answer rename(const Core& core, const Args& args);
Answer rename_device(const Core& core, const Args& args);
Answer check_code(const Core& core, const Args& args);
Answer check_username(const Core& core, const Args& args);
Answer register_profile(const Core& core, const Args& args);  // the command "register"
Answer redeem(const Core& core, const Args& args);
Answer set_picture(const Core& core, const Args& args);
Answer clear_picture(const Core& core, const Args& args);
Answer remove_device(const Core& core, const Args& args);
Answer link_code(const Core& core, const Args& args);
Answer latest_notes(const Core& core, const Args& args);

// The queue for the web interface: the ids in queue order and whether it is paused.
struct Queue {
  std::vector<std::string> games;
  bool paused = false;
};

Answer catalog(const Core& core, const Args& args);
Answer install(const Core& core, const Args& args);
Answer pause(const Core& core, const Args& args);
Answer resume(const Core& core, const Args& args);
Answer queue(const Core& core, const Args& args);
Answer stop(const Core& core, const Args& args);
// Every game with an install record or in the held catalogue, ids ascending.
Answer statuses(const Core& core, const Args& args);
// Hands the installed version's folder to the desktop's opener.
Answer open_folder(const OpenPath& open_path, const Core& core, const Args& args);
Answer play(const Core& core, const Args& args);
Answer verify(const Core& core, const Args& args);
Answer uninstall(const Core& core, const Args& args);
Answer refresh_catalog(const Core& core, const Args& args);

// Commands of the shell's own state.
Answer startup_error(const std::shared_ptr<Startup>& startup, const Args& args);
Answer update_status(const std::shared_ptr<updates::Updates>& updates, const Args& args);
Answer check_update(const AppServices& app, const std::shared_ptr<updates::Updates>& updates,
                    const Args& args);
std::optional<Answer> restart_to_update(const AppServices& app,
                                        const std::shared_ptr<updates::Updates>& updates,
                                        const Args& args);

}  // namespace quarvel::app::commands

template <>
struct quarvel::proto::json::Record<quarvel::app::commands::Queue> {
  using Q = quarvel::app::commands::Queue;
  static constexpr std::string_view name = "Queue";
  static constexpr auto fields = std::tuple{required("games", &Q::games), required("paused", &Q::paused)};
};
