/*
 * Runs the test app as a real process and judges it by its page's reports, its exit code and the
 * files it leaves. run() plays a scenario and returns its report, while start() leaves the program
 * going and is paired with await_reports(). Programs within one test share the data folder, the
 * report file and the log unless the environment says otherwise. The report count therefore tells
 * whether a second start loaded a page.
 */
#include "shell_test_support.hpp"

#include <sys/stat.h>

#include "quarvel/devservice/sample.hpp"

namespace quarvel::app::testing {
namespace {

// The fallback text makes an answer that was not refused readable in the failure message.
std::string refused_text(const Json& answer) { return answer.value("refused", std::string("(not refused)")); }

TEST_F(ShellTest, AFailedOpenLeavesOnlyTheShellsCommands) {
  auto report = run("failed_open", {}, {{"QUARVEL_SERVICE", ""}});
  EXPECT_EQ(report["visibility"], "visible");
  EXPECT_EQ(report["startup_error"]["ok"]["code"], "bad_url");
  // These commands need the core, which is not there after a failed open, so the bridge refuses
  // them before they run. The window still shows and startup_error tells the page why.
  EXPECT_EQ(refused_text(report["account"]), "state not managed for field `core` on command `account`");
  EXPECT_EQ(refused_text(report["statuses"]), "state not managed for field `core` on command `statuses`");
  EXPECT_EQ(refused_text(report["install"]), "state not managed for field `core` on command `install`");
  const Json off = {{"state", "off"}, {"reason", "this build of Quarvel has no updater key"}};
  EXPECT_EQ(report["update_status"]["ok"], off);
  EXPECT_EQ(report["check_update"]["ok"], off);
  EXPECT_TRUE(report["restart_to_update"]["ok"].is_null());
  EXPECT_EQ(refused_text(report["unknown"]), "Command Install not found");
}

TEST_F(ShellTest, MarkerStaysWhenTheOpenFails) {
  // The launcher has not run yet, so the test makes the folder itself. The marker is an empty file
  // and counts by its presence.
  std::filesystem::create_directories(data());
  { std::ofstream(data() / "show-on-start"); }
  run("failed_open", {}, {{"QUARVEL_SERVICE", ""}});
  // Kept for a later start whose core does open, which is the one that removes it.
  EXPECT_TRUE(std::filesystem::exists(data() / "show-on-start"));
}

// A window hidden without a tray icon could not be brought back from there, so the argument is
// overruled.
TEST_F(ShellTest, MinimizedWithoutATrayStillShowsTheWindow) {
  auto report = run("visibility", {"--minimized"});
  EXPECT_EQ(report["visibility"], "visible");
}

TEST_F(ShellTest, AWaitingMarkerIsTakenAtAStartWhoseCoreOpens) {
  std::filesystem::create_directories(data());
  { std::ofstream(data() / "show-on-start"); }
  auto report = run("visibility", {"--minimized"});
  EXPECT_EQ(report["visibility"], "visible");
  EXPECT_FALSE(std::filesystem::exists(data() / "show-on-start"));
}

TEST_F(ShellTest, ASecondStartHandsOverAndEnds) {
  auto first = start("stay");
  // The first program must be up before the second starts, or it would be unclear which one hands
  // over.
  ASSERT_TRUE(await_reports(1));
  auto second = start("stay", {"--minimized"});
  // Handing over counts as success, so the exit code is 0; a refusal by the lock below gives 101.
  EXPECT_EQ(second->wait(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(first->running());
  EXPECT_EQ(reports().size(), 1u) << "the second start loaded no page of its own";
  // Another data folder is another instance.
  auto other = start("stay", {}, {{"QUARVEL_DATA_DIR", (root / "other").string()}});
  ASSERT_TRUE(await_reports(2));
  EXPECT_TRUE(other->running());
}

// Without a session bus nothing hands a second start over: the data folder's lock ends it
// before it shows a window, and the first goes on.
TEST_F(ShellTest, WithoutASessionBusASecondStartOnTheSameDataFolderEnds) {
  // Nothing listens at this path, so connecting to the bus fails.
  const std::map<std::string, std::optional<std::string>> no_bus = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}};
  auto first = start("stay", {}, no_bus);
  ASSERT_TRUE(await_reports(1));
  auto second = start("stay", {}, no_bus);
  // The first still holds the lock, so the second must give up with an error code and not wait for
  // it.
  EXPECT_EQ(second->wait(std::chrono::seconds(30)), 101);
  EXPECT_TRUE(first->running());
  EXPECT_EQ(reports().size(), 1u) << "the second start loaded no page of its own";
  std::ifstream log(root / "app.log");
  const std::string expected =
      "another Quarvel launcher is using the data folder " + data().string();
  std::size_t lines = 0;
  // Both programs write to this log. Comparing whole lines shows that the message appears exactly
  // once and names the folder.
  for (std::string line; std::getline(log, line);) lines += line == expected;
  EXPECT_EQ(lines, 1u);
}

TEST_F(ShellTest, AutostartEntryFollowsTheSetting) {
  // The setting is written before the start, so the entry must come from the start itself and not
  // from a command of the page.
  std::filesystem::create_directories(data());
  { std::ofstream(data() / "settings.json") << R"({"autostart": true})" << "\n"; }
  auto first = start("stay");
  ASSERT_TRUE(await_reports(1));
  const auto folder = root / "config" / "autostart";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  std::string entry;
  // The entry's file name is left open. If there is no file, `entry` stays empty and the search
  // below fails.
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(file.path());
    entry.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(entry.find("--minimized"), std::string::npos) << entry;
  // The first program has to be gone, or the second start would hand over to it and never read the
  // changed setting.
  first.reset();
  { std::ofstream(data() / "settings.json") << R"({"autostart": false})" << "\n"; }
  // Clears the first program's report, so that the wait below counts only the second one's.
  std::filesystem::remove(report_file());
  auto second = start("stay");
  ASSERT_TRUE(await_reports(1));
  // Turning the setting off removes the entry and leaves the folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace quarvel::app::testing
