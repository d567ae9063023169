// Self-update end to end: the stand-in's feed offers a package signed with the minisign tool;
// it is downloaded, then installed over the image that APPIMAGE names, on exit or on request.
#include <sys/stat.h>

#include "shell_test_support.hpp"

namespace quarvel::app::testing {
namespace {

// An unreadable or missing file gives an empty string, so a comparison with expected contents
// fails instead of throwing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns each three bytes into four characters by cutting a 24-bit number into 6-bit indexes: "Man"
// is 0x4D616E, which gives "TWFu". The casts to uint8_t keep bytes from 0x80 up from
// sign-extending into the neighbouring bits.
std::string base64(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i rather than subtracting from size() keeps the unsigned arithmetic from wrapping on
  // empty input.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
  }
  // One byte left over fills two characters: "M" becomes "TQ==". Two fill three: "Ma" becomes
  // "TWE=".
  if (i + 1 == bytes.size()) {
    const unsigned n = std::uint8_t(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    for (int shift : {18, 12, 6}) out += alphabet[(n >> shift) & 63];
    out += "=";
  }
  return out;
}

class SelfUpdate : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    keys = root / "keys";
    std::filesystem::create_directories(keys);
    // -W leaves the secret key without a password, so signing in offer() never stops at a prompt.
    ASSERT_EQ(sh("minisign -G -W -p '" + (keys / "pub").string() + "' -s '" + (keys / "sec").string() + "'"), 0);
    image = root / "image" / "Quarvel.AppImage";
    std::filesystem::create_directories(image.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // anything reads it.
    std::ofstream(image) << "the old image\n";
    std::filesystem::permissions(image, std::filesystem::perms(0755));
  }

  // Answers the status from std::system, 0 on success. The tool's output is dropped, so a failure
  // shows only as a nonzero value.
  static int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

  // Publishes `package` as version 0.2.0, signed for `signed_version`.
  void offer(const std::string& package, const std::string& signed_version = "0.2.0") {
    const auto file = root / "package";
    std::ofstream(file, std::ios::binary) << package;
    // The version goes into the trusted comment, which the signature covers. The tool writes the
    // signature beside the package as package.minisig.
    ASSERT_EQ(sh("minisign -S -s '" + (keys / "sec").string() + "' -m '" + file.string() + "' -t 'version:" +
                 signed_version + "'"),
              0);
    // The announced version stays 0.2.0 whatever signed_version says, which is how a test makes
    // the two disagree.
    service.set_launcher_release(
        devservice::LauncherRelease{"0.2.0", "What is new", package, base64(read_file(root / "package.minisig"))});
  }

  // Laid over environment(), which removes APPIMAGE and leaves the updater key empty. Call it
  // after SetUp, since it reads the generated public key.
  std::map<std::string, std::optional<std::string>> updating() {
    return {{"APPIMAGE", image.string()}, {"QUARVEL_UPDATER_KEY", base64(read_file(keys / "pub"))}};
  }

  std::filesystem::path keys;
  std::filesystem::path image;
};

TEST_F(SelfUpdate, OfferedDownloadedAndInstalledOnExit) {
  const std::string package = "#!/bin/sh\necho new image\n" + std::string(300000, '#') + "\n";
  auto program = start("update_on_exit", {}, updating());
  // The first report must arrive before the offer, so that the check at start finds nothing and
  // the later one finds the package.
  ASSERT_TRUE(await_reports(1));
  offer(package);
  EXPECT_EQ(program->wait(std::chrono::seconds(60)), 0);
  ASSERT_EQ(reports().size(), 2u);
  auto r = reports()[1];
  EXPECT_EQ(r["checked"]["ok"], Json::parse(R"({"state":"ready","version":"0.2.0","notes":"What is new"})"));
  EXPECT_EQ(r["again"]["ok"], r["checked"]["ok"]);
  const auto& states = r["states"];
  // Asserted first because the lines below index into the list. Only the first two states and the
  // last are fixed; others may lie between them.
  ASSERT_GE(states.size(), 3u) << states;
  EXPECT_EQ(states.front(), "checking");
  EXPECT_EQ(states[1], "downloading");
  EXPECT_EQ(states.back(), "ready");
  EXPECT_EQ(service.requests("GET", "/v1/launcher/update/linux/x86_64/0.1.0").size(), 2u)
      << "one check at start, one asked for; the third found the package waiting";
  EXPECT_EQ(read_file(image), package);
  // An install at exit writes no marker.
  EXPECT_FALSE(std::filesystem::exists(data() / "show-on-start"));
}

// APPIMAGE names a chain of relative links: the image they lead to is replaced, the links stay.
TEST_F(SelfUpdate, ALinkedImageIsReplacedWhereItLies) {
  // Differs from the 0755 of SetUp, so the check at the end shows that the new file took over the
  // mode of the one it replaced.
  std::filesystem::permissions(image, std::filesystem::perms(0750));
  for (const auto* folder : {"bin", "links"}) std::filesystem::create_directories(root / folder);
  const auto link = root / "bin" / "Quarvel.AppImage";
  // A relative target is resolved from the folder that holds the link: bin/Quarvel.AppImage leads
  // to links/Quarvel-latest, and that to image/Quarvel.AppImage.
  std::filesystem::create_symlink("../links/Quarvel-latest", link);
  std::filesystem::create_symlink("../image/Quarvel.AppImage", root / "links" / "Quarvel-latest");
  const std::string package = "#!/bin/sh\necho new image\n";
  auto env = updating();
  env["APPIMAGE"] = link.string();
  auto program = start("update_on_exit", {}, env);
  ASSERT_TRUE(await_reports(1));
  EXPECT_NE(reports()[0]["first"]["ok"]["state"], "off") << reports()[0];
  offer(package);
  EXPECT_EQ(program->wait(std::chrono::seconds(60)), 0);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1]["checked"]["ok"]["state"], "ready") << reports()[1];
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::error_code unread;
  // With an error code, a link that was overwritten by a plain file gives an empty path and a
  // failed expectation, not an exception.
  EXPECT_EQ(std::filesystem::read_symlink(link, unread), "../links/Quarvel-latest");
  EXPECT_TRUE(std::filesystem::is_symlink(root / "links" / "Quarvel-latest"));
  EXPECT_EQ(read_file(image), package);
  EXPECT_EQ(std::filesystem::status(image).permissions() & std::filesystem::perms::all, std::filesystem::perms(0750));
  // One entry per folder: the two links and the image. A temporary or backup file left by the
  // install would make it two.
  for (const auto* folder : {"bin", "links", "image"})
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / folder), {}), 1) << folder << ": nothing left over";
}

TEST_F(SelfUpdate, RestartToUpdateStartsTheNewImageWithTheSameArguments) {
  const auto restarted = root / "restarted.txt";
  // The new image is a script that writes down its arguments. It is offered before the start,
  // because this scenario's first report already expects the update to be ready.
  offer("#!/bin/sh\necho \"$@\" > '" + restarted.string() + "'\n");
  auto program = start("restart", {"--minimized", "--extra"}, updating());
  ASSERT_TRUE(await_reports(1));
  EXPECT_EQ(reports()[0]["checked"]["ok"]["state"], "ready");
  EXPECT_EQ(program->wait(std::chrono::seconds(60)), 0);
  // Allows up to 100 times 100 ms, ten seconds, for the script's file to appear.
  for (int i = 0; i < 100 && !std::filesystem::exists(restarted); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(restarted), "--minimized --extra\n");
  EXPECT_EQ(reports().size(), 1u) << "restart_to_update is not answered";
  // Unlike an install at exit, a restart leaves the marker. The script standing in for the new
  // image does not consume it, so it is still there to be seen.
  EXPECT_TRUE(std::filesystem::exists(data() / "show-on-start"));
}

// The restarted program takes the data folder's lock afresh in the same process.
TEST_F(SelfUpdate, ARestartIsNotRefusedByItsOwnLock) {
  // The script switches the scenario and execs the test program, so the process id stays the one
  // that `program` watches. Were the lock's descriptor to survive the exec, the fresh attempt to
  // lock would find it held.
  offer(std::string("#!/bin/sh\nQUARVEL_TEST_SCENARIO=stay exec '") + QUARVEL_SHELL_TEST_APP +
        "' \"$@\"\n");
  auto program = start("restart", {}, updating());
  ASSERT_TRUE(await_reports(2)) << "the restarted program loaded no page";
  EXPECT_EQ(reports()[1]["loaded"], true);
  // This scenario does not end by itself; the destructor of Program kills it.
  EXPECT_TRUE(program->running());
}

// The restart runs in the same process, where a library ignores SIGPIPE by then: a game that
// the restarted program starts still gets the signals the first start got.
TEST_F(SelfUpdate, AGameStartedAfterARestartGetsTheSignalsOfTheFirstStart) {
  add_tetra(record_signals());
  enrol();
  offer(std::string("#!/bin/sh\nQUARVEL_TEST_SCENARIO=play exec '") + QUARVEL_SHELL_TEST_APP + "' \"$@\"\n");
  // The environment is put together by hand because start() runs the test program directly, and
  // here it has to be started through env.
  auto env = environment("restart");
  for (auto& [key, value] : updating()) env[key] = value;
  // An ignored signal stays ignored across exec, so the launcher begins with SIGHUP ignored and
  // SIGPIPE at its default. The game has to see the same.
  Program program("/usr/bin/env", {"--default-signal=PIPE", "--ignore-signal=HUP", QUARVEL_SHELL_TEST_APP}, env,
                  root / "app.log");
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(std::chrono::seconds(120)), 0);
  const auto r = reports();
  // Asserted, since both reports are indexed below.
  ASSERT_EQ(r.size(), 2u) << "one report before the restart, one after";
  EXPECT_EQ(r[0]["checked"]["ok"]["state"], "ready") << r[0];
  EXPECT_TRUE(r[1]["play"]["ok"].is_null()) << r[1].dump(2);
  EXPECT_EQ(r[1]["exited"], true);
  expect_start_signals("the restarted launcher ignores it again");
}

TEST_F(SelfUpdate, APackageSignedForAnotherVersionFails) {
  // The signature itself is valid; only the version in its trusted comment, 0.3.0, differs from
  // the announced 0.2.0.
  offer("#!/bin/sh\n", "0.3.0");
  auto r = run("update_on_exit", {}, updating());
  // The offer was there before the start, so the automatic check fails as well as the requested
  // one.
  EXPECT_EQ(reports()[0]["first"]["ok"]["state"], "failed") << "the check at start";
  EXPECT_EQ(r["checked"]["ok"]["state"], "failed");
  EXPECT_EQ(r["checked"]["ok"]["message"],
            "The update was signed for version 0.3.0 but the update endpoint announced version 0.2.0. The "
            "endpoint response may have been tampered with to force installing a different release.");
  EXPECT_EQ(read_file(image), "the old image\n");
}

TEST_F(SelfUpdate, OffWithoutAnImage) {
  offer("#!/bin/sh\n");
  auto env = updating();
  // An empty optional removes the variable from the child's environment, while the updater key
  // stays set.
  env["APPIMAGE"] = std::nullopt;
  auto r = run("update_on_exit", {}, env);
  EXPECT_EQ(r["checked"]["ok"],
            Json::parse(R"({"state":"off","reason":"Quarvel updates itself only when it runs as an AppImage"})"));
  EXPECT_TRUE(service.requests("GET", "/v1/launcher/").empty());
}

}  // namespace
}  // namespace quarvel::app::testing
