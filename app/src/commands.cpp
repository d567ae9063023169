/*
 * Runs the launcher's commands by name and answers each with JSON text or a failure. run_command()
 * looks the name up in a constant table and calls its handler with the managed state; most
 * handlers go through run(), which checks for the launcher, reads the typed arguments in order,
 * does the work and writes the result. The start-up and update commands use other state and check
 * for it themselves. A failure is either a Refusal, when the call could not be made or its answer
 * not written, or a CommandError, when the work itself failed. An empty optional in place of an
 * answer means that there is nothing to send back.
 */
#include "quarvel/app/commands.hpp"

#include <array>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quarvel/core/client.hpp"

namespace quarvel::app::commands {

namespace refusals {

// The outer frame of an argument error; the reason is often one of the texts below. `play` without
// its key gives "invalid args `game` for command `play`: command play missing required key game".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string raw_body(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the call carried a raw binary body";
}

// For a command whose managed state is a null pointer; `field` names that state, such as "core" or
// "updates".
std::string not_managed(std::string_view command, std::string_view field) {
  return "state not managed for field `" + std::string(field) + "` on command `" +
         std::string(command) + "`";
}

std::string not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace refusals

namespace {

using core::Launcher;
namespace json = proto::json;

// Returns a bare std::unexpected, which converts to an expected of any value type with a Failure
// as its error. That lets argument() and the functions returning an Answer use it alike.
std::unexpected<Failure> refuse(std::string text) {
  return std::unexpected(Failure{Refusal{std::move(text)}});
}

// Tells argument() at compile time whether a missing key is acceptable. The specialisation below
// turns it true for std::optional.
template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

// One argument by key, read by the record rules from the already parsed value; an
// optional one may be left out.
template <class T>
std::expected<T, Failure> argument(std::string_view command, const Args& args,
                                   std::string_view key) {
  // A binary body has no keys to search, so it is refused first, even for an optional argument.
  if (args.is_binary())
    return refuse(refusals::invalid_args(command, key, refusals::raw_body(command, key)));
  // Only an object is searched. Other values, such as null or an array, count as having no keys
  // and take the missing-key path.
  const auto found = args.is_object() ? args.find(std::string(key)) : args.end();
  if (found == args.end()) {
    // Only an absent key is filled in here; a key that is present with the value null still goes
    // through from_value.
    if constexpr (is_optional<T>) return T{};
    return refuse(refusals::invalid_args(command, key, refusals::missing_key(command, key)));
  }
  auto value = json::from_value<T>(*found);
  if (!value) return refuse(refusals::invalid_args(command, key, value.error().message));
  return *std::move(value);
}

// A success value that cannot be written (a path that is not UTF-8) is the framework's.
template <class T>
Answer written(const T& value) {
  auto text = json::try_compact(value);
  // The work has already run by now, so a refusal from here doesn't mean that the command had no
  // effect.
  if (!text) return refuse(text.error().message);
  return *std::move(text);
}

// The overloads of answered() let each command return whatever suits it. Plain values are written
// as they are, and the more specialised overload below takes core results, so that their errors
// become CommandErrors.
template <class T>
Answer answered(T value) {
  return written(value);
}
template <class T>
Answer answered(core::Result<T> result) {
  if (!result) return std::unexpected(Failure{CommandError::from(std::move(result.error()))});
  return written(*result);
}
// Success without a value is still an answer: the JSON text null.
Answer answered(core::Result<void> result) {
  if (!result) return std::unexpected(Failure{CommandError::from(std::move(result.error()))});
  return "null";
}
// For work that built its own answer. As a non-template it is preferred to the generic overload,
// so finished JSON text isn't passed to written() a second time.
Answer answered(Answer answer) { return answer; }

// Takes the launcher, then reads the arguments of `keys` as T... in order; the first that
// cannot be had refuses the call before `work` runs.
template <class... T, class Work>
Answer run(std::string_view command, const Core& core, const Args& args,
           const std::array<std::string_view, sizeof...(T)>& keys, Work&& work) {
  // Checked before the arguments, so a missing launcher is what gets reported even when the
  // arguments are wrong too.
  if (!core) return refuse(refusals::not_managed(command, "core"));
  std::optional<Failure> failure;
  std::size_t index = 0;
  // Reads the argument at the current position, pairing the types T... with `keys` by index. The
  // first failure is kept; after it the remaining calls read nothing and return empty.
  [[maybe_unused]] auto read = [&]<class U>(std::type_identity<U>) {
    std::optional<U> value;
    if (!failure) {
      auto got = argument<U>(command, args, keys[index]);
      if (got)
        value = *std::move(got);
      else
        failure = std::move(got.error());
    }
    ++index;
    return value;
  };
  // Braced initialisers run in order, so the arguments are read in declaration order.
  std::tuple<std::optional<T>...> values{read(std::type_identity<T>{})...};
  // Has to come before the apply below, which dereferences every value. With no failure each outer
  // optional is filled: for check_username without `invite`, the outer one is set and holds an
  // empty inner one.
  if (failure) return std::unexpected(*std::move(failure));
  return std::apply([&](auto&... value) { return answered(work(*core, std::move(*value)...)); },
                    values);
}

}  // namespace

// With no keys listed, run() never looks at `args`, so whatever the caller sends along is ignored.
// The same holds for the other commands without keys.
Answer account(const Core& core, const Args& args) {
  return run("account", core, args, {}, [](Launcher& launcher) { return launcher.account(); });
}

Answer settings(const Core& core, const Args& args) {
  return run("settings", core, args, {}, [](Launcher& launcher) { return launcher.settings(); });
}

// Keeps two things in step, the autostart entry and the saved settings. The entry is switched
// first; if that fails, nothing is saved and the error is returned.
Answer set_settings(const SwitchAutostart& autostart, const Core& core, const Args& args) {
  return run<core::Settings>(
      "set_settings", core, args, {"settings"},
      [&](Launcher& launcher, core::Settings wanted) -> Answer {
        // A relative root in installs.json would name another folder after a start from
        // elsewhere, and its games would be lost.
        if (wanted.library && !wanted.library->is_absolute())
          return std::unexpected(Failure{CommandError::from(core::CoreError::io(core::IoError::custom(
              core::IoError::Kind::Other, "the library folder must be an absolute path")))});
        // A copy from before the save, needed both to see whether autostart changes and to put it
        // back.
        const core::Settings old = launcher.settings();
        // The entry is left alone when the wish equals the old setting. With old false and wanted
        // true, autostart(true) runs first, and a failed save is followed by autostart(false).
        const bool switching = wanted.autostart != old.autostart;
        if (switching) {
          if (auto switched = autostart(wanted.autostart); !switched)
            return std::unexpected(Failure{CommandError::from(std::move(switched.error()))});
        }
        // `wanted` is moved from here, so the code after this line uses only `old` and
        // `switching`.
        auto saved = launcher.set_settings(std::move(wanted));
        // An entry switched for settings that were not saved is put back; if that fails too,
        // the save error is still the one to report.
        if (!saved && switching) (void)autostart(old.autostart);
        return answered(std::move(saved));
      });
}

Answer me(const Core& core, const Args& args) {
  return run("me", core, args, {}, [](Launcher& launcher) { return launcher.me(); });
}

Answer sign_in(const Core& core, const Args& args) {
  return run("sign_in", core, args, {}, [](Launcher& launcher) { return launcher.sign_in(); });
}

Answer rename(const Core& core, const Args& args) {
  return run<std::string>("rename", core, args, {"username"},
                          [](Launcher& launcher, std::string username) {
                            // update() takes the username first and the device name second. This
                            // command fills the first and rename_device the second, each leaving
                            // the other empty.
                            return launcher.update({std::move(username), std::nullopt});
                          });
}

Answer rename_device(const Core& core, const Args& args) {
  return run<std::string>("rename_device", core, args, {"name"},
                          [](Launcher& launcher, std::string name) {
                            return launcher.update({std::nullopt, std::move(name)});
                          });
}

Answer check_code(const Core& core, const Args& args) {
  return run<std::string>("check_code", core, args, {"code"},
                          [](Launcher& launcher, const std::string& code) {
                            // Asks the service client directly instead of going through a launcher
                            // method, as check_username does too.
                            return launcher.service_client->code_info(code);
                          });
}

// `invite` is optional: a call without it is valid and passes on an empty optional.
Answer check_username(const Core& core, const Args& args) {
  return run<std::string, std::optional<std::string>>(
      "check_username", core, args, {"name", "invite"},
      [](Launcher& launcher, const std::string& name, const std::optional<std::string>& invite) {
        return launcher.service_client->check_username(name, invite);
      });
}

// Callers use the name "register", which is a C++ keyword and can't name a function.
Answer register_profile(const Core& core, const Args& args) {
  return run<std::string, std::string>(
      "register", core, args, {"invite", "username"},
      [](Launcher& launcher, std::string invite, std::string username) {
        return launcher.register_profile(std::move(invite), std::move(username));
      });
}

Answer redeem(const Core& core, const Args& args) {
  return run<std::string>("redeem", core, args, {"code"}, [](Launcher& launcher, std::string code) {
    return launcher.redeem(std::move(code));
  });
}

// The image has to come as a JSON value under the key `image`; a raw binary body is refused by
// argument() like for any other key.
Answer set_picture(const Core& core, const Args& args) {
  return run<std::vector<std::uint8_t>>("set_picture", core, args, {"image"},
                                        [](Launcher& launcher, std::vector<std::uint8_t> image) {
                                          return launcher.set_picture(std::move(image));
                                        });
}

Answer clear_picture(const Core& core, const Args& args) {
  return run("clear_picture", core, args, {},
             [](Launcher& launcher) { return launcher.clear_picture(); });
}

Answer remove_device(const Core& core, const Args& args) {
  return run<std::int64_t>(
      "remove_device", core, args, {"id"},
      [](Launcher& launcher, std::int64_t id) { return launcher.remove_device(id); });
}

Answer link_code(const Core& core, const Args& args) {
  return run("link_code", core, args, {}, [](Launcher& launcher) { return launcher.link_code(); });
}

// Answers the catalogue already held and null when there is none yet, which is not an error.
// Fetching is left to refresh_catalog.
Answer catalog(const Core& core, const Args& args) {
  return run("catalog", core, args, {}, [](Launcher& launcher) -> Answer {
    auto held = launcher.catalog();
    if (!held) return "null";
    return written(*held);
  });
}

Answer install(const Core& core, const Args& args) {
  return run<std::string>("install", core, args, {"game"},
                          [](Launcher& launcher, const std::string& game) { return launcher.install(game); });
}

Answer pause(const Core& core, const Args& args) {
  return run("pause", core, args, {}, [](Launcher& launcher) {
    // Returns nothing itself, so an empty success is handed back to have run() answer null; resume
    // does the same.
    launcher.pause();
    return core::Result<void>{};
  });
}

Answer resume(const Core& core, const Args& args) {
  return run("resume", core, args, {}, [](Launcher& launcher) {
    launcher.resume();
    return core::Result<void>{};
  });
}

// Puts the queued games and the paused flag into one answer, so the caller needs only one call for
// both.
Answer queue(const Core& core, const Args& args) {
  return run("queue", core, args, {}, [](Launcher& launcher) {
    Queue answer;
    answer.games = launcher.queue();
    answer.paused = launcher.paused();
    return answer;
  });
}

Answer stop(const Core& core, const Args& args) {
  return run<std::string>("stop", core, args, {"game"},
                          [](Launcher& launcher, const std::string& game) { return launcher.stop(game); });
}

// Answers one object from game id to status, over the installed games and those in the catalogue.
// An installed game is therefore listed even when the catalogue lacks it or none is held.
Answer statuses(const Core& core, const Args& args) {
  return run("statuses", core, args, {}, [](Launcher& launcher) -> Answer {
    // The set drops duplicates and sorts: installs {b} and a catalogue of {a, b} give the keys
    // "a", then "b".
    std::set<std::string> ids;
    for (const auto& [id, root] : launcher.installs()) ids.insert(id);
    if (auto held = launcher.catalog())
      for (const auto& game : held->games) ids.insert(game.id);
    // Written member by member in the order of the set: the same text as the whole object,
    // without an object that searches its keys on every insertion.
    std::string answer = "{";
    for (const auto& id : ids) {
      auto status = launcher.status(id);
      // One status that can't be had fails the whole command; no partial object is answered.
      if (!status) return std::unexpected(Failure{CommandError::from(std::move(status.error()))});
      // The id is written as a JSON string to get its quotes and escapes right.
      auto key = json::detail::dump(json::Value(id), -1);
      if (!key) return refuse(key.error().message);
      auto value = json::try_compact(*status);
      if (!value) return refuse(value.error().message);
      // A length above 1 means that a member already follows the brace, so the first gets no
      // comma, and without any ids the answer is "{}".
      if (answer.size() > 1) answer += ',';
      answer += *key;
      answer += ':';
      answer += *value;
    }
    answer += '}';
    return answer;
  });
}

Answer open_folder(const OpenPath& open_path, const Core& core, const Args& args) {
  return run<std::string>("open_folder", core, args, {"game"},
                          [&](Launcher& launcher, const std::string& game) -> Answer {
                            auto status = launcher.status(game);
                            if (!status)
                              return std::unexpected(Failure{CommandError::from(std::move(status.error()))});
                            // A status can exist for a game that isn't installed, so this is
                            // checked before the folder is read from it.
                            if (!status->installed)
                              return std::unexpected(
                                  Failure{CommandError::from(core::CoreError::not_installed(game))});
                            // open_path fails with a bare message, which is given the code "io"
                            // here to make it a CommandError.
                            if (auto opened = open_path(status->installed->folder); !opened)
                              return std::unexpected(Failure{CommandError{"io", std::move(opened.error())}});
                            return "null";
                          });
}

Answer play(const Core& core, const Args& args) {
  return run<std::string>("play", core, args, {"game"},
                          [](Launcher& launcher, const std::string& game) { return launcher.play(game); });
}

Answer verify(const Core& core, const Args& args) {
  return run<std::string>("verify", core, args, {"game"},
                          [](Launcher& launcher, const std::string& game) { return launcher.verify(game); });
}

Answer uninstall(const Core& core, const Args& args) {
  return run<std::string>("uninstall", core, args, {"game"}, [](Launcher& launcher, const std::string& game) {
    return launcher.uninstall(game);
  });
}

Answer refresh_catalog(const Core& core, const Args& args) {
  return run("refresh_catalog", core, args, {}, [](Launcher& launcher) { return launcher.refresh_catalog(); });
}

Answer latest_notes(const Core& core, const Args& args) {
  return run<std::string>(
      "latest_notes", core, args, {"game"},
      [](Launcher& launcher, const std::string& game) { return launcher.latest_notes(game); });
}

}  // namespace quarvel::app::commands

namespace quarvel::app::commands {

namespace {

// Does for the other managed states what run() does for the launcher: a failure when the pointer
// is null, nothing when the state is there.
template <class State>
std::optional<Failure> missing(std::string_view command, const std::shared_ptr<State>& state,
                               std::string_view field) {
  if (state) return std::nullopt;
  return Failure{Refusal{refusals::not_managed(command, field)}};
}

}  // namespace

// A missing state is refused, while a state without an error answers null, so the caller can tell
// "no error" from "not known".
Answer startup_error(const std::shared_ptr<Startup>& startup, const Args&) {
  if (auto refused = missing("startup_error", startup, "startup")) return std::unexpected(*refused);
  if (!startup->error) return "null";
  return written(*startup->error);
}

Answer update_status(const std::shared_ptr<updates::Updates>& updates, const Args&) {
  if (auto refused = missing("update_status", updates, "updates")) return std::unexpected(*refused);
  return written(updates->status());
}

// Runs the check with the application's update host and answers whatever value it returns.
Answer check_update(const AppServices& app, const std::shared_ptr<updates::Updates>& updates,
                    const Args&) {
  if (auto refused = missing("check_update", updates, "updates")) return std::unexpected(*refused);
  return written(updates->check(app.update_host));
}

// Has three outcomes: a failed install gives the error "update_failed", an install that reports
// false answers null, and one that reports true restarts the program and gives no answer.
std::optional<Answer> restart_to_update(const AppServices& app,
                                        const std::shared_ptr<updates::Updates>& updates,
                                        const Args&) {
  if (auto refused = missing("restart_to_update", updates, "updates"))
    return std::unexpected(*refused);
  auto installed = updates->install(app.update_host, false);
  if (!installed)
    return std::unexpected(Failure{CommandError{"update_failed", std::move(installed.error())}});
  if (!*installed) return "null";
  // Reached only after an install that reported true; the empty optional below tells the caller
  // not to reply.
  app.restart();
  return std::nullopt;
}

namespace {

using Handler = std::optional<Answer> (*)(const Managed&, const Args&);

// One command as callers know it. The handler is a plain function pointer, so the table can be
// constexpr; a lambda in it must therefore capture nothing.
struct Entry {
  std::string_view name;
  Kind kind;
  Handler handler;
};

// A command that takes only the launcher and its arguments.
template <Answer (*command)(const Core&, const Args&)>
std::optional<Answer> on_core(const Managed& managed, const Args& args) {
  // The command is a template argument, so each one gets a function of its own with the Handler
  // signature. Its answer is wrapped in the optional and is therefore never empty.
  return command(managed.core, args);
}

// Short names that keep the table below readable.
constexpr auto sync = Kind::Sync;
constexpr auto async = Kind::Async;

// The names are what callers send and must be unique, since find() stops at the first match; their
// order doesn't matter. A command that needs more than the launcher gets a lambda that picks its
// parts out of Managed. The kind is only reported by kind_of(); run_command() does not act on it.
constexpr Entry table[] = {
    {"account", sync, on_core<account>},
    {"catalog", sync, on_core<catalog>},
    {"check_code", async, on_core<check_code>},
    {"check_update", async,
     [](const Managed& m, const Args& a) -> std::optional<Answer> {
       return check_update(m.app, m.updates, a);
     }},
    {"check_username", async, on_core<check_username>},
    {"clear_picture", async, on_core<clear_picture>},
    {"install", sync, on_core<install>},
    {"latest_notes", async, on_core<latest_notes>},
    {"link_code", async, on_core<link_code>},
    {"me", async, on_core<me>},
    {"open_folder", sync,
     [](const Managed& m, const Args& a) -> std::optional<Answer> {
       return open_folder(m.app.open_path, m.core, a);
     }},
    {"pause", sync, on_core<pause>},
    {"play", async, on_core<play>},
    {"queue", sync, on_core<queue>},
    {"redeem", async, on_core<redeem>},
    {"refresh_catalog", async, on_core<refresh_catalog>},
    {"register", async, on_core<register_profile>},
    {"remove_device", async, on_core<remove_device>},
    {"rename", async, on_core<rename>},
    {"rename_device", async, on_core<rename_device>},
    {"restart_to_update", sync,
     [](const Managed& m, const Args& a) { return restart_to_update(m.app, m.updates, a); }},
    {"resume", sync, on_core<resume>},
    {"set_picture", async, on_core<set_picture>},
    {"set_settings", sync,
     [](const Managed& m, const Args& a) -> std::optional<Answer> {
       return set_settings(m.app.autostart, m.core, a);
     }},
    {"settings", sync, on_core<settings>},
    {"sign_in", async, on_core<sign_in>},
    {"statuses", sync, on_core<statuses>},
    {"stop", sync, on_core<stop>},
    {"uninstall", async, on_core<uninstall>},
    {"startup_error", sync,
     [](const Managed& m, const Args& a) -> std::optional<Answer> {
       return startup_error(m.startup, a);
     }},
    {"update_status", sync,
     [](const Managed& m, const Args& a) -> std::optional<Answer> {
       return update_status(m.updates, a);
     }},
    {"verify", async, on_core<verify>},
};

// Compares names exactly, including case. The pointer stays valid for the whole run because the
// table is static; null means there is no such command.
const Entry* find(std::string_view name) {
  for (const auto& entry : table)
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace

// Lets a caller learn how a command is to be run before running it. An unknown name gives an empty
// optional here, and the refusal text only comes from run_command().
std::optional<Kind> kind_of(std::string_view name) {
  const Entry* entry = find(name);
  if (!entry) return std::nullopt;
  return entry->kind;
}

// An unknown name is an answer too, namely a refusal. An empty result therefore comes only from a
// handler that has nothing to send, as after a restart.
std::optional<Answer> run_command(std::string_view name, const Managed& managed, const Args& args) {
  const Entry* entry = find(name);
  if (!entry) return refuse(refusals::not_found(name));
  return entry->handler(managed, args);
}

}  // namespace quarvel::app::commands
