/*
 * Checks self-updating from start to end: finding the folder that can be replaced, building the
 * feed address or the reason why there is none, and the states of a check, download and install.
 * Updates talks to a Component through a Host, which also receives each emitted status; here a
 * fake component gives set answers and the fixture keeps the statuses in order. A check that finds
 * an offer downloads it and ends in Ready, and install then uses that package up. A marker file in
 * the fixture's folder links an install to the next start.
 */
#include "quarvel/app/updates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "temp_folder.hpp"

namespace quarvel::app::updates {
namespace {

using testing::TempFolder;
namespace json = proto::json;

// On Linux only the AppImage kind counts, and the folder comes from the image's path, not from the
// executable. A bare file name gives an empty folder, which is still a result, unlike the root or
// an empty path. On Windows only Nsis qualifies. On macOS the path climbs from the executable to
// the .app bundle and takes its parent, so /Apps/Q.app/Contents/MacOS/q gives /Apps.
TEST(Updates, InstallFolderByOperatingSystem) {
  using P = std::filesystem::path;
  const struct {
    std::string_view os;
    std::optional<PackageKind> kind;
    std::optional<P> appimage;
    P executable;
    std::optional<P> folder;
  } cases[] = {
      {"linux", PackageKind::AppImage, P("/opt/q/Quarvel.AppImage"), "/tmp/x", P("/opt/q")},
      {"linux", PackageKind::AppImage, P("Quarvel.AppImage"), "/tmp/x", P("")},
      {"linux", PackageKind::AppImage, P("/"), "/tmp/x", std::nullopt},
      {"linux", PackageKind::AppImage, P(""), "/tmp/x", std::nullopt},
      {"linux", PackageKind::AppImage, std::nullopt, "/tmp/x", std::nullopt},
      {"linux", PackageKind::Deb, P("/opt/q/Quarvel.AppImage"), "/tmp/x", std::nullopt},
      {"linux", std::nullopt, P("/opt/q/Quarvel.AppImage"), "/tmp/x", std::nullopt},
      {"windows", PackageKind::Nsis, std::nullopt, "C/Q/q.exe", P("C/Q")},
      {"windows", PackageKind::Msi, std::nullopt, "C/Q/q.exe", std::nullopt},
      {"macos", std::nullopt, std::nullopt, "/Apps/Q.app/Contents/MacOS/q", P("/Apps")},
      {"macos", std::nullopt, std::nullopt, "/Apps/Q/Contents/MacOS/q", std::nullopt},
      {"plan9", PackageKind::AppImage, P("/a/b"), "/a/b", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(install_folder(c.os, c.kind, c.appimage, c.executable), c.folder)
        << c.os << " " << c.executable;
}

// Several things can be wrong at once, and the order decides which reason shows: the key first,
// with empty the same as missing, then the folder, then the URL. The second call lacks both key
// and folder and reports the key.
TEST(Updates, FeedReasonsInOrder) {
  TempFolder temp;
  const auto folder = temp.path();
  EXPECT_EQ(feed(std::nullopt, "http://x", folder).error(),
            "this build of Quarvel has no updater key");
  EXPECT_EQ(feed(std::string(), "http://x", std::nullopt).error(),
            "this build of Quarvel has no updater key");
  EXPECT_EQ(feed("key", "http://x", std::nullopt).error(),
            "Quarvel updates itself only when it runs as an AppImage");
  EXPECT_EQ(feed("key", "", folder).error(), "the service \"\" is not a URL");
  EXPECT_EQ(feed("key", "not a \"url\"", folder).error(),
            "the service \"not a \\\"url\\\"\" is not a URL");
  // The trailing slashes are dropped before the path is added, so no double slash appears. The
  // placeholders' braces are percent-encoded: "{{" becomes %7B%7B.
  auto ok = feed("key", "http://127.0.0.1:8080///", folder);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok,
            "http://127.0.0.1:8080/v1/launcher/update/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
            "%7B%7Bcurrent_version%7D%7D");
  // Testing whether the folder is writable must leave no file behind.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(Updates, FeedNeedsAWritableFolder) {
  TempFolder temp;
  // The process id is part of the probe's name, so the test can put a file there in advance. feed
  // then refuses the folder, and the leftover is gone afterwards.
  const auto probe = temp.path() / (".quarvel-update-check-" + std::to_string(::getpid()));
  { std::ofstream(probe) << "left"; }
  EXPECT_EQ(feed("key", "http://x", temp.path()).error(),
            "Quarvel cannot update itself in " + temp.path().string() +
                ": move it to a folder you can write to");
  EXPECT_FALSE(std::filesystem::exists(probe));
  // Root may write despite the mode 0500, so the refusal can be seen only as another user.
  if (::geteuid() != 0) {
    ::chmod(temp.path().c_str(), 0500);
    EXPECT_FALSE(feed("key", "http://x", temp.path()));
    ::chmod(temp.path().c_str(), 0700);
  }
}

// An unknown total is written as null and empty notes as an empty string, so the keys of a state
// stay the same whatever is known.
TEST(Updates, StatusJson) {
  const struct {
    UpdateStatus status;
    std::string_view text;
  } cases[] = {
      {UpdateStatus::Off{"why"}, R"({"state":"off","reason":"why"})"},
      {UpdateStatus::Idle{}, R"({"state":"idle"})"},
      {UpdateStatus::Checking{}, R"({"state":"checking"})"},
      {UpdateStatus::Current{}, R"({"state":"current"})"},
      {UpdateStatus::Downloading{"1.2.0", 5, std::nullopt},
       R"({"state":"downloading","version":"1.2.0","done":5,"total":null})"},
      {UpdateStatus::Downloading{"1.2.0", 5, 50},
       R"({"state":"downloading","version":"1.2.0","done":5,"total":50})"},
      {UpdateStatus::Ready{"1.2.0", ""}, R"({"state":"ready","version":"1.2.0","notes":""})"},
      {UpdateStatus::Failed{"no"}, R"({"state":"failed","message":"no"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(c.status), c.text);
}

// A component whose answers the test sets; it counts its calls.
struct FakeComponent : Component {
  // The default is a successful answer without an offer, meaning nothing newer; a failed check is
  // an unexpected string instead.
  std::expected<std::optional<Offer>, std::string> offered = std::nullopt;
  std::vector<std::size_t> pieces;
  std::optional<std::uint64_t> total;
  // Default construction means success.
  std::expected<void, std::string> installed;
  // Run inside the calls, so a test can look at files or call Updates again while an operation is
  // under way.
  std::function<void()> during_check;
  std::function<void()> during_install;
  int checks = 0, downloads = 0, installs = 0;

  std::expected<std::optional<Offer>, std::string> check(const std::string&) override {
    ++checks;
    if (during_check) during_check();
    return offered;
  }
  // Reports the size of each piece, not the running sum, so adding up is left to Updates. The
  // returned bytes are zeros of the combined size.
  std::expected<Bytes, std::string> download(const Offer&, const Progress& progress) override {
    ++downloads;
    Bytes bytes;
    for (auto piece : pieces) {
      progress(piece, total);
      bytes.resize(bytes.size() + piece);
    }
    return bytes;
  }
  std::expected<void, std::string> install(const Offer&, const Bytes&) override {
    ++installs;
    if (during_install) during_install();
    return installed;
  }
};

class UpdatesTest : public ::testing::Test {
 protected:
  // The host points at the fixture's component and list, so hosts from separate calls share one
  // history.
  Host host() {
    return Host{&component, [this](const UpdateStatus& s) { emitted.push_back(s); }};
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& s : emitted) out.emplace_back(s.state());
    return out;
  }
  FakeComponent component;
  std::vector<UpdateStatus> emitted;
  TempFolder marker;
};

// Without a feed, neither a check nor an install reaches the component, and no status is emitted.
TEST_F(UpdatesTest, OffAsksNobody) {
  Updates updates(std::unexpected("this build of Quarvel has no updater key"), marker.path());
  EXPECT_EQ(updates.check(host()), UpdateStatus(UpdateStatus::Off{"this build of Quarvel has no updater key"}));
  // Compares the value inside the result: an error would not equal false.
  EXPECT_EQ(updates.install(host(), false), false);
  EXPECT_EQ(component.checks, 0);
  EXPECT_TRUE(emitted.empty());
}

TEST_F(UpdatesTest, NothingNewerIsCurrent) {
  Updates updates(std::string("http://feed"), marker.path());
  EXPECT_EQ(updates.status(), UpdateStatus(UpdateStatus::Idle{}));
  EXPECT_EQ(updates.check(host()), UpdateStatus(UpdateStatus::Current{}));
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "current"}));
}

TEST_F(UpdatesTest, FailureTextBecomesFailed) {
  Updates updates(std::string("http://feed"), marker.path());
  component.offered = std::unexpected("feed said 500");
  EXPECT_EQ(updates.check(host()), UpdateStatus(UpdateStatus::Failed{"feed said 500"}));
}

// With a known total, a report needs a new whole percent: of 1000 bytes, 5 is still 0 percent and
// is skipped, while 10 and 20 are reported. Without a total, a report needs 1048576 bytes since
// the last one: after 1200000, the sum 2200100 is too early and 2248576 is exactly enough.
TEST_F(UpdatesTest, ProgressIsThrottled) {
  const struct {
    std::optional<std::uint64_t> total;
    std::vector<std::size_t> pieces;
    std::vector<std::uint64_t> reported;
  } cases[] = {
      {50, {1, 1, 48}, {0, 1, 2, 50}},
      {1000, {5, 5, 10}, {0, 10, 20}},
      {std::nullopt, {600000, 600000, 100, 1000000, 48476}, {0, 1200000, 2248576}},
  };
  for (const auto& c : cases) {
    emitted.clear();
    component.offered = Component::Offer{"2.0.0", std::nullopt, {}};
    component.pieces = c.pieces;
    component.total = c.total;
    // A new object for each case, because one that holds a ready package would answer without
    // downloading.
    Updates updates(std::string("http://feed"), marker.path());
    EXPECT_EQ(updates.check(host()), UpdateStatus(UpdateStatus::Ready{"2.0.0", ""}));
    std::vector<std::uint64_t> reported;
    for (const auto& s : emitted)
      if (auto* d = std::get_if<UpdateStatus::Downloading>(&s.value)) {
        reported.push_back(d->done);
        // The report at 0 is sent before the first piece, when the total is not yet known.
        EXPECT_EQ(d->total, d->done == 0 ? std::nullopt : c.total);
      }
    EXPECT_EQ(reported, c.reported);
  }
}

// While a package is ready, a further check returns it without asking the component again.
TEST_F(UpdatesTest, AWaitingPackageAnswersAtOnce) {
  component.offered = Component::Offer{"2.0.0", "notes", {}};
  component.pieces = {3};
  Updates updates(std::string("http://feed"), marker.path());
  const UpdateStatus ready = UpdateStatus::Ready{"2.0.0", "notes"};
  EXPECT_EQ(updates.check(host()), ready);
  EXPECT_EQ(updates.check(host()), ready);
  EXPECT_EQ(component.checks, 1);
}

// The second check runs inside the first, on the same thread, so waiting for the first to finish
// would hang forever. It returns the current state instead and starts no second request.
TEST_F(UpdatesTest, ASecondCheckDoesNotWait) {
  component.offered = std::nullopt;
  Updates updates(std::string("http://feed"), marker.path());
  std::optional<UpdateStatus> second;
  component.during_check = [&] { second = updates.check(host()); };
  EXPECT_EQ(updates.check(host()), UpdateStatus(UpdateStatus::Current{}));
  EXPECT_EQ(second, UpdateStatus(UpdateStatus::Checking{}));
  EXPECT_EQ(component.checks, 1);
}

// The marker must exist before the component installs, and it stays after success for the next
// start to find. The status remains Ready although the package is used up, so a second install
// gives false, not an error.
TEST_F(UpdatesTest, InstallAskedForWritesTheMarkerFirst) {
  component.offered = Component::Offer{"2.0.0", std::nullopt, {}};
  component.pieces = {3};
  Updates updates(std::string("http://feed"), marker.path());
  updates.check(host());
  bool marked = false;
  component.during_install = [&] { marked = std::filesystem::exists(marker.path() / "show-on-start"); };
  EXPECT_EQ(updates.install(host(), false), true);
  EXPECT_TRUE(marked);
  EXPECT_TRUE(std::filesystem::exists(marker.path() / "show-on-start"));
  EXPECT_EQ(updates.status(), UpdateStatus(UpdateStatus::Ready{"2.0.0", ""}));
  // Used up.
  EXPECT_EQ(updates.install(host(), false), false);
}

// A failure undoes what install prepared: the marker is removed, the status becomes Failed with
// the returned text, and the package is dropped.
TEST_F(UpdatesTest, FailedInstallTakesTheMarkerBackAndDownloadsAgain) {
  component.offered = Component::Offer{"2.0.0", std::nullopt, {}};
  component.pieces = {3};
  component.installed = std::unexpected("rename failed");
  Updates updates(std::string("http://feed"), marker.path());
  updates.check(host());
  bool marked = false;
  component.during_install = [&] { marked = std::filesystem::exists(marker.path() / "show-on-start"); };
  auto installed = updates.install(host(), false);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the update could not be installed: rename failed");
  EXPECT_TRUE(marked);
  EXPECT_FALSE(std::filesystem::exists(marker.path() / "show-on-start"));
  EXPECT_EQ(updates.status(), UpdateStatus(UpdateStatus::Failed{installed.error()}));
  EXPECT_EQ(emitted.back(), updates.status());
  // The second download shows that the failed package was not kept; with it, this check would have
  // answered at once.
  updates.check(host());
  EXPECT_EQ(component.downloads, 2);
}

// With true as the second argument, install does not touch the marker: the one put here beforehand
// must survive the failure, unlike in the test above.
TEST_F(UpdatesTest, InstallOnExitLeavesTheMarkerAlone) {
  component.offered = Component::Offer{"2.0.0", std::nullopt, {}};
  component.pieces = {3};
  component.installed = std::unexpected("rename failed");
  Updates updates(std::string("http://feed"), marker.path());
  updates.check(host());
  std::filesystem::create_directories(marker.path());
  { std::ofstream(marker.path() / "show-on-start"); }
  // Tests the result itself, so it means an error was returned, not a value of false.
  EXPECT_FALSE(updates.install(host(), true));
  EXPECT_TRUE(std::filesystem::exists(marker.path() / "show-on-start"));
}

}  // namespace
}  // namespace quarvel::app::updates
