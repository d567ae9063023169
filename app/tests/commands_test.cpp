/*
 * Runs the commands on launchers whose service cannot be reached and compares their answers,
 * mostly as exact text. A Refusal means that the call was turned away before its work, for missing
 * state or wrong arguments, while a CommandError means that the work itself failed, so the kind of
 * error shows how far a call got. The fixture gives each test a temporary folder and a launcher.
 * Tests of run_command fill a Managed with only the state they need, and tests that need games
 * write files first and then open a launcher on them.
 */
#include "quarvel/app/commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "quarvel/core/files.hpp"

namespace quarvel::app::commands {
namespace {

using Command = Answer (*)(const Core&, const Args&);

// Pairs the name a caller uses with the function behind it. The two can differ: "register" is a
// C++ keyword, so its function is register_profile.
struct Named {
  std::string_view name;
  Command command;
};

// Every command that takes only the launcher and its arguments.
const std::vector<Named> all = {
    {"account", account},
    {"settings", settings},
    {"me", me},
    {"sign_in", sign_in},
    {"rename", rename},
    {"rename_device", rename_device},
    {"check_code", check_code},
    {"check_username", check_username},
    {"register", register_profile},
    {"redeem", redeem},
    {"set_picture", set_picture},
    {"clear_picture", clear_picture},
    {"remove_device", remove_device},
    {"link_code", link_code},
    {"latest_notes", latest_notes},
};

Command find(std::string_view name) {
  for (const auto& named : all)
    if (named.name == name) return named.command;
  // The tests call the result without checking it, so a name used in their cases must be in the
  // table above.
  return nullptr;
}

// Folds the three outcomes into one text: "answered" with the value, the refusal's own text, or
// "failed with" and the error's code. A failed comparison then prints what happened instead.
std::string refusal(const Answer& answer) {
  if (answer) return "answered " + *answer;
  const auto* refused = std::get_if<Refusal>(&answer.error());
  return refused ? refused->text : "failed with " + std::get<CommandError>(answer.error()).code;
}

// A launcher on this data folder and library whose service cannot be reached.
Core open_on(const std::filesystem::path& data, const std::filesystem::path& library) {
  core::Config config;
  // A loopback address where no service is expected, so a command that needs the service ends in
  // "offline" without leaving the computer.
  config.service_url = "http://127.0.0.1:1";
  config.data_folder = core::Paths{data};
  config.library_folder = library;
  config.build_platform = proto::manifest::Platform::LinuxX86_64;
  auto opened = core::Launcher::open(config);
  // The message is evaluated only when the check fails, so error() is not read from a launcher
  // that did open. EXPECT does not leave the function, hence the null result below, which callers
  // check.
  EXPECT_TRUE(opened) << opened.error().text();
  return opened ? *opened : nullptr;
}

// A launcher on a fresh data folder whose service cannot be reached.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/quarvel-commands-XXXXXX";
    // mkdtemp replaces the X's inside the string, so afterwards the pattern is the name of the new
    // folder. A failed ASSERT here keeps the test body from running.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    core::Config config;
    config.service_url = "http://127.0.0.1:1";
    config.data_folder = core::Paths{folder / "data"};
    config.library_folder = folder / "library";
    config.build_platform = proto::manifest::Platform::LinuxX86_64;
    auto opened = core::Launcher::open(config);
    // Stops before the dereference below, which needs a launcher that opened.
    ASSERT_TRUE(opened) << opened.error().text();
    launcher = *opened;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::filesystem::path settings_file() const { return folder / "data" / "settings.json"; }

  std::filesystem::path folder;
  Core launcher;
};

TEST(Commands, WithoutTheCoreNothingRuns) {
  // The arguments are empty too, so commands such as "rename" also show that a missing core is
  // reported before a missing key.
  for (const auto& [name, command] : all)
    EXPECT_EQ(refusal(command(nullptr, Args::object())), refusals::not_managed(name, "core"));
  // set_settings is tested apart from the table because it also takes the function that switches
  // autostart. The flag shows that the refusal comes before that function is called.
  bool switched = false;
  auto answer = set_settings(
      [&](bool) -> std::expected<void, FrameworkError> {
        switched = true;
        return {};
      },
      nullptr, Args::parse(R"({"settings":{"autostart":true}})"));
  EXPECT_EQ(refusal(answer), "state not managed for field `core` on command `set_settings`");
  EXPECT_FALSE(switched);
}

TEST_F(CommandsTest, ArgumentsAreCheckedBeforeTheWork) {
  // The reason is only the inner part of the refusal; the check below wraps it with the command
  // and the key.
  struct Case {
    std::string_view command;
    Args args;
    std::string_view key;
    std::string reason;
  };
  // Covers missing keys, wrong types, numbers out of range and a raw body. Keys are
  // case-sensitive, so "Code" does not count as "code". With both keys missing, "register" names
  // "invite" first. 9223372036854775808 is one more than the largest i64, so it is reported as a
  // wrong value and not as a wrong type, unlike 3.5.
  const std::vector<Case> cases = {
      {"rename", Args::object(), "username", "command rename missing required key username"},
      {"rename", Args::parse(R"({"username":5})"), "username",
       "invalid type: integer `5`, expected a string"},
      {"rename_device", Args::parse(R"({"name":null})"), "name",
       "invalid type: null, expected a string"},
      {"check_code", Args::parse(R"({"Code":"x"})"), "code",
       "command check_code missing required key code"},
      {"check_username", Args::parse(R"({"invite":"x"})"), "name",
       "command check_username missing required key name"},
      {"check_username", Args::parse(R"({"name":"x","invite":5})"), "invite",
       "invalid type: integer `5`, expected a string"},
      {"register", Args::object(), "invite", "command register missing required key invite"},
      {"register", Args::parse(R"({"invite":"QVR-1111-2222"})"), "username",
       "command register missing required key username"},
      {"redeem", Args::parse(R"({"code":["x"]})"), "code",
       "invalid type: sequence, expected a string"},
      {"set_picture", Args::parse(R"({"image":[1,256]})"), "image",
       "invalid value: integer `256`, expected u8"},
      {"set_picture", Args::parse(R"({"image":[-1]})"), "image",
       "invalid value: integer `-1`, expected u8"},
      {"set_picture", Args::parse(R"({"image":"abc"})"), "image",
       "invalid type: string \"abc\", expected a sequence"},
      {"set_picture", Args::binary({1, 2, 3}), "image",
       "command set_picture expected a value for key image but the call carried a raw binary "
       "body"},
      {"remove_device", Args::parse(R"({"id":3.5})"), "id",
       "invalid type: floating point `3.5`, expected i64"},
      {"remove_device", Args::parse(R"({"id":"42"})"), "id",
       "invalid type: string \"42\", expected i64"},
      {"remove_device", Args::parse(R"({"id":9223372036854775808})"), "id",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"latest_notes", Args::object(), "game", "command latest_notes missing required key game"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(find(c.command)(launcher, c.args)),
              refusals::invalid_args(c.command, c.key, c.reason))
        << c.command << " " << c.args.dump();
  }
  // The loop builds its expected texts with invalid_args() itself and would not notice a change of
  // its wording, so one text is spelled out here.
  EXPECT_EQ(refusals::invalid_args("rename", "username", "why"),
            "invalid args `username` for command `rename`: why");
}

TEST_F(CommandsTest, AnswersAndFailuresOfTheWork) {
  // On a fresh data folder with no service to ask, the account is "unknown", which is an answer
  // and not a failure.
  EXPECT_EQ(account(launcher, Args::object()), R"({"state":"unknown"})");
  EXPECT_EQ(settings(launcher, Args::object()),
            R"({"library":null,"auto_update":true,"close_to_tray":true,"autostart":false})");
  // Unused keys are ignored; the work's own failure is a CommandError.
  auto notes = latest_notes(launcher, Args::parse(R"({"game":"demo","extra":1})"));
  ASSERT_FALSE(notes);
  // The code is "unavailable" and not "offline": a game that is not known here fails without a
  // word from the service.
  EXPECT_EQ(std::get<CommandError>(notes.error()),
            (CommandError{"unavailable", "demo is not available for this computer"}));
  auto me_answer = me(launcher, Args::object());
  ASSERT_FALSE(me_answer);
  EXPECT_EQ(std::get<CommandError>(me_answer.error()).code, "offline");

  // Arguments at the edges of their types reach the work (which cannot reach the service).
  const std::vector<std::pair<std::string_view, Args>> accepted = {
      {"check_username", Args::parse(R"({"name":"a/b"})")},
      {"check_username", Args::parse(R"({"name":"x","invite":null})")},
      {"check_username", Args::parse(R"({"name":"x","invite":""})")},
      {"set_picture", Args::parse(R"({"image":[]})")},
      {"set_picture", Args::parse(R"({"image":[0,255]})")},
      {"remove_device", Args::parse(R"({"id":-9223372036854775808})")},
      {"remove_device", Args::parse(R"({"id":9223372036854775807})")},
      {"rename", Args::parse(R"({"username":" untrimmed "})")},
  };
  // "offline" proves that the arguments were accepted, as a refusal would show its own text. An
  // invite that is null or empty passes like one that is left out, and both ends of the i64 and u8
  // ranges are included.
  for (const auto& [name, args] : accepted)
    EXPECT_EQ(refusal(find(name)(launcher, args)), "failed with offline") << name << args.dump();
}

TEST_F(CommandsTest, SetSettingsSwitchesAutostartAroundTheSave) {
  std::vector<bool> switches;
  bool refuse_switch = false;
  // Records each switch and refuses when told to. The flag is captured by reference, so the test
  // can change the behaviour between calls.
  const SwitchAutostart autostart = [&](bool on) -> std::expected<void, FrameworkError> {
    switches.push_back(on);
    if (refuse_switch) return std::unexpected(FrameworkError{"no autostart folder"});
    return {};
  };

  // Only the start-at-login choice touches the entry; left-out keys take their defaults.
  EXPECT_EQ(
      set_settings(autostart, launcher,
                   Args::parse(R"({"settings":{"auto_update":false,"close_to_tray":false}})")),
      "null");
  EXPECT_TRUE(switches.empty());
  core::Settings expected;
  expected.auto_update = false;
  expected.close_to_tray = false;
  EXPECT_EQ(launcher->settings(), expected);
  // The file is read back as well, because the launcher's own copy alone would not show that the
  // save took place.
  EXPECT_EQ(*core::files::read_json<core::Settings>(settings_file()), expected);

  refuse_switch = true;
  auto refused =
      set_settings(autostart, launcher, Args::parse(R"({"settings":{"autostart":true}})"));
  ASSERT_FALSE(refused);
  // The framework's message is passed on under the code "app".
  EXPECT_EQ(std::get<CommandError>(refused.error()), (CommandError{"app", "no autostart folder"}));
  // Still the values of the first save: a refused switch must leave the settings untouched.
  EXPECT_EQ(launcher->settings(), expected);

  // A save that fails puts the entry back and reports the save.
  refuse_switch = false;
  switches.clear();
  // The file has to go first, since create_directories cannot make a folder beneath a file. The
  // folder that takes its place then keeps the save from putting a file there.
  std::filesystem::remove(settings_file());
  std::filesystem::create_directories(settings_file() / "blocked");
  auto failed =
      set_settings(autostart, launcher, Args::parse(R"({"settings":{"autostart":true}})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<CommandError>(failed.error()).code, "io");
  // True is the switch made before the save, false the one that undoes it.
  EXPECT_EQ(switches, (std::vector<bool>{true, false}));
  EXPECT_EQ(launcher->settings(), expected);
}


TEST(CommandTable, NamesKindsAndUnknownNames) {
  const std::set<std::string_view> sync_names = {
      "account", "catalog", "install", "open_folder", "pause", "queue", "restart_to_update",
      "resume", "set_settings", "settings", "startup_error", "statuses", "stop", "update_status"};
  const std::set<std::string_view> async_names = {
      "check_code", "check_update", "check_username", "clear_picture", "latest_notes",
      "link_code", "me", "play", "redeem", "refresh_catalog", "register", "remove_device",
      "rename", "rename_device", "set_picture", "sign_in", "uninstall", "verify"};
  for (auto name : sync_names) EXPECT_EQ(kind_of(name), Kind::Sync) << name;
  for (auto name : async_names) EXPECT_EQ(kind_of(name), Kind::Async) << name;
  // Near misses: another case, a space at the end, an empty name, a plugin's command, and the name
  // of the function behind "register" in place of the command's own.
  for (auto name : {"Install", "install ", "", "plugin:app|version", "register_profile"}) {
    EXPECT_EQ(kind_of(name), std::nullopt) << name;
    auto answer = run_command(name, Managed{}, Args::object());
    // run_command() gives an optional around the Answer, so there are two things to check: that
    // there is an answer at all, and then whether it is a value or an error.
    ASSERT_TRUE(answer);
    EXPECT_EQ(refusal(*answer), "Command " + std::string(name) + " not found");
  }
  // Without any managed state every command is refused before its work, naming the state.
  for (auto names : {sync_names, async_names})
    for (auto name : names) {
      auto answer = run_command(name, Managed{}, Args::object());
      ASSERT_TRUE(answer) << name;
      // The state each command asks for first. The arguments are empty, so "install" and others
      // also show that missing state is reported before missing keys.
      const std::string field = name == "startup_error" ? "startup"
                                : (name == "update_status" || name == "check_update" ||
                                   name == "restart_to_update")
                                    ? "updates"
                                    : "core";
      EXPECT_EQ(refusal(*answer), refusals::not_managed(name, field)) << name;
    }
}

TEST(CommandTable, ShellStateCommandsWithoutTheCore) {
  Managed managed;
  managed.startup = std::make_shared<Startup>(Startup{CommandError{"io", "x"}});
  // Built from a failed feed, so the status is Off from the start and a check returns it at once,
  // without using the host.
  managed.updates = std::make_shared<updates::Updates>(
      std::unexpected("this build of Quarvel has no updater key"), std::nullopt);
  bool restarted = false;
  managed.app.restart = [&] { restarted = true; };
  // Dereferences the optional directly, so it suits only calls that run_command() answers at once.
  const auto answer = [&](std::string_view name) { return *run_command(name, managed, Args::object()); };
  EXPECT_EQ(answer("startup_error"), R"({"code":"io","message":"x"})");
  EXPECT_EQ(answer("update_status"),
            R"({"state":"off","reason":"this build of Quarvel has no updater key"})");
  EXPECT_EQ(answer("check_update"), answer("update_status"));
  EXPECT_EQ(answer("restart_to_update"), "null");
  // No update was pending, so the command answers null and leaves the program running.
  EXPECT_FALSE(restarted);
  EXPECT_EQ(refusal(answer("account")), refusals::not_managed("account", "core"));
  // The Startup is shared with the Managed, so clearing its error here changes the next answer.
  managed.startup->error.reset();
  EXPECT_EQ(answer("startup_error"), "null");
}

TEST_F(CommandsTest, QueueCommandsAndStatuses) {
  Managed managed;
  managed.core = launcher;
  // The launcher comes from the fixture and stays the same between calls, so the order below
  // matters: each "queue" shows what the "pause" before it left behind.
  const auto answer = [&](std::string_view name, const char* args = "{}") {
    return *run_command(name, managed, Args::parse(args));
  };
  EXPECT_EQ(answer("queue", R"({"ignored":1})"), R"({"games":[],"paused":false})");
  EXPECT_EQ(answer("pause", R"({"x":true})"), "null");
  EXPECT_EQ(answer("queue"), R"({"games":[],"paused":true})");
  EXPECT_EQ(answer("resume"), "null");
  // Nothing has been cached in the fresh data folder, so there is no catalogue and no game to give
  // a status for.
  EXPECT_EQ(answer("catalog"), "null");
  EXPECT_EQ(answer("statuses"), "{}");
  auto install_answer = answer("install", R"({"game":"demo"})");
  EXPECT_EQ(std::get<CommandError>(install_answer.error()).code, "unavailable");
  EXPECT_EQ(refusal(answer("install")),
            refusals::invalid_args("install", "game", refusals::missing_key("install", "game")));
  auto not_installed = answer("open_folder", R"({"game":"demo"})");
  EXPECT_EQ(std::get<CommandError>(not_installed.error()),
            (CommandError{"not_installed", "demo is not installed"}));
  // Stopping a game that is neither queued nor installed is no error.
  EXPECT_EQ(answer("stop", R"({"game":"demo"})"), "null");
}

TEST_F(CommandsTest, StatusesCoverInstallsAndTheCatalogue) {
  // Lets go of the fixture's launcher before its data folder is filled by hand; the one opened
  // below reads these files.
  launcher.reset();
  const auto data = folder / "data";
  {
    // "zeta" is known only from the record of installs, "alpha" and "beta" only from the
    // catalogue, so the answer must join both sources. Each stream is a temporary that closes at
    // the end of its statement, which puts the text on disk before the launcher opens.
    std::ofstream(data / "installs.json") << R"({"zeta":")" << (folder / "library").string() << R"("})";
    std::filesystem::create_directories(data / "cache");
    std::ofstream(data / "cache" / "catalog.json")
        << R"({"etag":null,"catalog":{"games":[{"id":"beta","title":"B","description":"",)"
           R"("sort":0,"cover":"","banner":"","icon":"","builds":{}},{"id":"alpha","title":"A",)"
           R"("description":"","sort":1,"cover":"","banner":"","icon":"","builds":{}}]}})";
  }
  Managed managed;
  managed.core = open_on(data, folder / "library");
  ASSERT_TRUE(managed.core);
  auto answer = run_command("statuses", managed, Args::object());
  ASSERT_TRUE(answer && *answer) << refusal(*answer);
  auto parsed = Args::parse(**answer);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "beta", "zeta"}));
  // The library has no folder for "zeta" yet. A missing state file means not installed, and is not
  // an error.
  EXPECT_TRUE(parsed["zeta"]["installed"].is_null());

  // One game whose record cannot be read fails the whole answer.
  std::filesystem::create_directories(folder / "library" / "zeta");
  // Cut-off JSON, so the file exists but cannot be parsed, unlike the missing one above.
  std::ofstream(folder / "library" / "zeta" / "state.json") << "{";
  auto broken = run_command("statuses", managed, Args::object());
  ASSERT_TRUE(broken);
  ASSERT_FALSE(*broken);
  EXPECT_EQ(std::get<CommandError>(broken->error()).code, "bad_file");
}

// A launcher on its own data folder whose cached catalogue lists games of these ids, each
// with a build for this computer.
Core with_catalog(const std::filesystem::path& data, const std::vector<std::string>& ids) {
  proto::api::Catalog catalog;
  for (const auto& id : ids) {
    proto::api::Game game;
    game.id = id;
    game.title = id;
    // The same platform as in open_on(), so each game counts as available for this computer.
    game.builds[proto::manifest::Platform::LinuxX86_64] = {"1.0", 10,
                                                           "v1/manifests/" + id + ".json"};
    catalog.games.push_back(std::move(game));
  }
  // Written before the launcher opens, so the catalogue is found as a cached one and the service
  // is not needed.
  EXPECT_TRUE(core::files::write_json(data / "cache" / "catalog.json",
                                      core::CachedCatalog{std::nullopt, std::move(catalog)}));
  return open_on(data, data / "library");
}

TEST_F(CommandsTest, StatusesAnswerIsOneObjectOfTheStatusesInIdOrder) {
  // The literal is split because a hex escape takes in all hex digits that follow, and "b" and "e"
  // are such digits.
  const std::string uber = "\xc3\xbc" "ber";
  // The ids are out of order, hold one duplicate, a quote that JSON must escape and a character
  // beyond ASCII.
  const auto core = with_catalog(folder / "listed", {"beta", "alpha", "q\"uote", uber, "alpha"});
  ASSERT_TRUE(core);
  Args expected = Args::object();
  // Byte order, with the repeated "alpha" once. The last id starts with the byte 0xC3, which sorts
  // after the ASCII letters.
  const std::vector<std::string> sorted = {"alpha", "beta", "q\"uote", uber};
  for (const auto& id : sorted)
    expected[id] = *proto::json::to_value(*core->status(id));
  auto answer = statuses(core, Args::object());
  ASSERT_TRUE(answer) << refusal(answer);
  // Comparing the dumped text covers the order of the keys and their escaping as well as the
  // values.
  EXPECT_EQ(*answer, expected.dump());
}

// The answer's cost grows with the catalogue, not with its square: eight times the games
// take about eight times as long.
TEST_F(CommandsTest, StatusesTakeTimeInProportionToTheCatalogue) {
  const auto best = [&](const std::string& name, int games) {
    std::vector<std::string> ids;
    for (int g = 0; g < games; ++g) ids.push_back("game-" + std::to_string(g));
    // The catalogue is written and the launcher opened outside the timed part, so only the command
    // itself is measured.
    const auto core = with_catalog(folder / name, ids);
    EXPECT_TRUE(core);
    double fastest = 0;
    for (int run = 0; run < 3 && core; ++run) {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_TRUE(statuses(core, Args::object()));
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
      // The fastest of three runs counts, as other work on the computer can only make a run
      // slower. The first run sets the value, since the starting zero would win every comparison.
      fastest = run == 0 ? took.count() : std::min(fastest, took.count());
    }
    return fastest;
  };
  const double small = best("small", 2000);
  const double large = best("large", 16000);
  // Growth in proportion gives a factor of about 8, growth with the square about 64. The bound of
  // 24 leaves room for noise and still tells them apart.
  EXPECT_LT(large, 24 * small) << small << " s for 2,000 games, " << large << " s for 16,000";
}

TEST_F(CommandsTest, SetSettingsRefusesARelativeLibrary) {
  bool switched = false;
  const SwitchAutostart autostart = [&](bool) -> std::expected<void, FrameworkError> {
    switched = true;
    return {};
  };
  auto refused = set_settings(autostart, launcher,
                              Args::parse(R"({"settings":{"library":"games","autostart":true}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<CommandError>(refused.error()),
            (CommandError{"io", "the library folder must be an absolute path"}));
  // The request also turns autostart on, so this shows that the library is checked before the
  // switch is made.
  EXPECT_FALSE(switched);
  // The launcher is fresh and nothing was saved before, so a settings file could come only from
  // the refused call.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  // The same key with an absolute path is accepted, so it was the relative form that was refused
  // above.
  EXPECT_EQ(set_settings(autostart, launcher, Args::parse(R"({"settings":{"library":"/games"}})")),
            "null");
  EXPECT_EQ(launcher->settings().library, std::filesystem::path("/games"));
}

}  // namespace
}  // namespace quarvel::app::commands
