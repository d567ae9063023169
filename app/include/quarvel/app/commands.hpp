// The bodies of the web interface's commands: JSON arguments in, compact JSON or a failure
// out. The desktop shell only matches names and wires these to the web view; the
// asynchronous ones block until the service answers, so it runs them as tasks.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "quarvel/app/error.hpp"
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

// Synchronous: answered on the calling thread.
Answer account(const Core& core, const Args& args);
Answer settings(const Core& core, const Args& args);
// Switches start at login first when `autostart` changes, and back when saving fails.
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

}  // namespace quarvel::app::commands
