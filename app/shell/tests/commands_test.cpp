// Every command through the real bridge from the test page, with the core open against the
// stand-in, and the image scheme as the page's images use it.
#include <set>

#include "quarvel/devservice/images.hpp"
#include "shell_test_support.hpp"

namespace quarvel::app::testing {
namespace {

// Drives the launcher's commands and image scheme from a page in the real shell and checks what
// the page reports. Each test adds a game, enrols a user, runs a named page scenario and compares
// the JSON report with the expected replies. In a report "ok" holds a command's value, "err" its
// code and message, and "refused" a plain-text rejection. The game's program leaves files behind,
// from which the tests check what a started game inherits.
class CommandsThroughTheBridge : public ShellTest {
 protected:
  using ShellTest::add_tetra;
  // A game whose program records its session and its open descriptors, then ends.
  void add_tetra() {
    // The sleep keeps the game running long enough for a second play to be turned down. The exec
    // replaces the shell with ls, so the listing shows the descriptors that the game process
    // itself holds.
    add_tetra("cat \"$QUARVEL_SESSION\" > '" + (out() / "session.json").string() + "'\n"
              "sleep 1\n"
              "exec ls -l /proc/self/fd > '" + (out() / "fds.txt").string() + "' 2>&1\n");
  }
};

// A refusal has no "err" either and so also gives "(no error)", which makes a failed comparison
// readable.
std::string code_of(const Json& answer) {
  return answer.contains("err") ? answer["err"].value("code", std::string()) : "(no error)";
}

// One page run covers all commands, and later steps build on earlier ones: the rename to alice2,
// for instance, shows up in the session file that the game writes. One early failure can therefore
// bring several others with it.
TEST_F(CommandsThroughTheBridge, EveryCommandAnswersOnce) {
  add_tetra();
  enrol();
  auto r = run("commands");
  // Fatal, because a crashed run has no replies worth comparing.
  ASSERT_FALSE(r.contains("crashed")) << r.dump(2);
  EXPECT_TRUE(r["startup_error"]["ok"].is_null());
  // Command names are case-sensitive: "Install" is unknown to dispatch_command, which answers
  // false, and the framework words the refusal.
  EXPECT_EQ(r["unknown"]["refused"], "Command Install not found");
  // Arguments are checked before the command does its work, so a missing or mistyped one is
  // refused with text and carries no error code.
  EXPECT_EQ(r["install_without_game"]["refused"],
            "invalid args `game` for command `install`: command install missing required key game");
  EXPECT_EQ(r["install_bad_type"]["refused"],
            "invalid args `game` for command `install`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(r["settings"]["ok"], Json::parse(R"({"library":null,"auto_update":true,"close_to_tray":true,"autostart":false})"));
  EXPECT_EQ(r["sign_in"]["ok"]["state"], "signed_in");
  EXPECT_EQ(r["catalog_games"], Json::array({"tetra"}));
  EXPECT_EQ(r["statuses_keys"], Json::array({"tetra"}));
  EXPECT_EQ(r["queue"]["ok"], Json::parse(R"({"games":[],"paused":false})"));
  EXPECT_TRUE(r["pause"]["ok"].is_null());
  EXPECT_EQ(r["queue_paused"]["ok"]["paused"], true);
  EXPECT_TRUE(r["check_username"].contains("ok")) << r["check_username"];
  EXPECT_EQ(r["check_username"], r["check_username_no_invite"]);
  EXPECT_TRUE(r["check_code"].contains("ok")) << r["check_code"];
  EXPECT_EQ(r["me"]["ok"]["profile"]["username"], "alice") << r["me"];
  EXPECT_EQ(r["rename"]["ok"]["profile"]["username"], "alice2") << r["rename"];
  EXPECT_TRUE(r["rename_device"].contains("ok")) << r["rename_device"];
  EXPECT_TRUE(r["link_code"]["ok"]["code"].get<std::string>().starts_with("LNK-")) << r["link_code"];
  EXPECT_NE(r["set_picture"]["ok"]["profile"]["picture"], "") << r["set_picture"];
  EXPECT_TRUE(r["clear_picture"].contains("ok")) << r["clear_picture"];
  EXPECT_TRUE(r["remove_device_missing"].contains("err")) << r["remove_device_missing"];
  EXPECT_TRUE(r["redeem"].contains("err")) << r["redeem"];
  EXPECT_TRUE(r["register"].contains("err")) << r["register"];
  EXPECT_EQ(r["remove_device_bad"]["refused"],
            "invalid args `id` for command `remove_device`: invalid type: string \"x\", expected i64");
  // The picture travels as a list of bytes, so each number must lie between 0 and 255; 300 is
  // refused.
  EXPECT_EQ(r["set_picture_bad"]["refused"],
            "invalid args `image` for command `set_picture`: invalid value: integer `300`, expected u8");
  // A relative path is a well-formed argument, so this failure comes from the command itself and
  // has a code.
  EXPECT_EQ(r["set_settings_relative"]["err"],
            Json::parse(R"({"code":"io","message":"the library folder must be an absolute path"})"));
  EXPECT_TRUE(r["set_settings_autostart"]["ok"].is_null()) << r["set_settings_autostart"];
  EXPECT_EQ(r["settings_after"]["ok"]["autostart"], true);
  // The stored setting alone is not enough: turning it on must also leave a login entry on disk.
  EXPECT_FALSE(std::filesystem::is_empty(root / "config" / "autostart"));
  EXPECT_EQ(code_of(r["open_folder_missing"]), "not_installed");
  EXPECT_TRUE(r["stop"]["ok"].is_null());
  EXPECT_EQ(r["latest_notes"]["ok"], "## Tetra 1.0.0\n");
  EXPECT_TRUE(r["install"]["ok"].is_null());
  // The null answer to install does not tell the outcome, which the page reports separately.
  EXPECT_EQ(r["installed"], true);
  EXPECT_EQ(r["verify"]["ok"], 0);
  EXPECT_TRUE(r["play"]["ok"].is_null()) << r["play"];
  EXPECT_EQ(code_of(r["play_again"]), "running");
  EXPECT_EQ(r["exited"], true);
  // The desktop's opener has no folder program here, or it starts one: either way it answers.
  EXPECT_TRUE(r["open_folder"].contains("ok") || code_of(r["open_folder"]) == "io") << r["open_folder"];
  EXPECT_TRUE(r["uninstall"]["ok"].is_null()) << r["uninstall"];
  EXPECT_EQ(r["update_status"]["ok"]["state"], "off");
  // With self-update off no package can be waiting, so the call must be answered and not left open
  // for a restart.
  EXPECT_TRUE(r["restart_to_update"]["ok"].is_null());
  // Only the presence of each event counts, not its order or how often it came.
  for (const char* event : {"exited", "installed", "progress", "queue", "started", "uninstalled"})
    EXPECT_NE(std::find(r["core_events"].begin(), r["core_events"].end(), event), r["core_events"].end()) << event;

  // The game got its session, and no descriptor of the shell.
  std::ifstream session(root / "out" / "session.json");
  const auto file = Json::parse(session, nullptr, false);
  EXPECT_EQ(file["game"], "tetra");
  EXPECT_EQ(file["user"]["username"], "alice2");
  std::ifstream fds(root / "out" / "fds.txt");
  int extra = 0;
  std::string listing;
  for (std::string line; std::getline(fds, line);) {
    listing += line + "\n";
    const auto arrow = line.find(" -> ");
    // Lines without an arrow, such as the "total 0" heading, describe no descriptor.
    if (arrow == std::string::npos) continue;
    // The number stands between the last space before the arrow and the arrow. In "... 10:00 5 ->
    // /dev/null" the search finds the space after 10:00, and the text between is "5".
    const auto space = line.rfind(' ', arrow - 1);
    const int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    // Descriptors 0 to 2 are the standard streams, and ls itself holds one on the /proc folder it
    // is listing. Anything else, such as 5 pointing to a socket, was inherited.
    if (fd > 2 && line.find("/proc/") == std::string::npos) ++extra;
  }
  // Without this an empty or missing file would count zero extra descriptors and pass.
  EXPECT_FALSE(listing.empty());
  EXPECT_EQ(extra, 0) << listing;
}

// A started game gets the signals as the launcher got them: SIGHUP ignored by whoever started
// it stays ignored, SIGPIPE ignored by a library inside the launcher does not.
TEST_F(CommandsThroughTheBridge, AGameStartsWithTheSignalsTheLauncherStartedWith) {
  add_tetra(record_signals());
  enrol();
  // Started through env, not run, so that the launcher begins with SIGPIPE at its default and
  // SIGHUP ignored, whatever the test runner itself inherited.
  Program program("/usr/bin/env", {"--default-signal=PIPE", "--ignore-signal=HUP", QUARVEL_SHELL_TEST_APP},
                  environment("play"), root / "app.log");
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(std::chrono::seconds(90)), 0);
  const auto r = reports();
  ASSERT_FALSE(r.empty());
  EXPECT_TRUE(r.back()["play"]["ok"].is_null()) << r.back().dump(2);
  EXPECT_EQ(r.back()["exited"], true);
  // SigBlk is the mask of blocked signals; zero means that the game starts with none blocked.
  EXPECT_EQ(expect_start_signals("the launcher itself ignores it")["SigBlk"], 0u);
}

TEST_F(CommandsThroughTheBridge, PicturesAndArtworkThroughTheImageScheme) {
  add_tetra();
  const auto uid = enrol();
  // Eight pixels wide, which tells it apart from the cover, 30 wide, in the widths reported below.
  const std::string png = devservice::images::png(8, 8, [](std::uint32_t, std::uint32_t) {
    return devservice::images::Rgb{200, 10, 10};
  });
  service.set_user_picture(uid, service.add_picture(png));
  auto r = run("images");
  ASSERT_FALSE(r.contains("crashed")) << r.dump(2);
  // The page encodes the slash after "asset" as %2F, so the scheme has to decode the path before
  // it splits off the name.
  EXPECT_TRUE(r["cover_url"].get<std::string>().starts_with("qvrl://localhost/asset%2F")) << r["cover_url"];
  EXPECT_EQ(r["cover"], Json::parse(R"({"loaded":true,"width":30})"));
  EXPECT_EQ(r["cover_again"], r["cover"]);
  EXPECT_EQ(r["missing"]["loaded"], false);
  EXPECT_EQ(r["bad"]["loaded"], false);
  EXPECT_EQ(r["picture"], Json::parse(R"({"loaded":true,"width":8})"));
  // A fetched cover must also land in the cache folder, from where later requests can be answered
  // without the service.
  EXPECT_TRUE(std::filesystem::exists(data() / "cache" / "assets" / cover));
  // The upper-case name never reached the service; the missing one was asked for.
  std::set<std::string> asked;
  // A set drops repeats, so this shows which names were asked for, not how often.
  for (const auto& request : service.requests("GET", "/v1/assets/")) asked.insert(request.path);
  EXPECT_EQ(asked, (std::set<std::string>{"/v1/assets/" + cover, "/v1/assets/" + std::string(64, '0') + ".png"}));
}

}  // namespace
}  // namespace quarvel::app::testing
