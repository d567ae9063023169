#include "quarvel/app/commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "quarvel/core/files.hpp"

namespace quarvel::app::commands {
namespace {

using Command = Answer (*)(const Core&, const Args&);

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
  return nullptr;
}

std::string refusal(const Answer& answer) {
  if (answer) return "answered " + *answer;
  const auto* refused = std::get_if<Refusal>(&answer.error());
  return refused ? refused->text : "failed with " + std::get<CommandError>(answer.error()).code;
}

// A launcher on a fresh data folder whose service cannot be reached.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/quarvel-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    core::Config config;
    config.service_url = "http://127.0.0.1:1";
    config.data_folder = core::Paths{folder / "data"};
    config.library_folder = folder / "library";
    config.build_platform = proto::manifest::Platform::LinuxX86_64;
    auto opened = core::Launcher::open(config);
    ASSERT_TRUE(opened) << opened.error().text();
    launcher = *opened;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::filesystem::path settings_file() const { return folder / "data" / "settings.json"; }

  std::filesystem::path folder;
  Core launcher;
};

TEST(Commands, WithoutTheCoreNothingRuns) {
  for (const auto& [name, command] : all)
    EXPECT_EQ(refusal(command(nullptr, Args::object())), refusals::not_managed(name, "core"));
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
  struct Case {
    std::string_view command;
    Args args;
    std::string_view key;
    std::string reason;
  };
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
  EXPECT_EQ(refusals::invalid_args("rename", "username", "why"),
            "invalid args `username` for command `rename`: why");
}

TEST_F(CommandsTest, AnswersAndFailuresOfTheWork) {
  EXPECT_EQ(account(launcher, Args::object()), R"({"state":"unknown"})");
  EXPECT_EQ(settings(launcher, Args::object()),
            R"({"library":null,"auto_update":true,"close_to_tray":true,"autostart":false})");
  // Unused keys are ignored; the work's own failure is a CommandError.
  auto notes = latest_notes(launcher, Args::parse(R"({"game":"demo","extra":1})"));
  ASSERT_FALSE(notes);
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
  for (const auto& [name, args] : accepted)
    EXPECT_EQ(refusal(find(name)(launcher, args)), "failed with offline") << name << args.dump();
}

TEST_F(CommandsTest, SetSettingsSwitchesAutostartAroundTheSave) {
  std::vector<bool> switches;
  bool refuse_switch = false;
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
  EXPECT_EQ(*core::files::read_json<core::Settings>(settings_file()), expected);

  refuse_switch = true;
  auto refused =
      set_settings(autostart, launcher, Args::parse(R"({"settings":{"autostart":true}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<CommandError>(refused.error()), (CommandError{"app", "no autostart folder"}));
  EXPECT_EQ(launcher->settings(), expected);

  // A save that fails puts the entry back and reports the save.
  refuse_switch = false;
  switches.clear();
  std::filesystem::remove(settings_file());
  std::filesystem::create_directories(settings_file() / "blocked");
  auto failed =
      set_settings(autostart, launcher, Args::parse(R"({"settings":{"autostart":true}})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<CommandError>(failed.error()).code, "io");
  EXPECT_EQ(switches, (std::vector<bool>{true, false}));
  EXPECT_EQ(launcher->settings(), expected);
}

}  // namespace
}  // namespace quarvel::app::commands
