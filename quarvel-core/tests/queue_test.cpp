// The install queue and its worker, one game's download, statuses, verify and uninstall,
// against the in-process stand-in service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "engine_test_support.hpp"
#include "launcher_test_support.hpp"
#include "quarvel/core/launcher.hpp"

namespace quarvel::core::testing {
namespace {

using namespace std::chrono_literals;
using devservice::Fault;
using devservice::publish::File;

// Two builds with different tags have the same paths and the same noise, so they differ only in
// the echoed word and the few tag bytes at the end of each data file. That is enough to make every
// file of build "two" a changed file against build "one".
std::vector<File> small_build(const std::string& tag) {
  return {{"bin/run.sh", "#!/bin/sh\necho " + tag + "\n", true},
          {"data/a.bin", noise(30000, 1) + tag},
          {"data/b.bin", noise(20000, 2) + tag}};
}

// The helpers here read the game folder and publish builds without asking the launcher, so a test
// can compare what the launcher reports with what is really on disk.
class Queue : public LauncherTest {
 protected:
  GameDir folder(const std::string& game) const { return GameDir::make(data().root / "library", game); }
  // Reads the game's record from disk. A read that fails is recorded as a test failure before
  // nullopt is returned, so a check that a game is not installed cannot pass just because its
  // record was unreadable.
  std::optional<GameState> installed(const std::string& game) const {
    auto state = folder(game).state();
    EXPECT_TRUE(state);
    return state ? *state : std::nullopt;
  }
  // A launcher with demo 1.0 installed.
  std::shared_ptr<Launcher> installed_demo(runtime::Receiver<Event>& events) {
    // The build has to be published before the launcher installs it. The receiver belongs to the
    // caller, who goes on waiting on it for later events, and the returned launcher has to be
    // checked because the set-up can fail.
    publish("demo", "1.0", small_build("one"));
    return installed_launcher("demo", events, quick());
  }
  // A game of one large file whose download trickles, so that a test can act while it runs.
  void publish_trickled(std::size_t size, std::uint32_t seed, std::size_t chunk,
                        std::chrono::milliseconds pause) {
    // The chunk and the pause set how long a test has to act. 300000 bytes in pieces of 2000 with
    // 2 ms between them are 150 pieces, about 300 ms. The fault covers several blob requests, so a
    // resumed transfer trickles as well.
    publish("demo", "1.0", {{"run", "#!/bin/sh\n", true}, {"big.bin", noise(size, seed)}});
    service.fault("GET", "/v1/blobs/", 10, Fault::trickle(chunk, pause));
  }
  static Settings auto_update_off() {
    // Everything but auto_update keeps its default, so passing this to set_settings also puts the
    // other settings back to their defaults.
    Settings off;
    off.auto_update = false;
    return off;
  }
};

TEST_F(Queue, InstallReportsProgressAndInstalls) {
  publish("demo", "1.0", small_build("one"));
  auto launcher = open_signed_in(quick());
  ASSERT_TRUE(launcher);
  auto events = launcher->subscribe();
  ASSERT_TRUE(launcher->install("demo"));
  // The record is on disk by the time install returns, before the download has ended. It maps the
  // game to the library root, not to the game's own folder.
  EXPECT_EQ(*files::read_json<Installs>(data().file("installs.json")),
            (Installs{{"demo", data().root / "library"}}));

  // Both waits append to the same list, so it holds the event names in order from the subscription
  // up to the queue event that follows "installed".
  std::vector<std::string> names;
  ASSERT_TRUE(wait_for(events, "installed", &names));
  ASSERT_TRUE(wait_for(events, "queue", &names));
  // The shortest possible run is queue, progress, installed, queue. This has to hold before
  // names[1] and names[size - 2] are read below.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "queue");
  EXPECT_EQ(names[1], "progress") << "the first report is always sent";
  EXPECT_EQ(names[names.size() - 2], "installed");
  ASSERT_TRUE(installed("demo"));
  EXPECT_EQ(installed("demo")->version, "1.0");
  auto status = launcher->status("demo");
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->installed);
  EXPECT_EQ(status->installed->version, "1.0");
  // The reported size is the sum of the file contents. For the tag "one" that is 19 bytes of
  // script, 30003 of a.bin and 20003 of b.bin, 50025 in all.
  std::uint64_t size = 0;
  for (const auto& file : small_build("one")) size += file.content.size();
  EXPECT_EQ(status->installed->size, size);
  EXPECT_EQ(status->installed->folder, folder("demo").version("1.0"));
  EXPECT_FALSE(status->progress) << "the entry ends with the job";
  EXPECT_FALSE(status->queued);
  close(launcher);
}

// The percentages of the progress events: the first report always, then each change once.
TEST_F(Queue, ProgressEventsPerWholePercent) {
  publish_trickled(400000, 3, 4000, 1ms);
  auto launcher = open_signed_in(quick());
  ASSERT_TRUE(launcher);
  auto events = launcher->subscribe();
  ASSERT_TRUE(launcher->install("demo"));
  std::vector<Event::Progress> reports;
  // The events are received one by one here because the numbers inside the progress events are
  // needed, not just their names. The "installed" event ends the loop, so all reports of the job
  // have been collected by then.
  for (;;) {
    auto event = events.recv();
    ASSERT_TRUE(event);
    if (auto* progress = std::get_if<Event::Progress>(&event->value)) reports.push_back(*progress);
    if (event->name() == "installed") break;
  }
  // A first and a last report alone would make two. The third shows that the transfer was also
  // reported on its way.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().done, 0u);
  std::optional<std::uint64_t> last;
  for (const auto& report : reports) {
    // Integer division gives the whole percent: 4100 of 400000 is 1, and so is 7900 of 400000, so
    // those two may not follow each other as separate events. A total of zero counts as 100 and
    // avoids a division by zero.
    const std::uint64_t percent = report.total ? report.done * 100 / report.total : 100;
    if (last) {
      EXPECT_NE(percent, *last) << "one event per whole percent";
    }
    last = percent;
  }
  EXPECT_EQ(reports.back().done, reports.back().total);
  close(launcher);
}

// Calls finish directly with made-up job results, so each outcome can be checked without a
// download or real waiting. The back-off is held by the caller and passed in each time, which is
// why its value carries over from one call to the next.
TEST_F(Queue, FinishTable) {
  auto launcher = open();
  ASSERT_TRUE(launcher);
  auto events = launcher->subscribe();
  std::optional<std::chrono::milliseconds> backoff;
  const auto offline = Result<void>(std::unexpected(CoreError::offline("down")));
  std::vector<std::int64_t> waits;
  // Each offline result doubles the wait, starting from 5 s. After 160 s the doubled value would
  // be 320 s, so the limit of 300 s applies from the seventh call on. The count is in
  // milliseconds, hence the division by 1000.
  for (int i = 0; i < 9; ++i) waits.push_back(launcher->finish("demo", offline, backoff)->count() / 1000);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  // Only a success resets the back-off.
  EXPECT_FALSE(launcher->finish("demo", std::unexpected(CoreError::cancelled()), backoff));
  // The cancelled job returned no wait but left the back-off as it was, so this goes on at the
  // limit and does not start again at 5 s.
  EXPECT_EQ(launcher->finish("demo", offline, backoff), 300s);
  EXPECT_FALSE(launcher->finish("demo", Result<void>{}, backoff));
  EXPECT_EQ(launcher->finish("demo", offline, backoff), 5s);

  const auto full = Result<void>(std::unexpected(CoreError::disk_full(100, 7)));
  // Empties the receiver so that the next event read is the one this result causes. finish has
  // sent its events by the time it returns, so try_recv needs no waiting.
  drain(events);
  EXPECT_FALSE(launcher->finish("demo", full, backoff));
  EXPECT_TRUE(launcher->paused());
  auto disk = events.try_recv();
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, Event(Event::DiskFull{"demo", "not enough disk space: 100 bytes needed, 7 free"}));
  // The queue event comes after disk_full, because a full disk also pauses the queue. Nothing else
  // is sent.
  EXPECT_EQ(drain(events), std::vector<std::string>{"queue"});
}

TEST_F(Queue, OfflineWorkerBacksOffAndAnInstallWakesIt) {
  publish("demo", "1.0", small_build("one"));
  auto made = quick();
  made.backoff_start = 10min;  // only a wake-up ends the wait
  made.backoff_max = 10min;
  auto launcher = open_signed_in(made);
  ASSERT_TRUE(launcher);
  auto events = launcher->subscribe();
  // A 503 counts as being offline, not as a failed job, so the game stays queued. The fault is
  // used up by one request, and the retry gets the real manifest.
  service.fault("GET", "/v1/manifests/", 1, Fault::answer(503));
  ASSERT_TRUE(launcher->install("demo"));
  ASSERT_TRUE(wait_for(events, "offline"));
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"demo"}) << "kept at the front";
  // Installing a game that is already queued is accepted and ends the worker's wait. With a
  // back-off of ten minutes the "installed" event below depends on that.
  ASSERT_TRUE(launcher->install("demo"));
  ASSERT_TRUE(wait_for(events, "installed"));
  close(launcher);
}

TEST_F(Queue, PauseCancelsAndResumeContinues) {
  publish_trickled(300000, 4, 2000, 2ms);
  auto launcher = open_signed_in(quick());
  ASSERT_TRUE(launcher);
  auto events = launcher->subscribe();
  ASSERT_TRUE(launcher->install("demo"));
  ASSERT_TRUE(wait_for(events, "progress"));
  // The first report is sent at zero bytes. A second one needs a change of the whole percent, so
  // by now part of the file has been received and there is something to resume.
  ASSERT_TRUE(wait_for(events, "progress")) << "some bytes arrived";
  launcher->pause();
  EXPECT_TRUE(launcher->paused());
  // The cancelled job ends and keeps its entry.
  for (;;) {
    // Both the pause and the end of the cancelled job send a queue event, so one such event does
    // not prove that the job is over. The progress entry goes away only with the job, so the
    // status is read after each event until the entry is gone.
    ASSERT_TRUE(wait_for(events, "queue"));
    auto status = launcher->status("demo");
    ASSERT_TRUE(status);
    if (!status->progress) break;
  }
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"demo"});
  EXPECT_FALSE(installed("demo"));
  // The staging record survives the cancel. It has to, as the resumed job continues from it.
  EXPECT_TRUE(std::filesystem::exists(folder("demo").dir / "staging.json"));
  launcher->resume();
  ASSERT_TRUE(wait_for(events, "installed"));
  // The second transfer continued from what the first left.
  auto blobs = service.requests("GET", "/v1/blobs/");
  ASSERT_GE(blobs.size(), 2u);
  // A range on the last blob request shows that the resumed job asked only for the rest of a file
  // and did not start it again.
  EXPECT_TRUE(blobs.back().range);
  close(launcher);
}

// A manifest that arrives a byte at a time never trips the read time-out: the pause and the
// uninstall must end its request themselves.
TEST_F(Queue, PauseAndUninstallEndAStalledManifestRequest) {
  publish("demo", "1.0", small_build("one"));
  auto launcher = open_signed_in(quick());
  ASSERT_TRUE(launcher);
  auto events = launcher->subscribe();
  // Starts a job whose manifest request stalls; true once the stand-in has that request.
  const auto start_stalled = [&](const std::function<void()>& start) {
    // Requests from earlier jobs are still in the service's list, so a new one is recognised by
    // the count going up and not by the list being non-empty.
    const auto before = service.requests("GET", "/v1/manifests/").size();
    // The fault has to be in place before start runs, as the worker may ask for the manifest at
    // once. At one byte each 100 ms, a manifest of 200 bytes would take 20 s, far longer than the
    // one-second limits below.
    service.fault("GET", "/v1/manifests/", 1, Fault::trickle(1, 100ms));
    start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (service.requests("GET", "/v1/manifests/").size() == before &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // The result is returned and asserted by the caller, because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    return service.requests("GET", "/v1/manifests/").size() > before;
  };
  ASSERT_TRUE(start_stalled([&] { EXPECT_TRUE(launcher->install("demo")); }));
  // Removes the queue event of the install itself. Otherwise it would be taken for the pause's
  // own, and the pause's for the end of the job.
  drain(events);

  launcher->pause();
  std::vector<std::string> names;
  ASSERT_TRUE(wait_for(events, "queue", &names)) << "the pause's own";
  EXPECT_TRUE(wait_for(events, "queue", &names, 1s)) << "the cancelled job's end";
  EXPECT_EQ(std::count(names.begin(), names.end(), "failed"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "offline"), 0);
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"demo"});

  // The resumed job meets a stalled manifest of its own, which only the uninstall can end.
  ASSERT_TRUE(start_stalled([&] { launcher->resume(); }));
  // Runs on a thread of its own so that the wait can be limited to one second. The future of
  // std::async blocks in its destructor until the call ends, so a hanging uninstall has to be
  // released before the test can finish, even after a failure.
  auto uninstalled = std::async(std::launch::async, [&] { return launcher->uninstall("demo"); });
  if (uninstalled.wait_for(1s) != std::future_status::ready) {
    ADD_FAILURE() << "the uninstall waits for the stalled request";
    service.stop();  // ends the request, so that the uninstall can finish
  }
  EXPECT_TRUE(uninstalled.get());
  close(launcher);
}

TEST_F(Queue, RefusedManifestIsMarkedAndNotQueuedAgain) {
  publish("demo", "1.0", small_build("one"));
  auto made = quick();
  // The manifest arrives whole but is signed with a key that is not in this list, so the job ends
  // as failed and not as offline. A failed job leaves the queue, while an offline one stays at its
  // front.
  made.publish_keys = {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};  // not the stand-in's key
  auto launcher = open_signed_in(made);
  ASSERT_TRUE(launcher);
  auto events = launcher->subscribe();
  ASSERT_TRUE(launcher->install("demo"));
  auto failed = wait_for(events, "failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, Event(Event::Failed{"demo", "this update of demo (1.0) could not be verified"}));
  ASSERT_TRUE(wait_for(events, "queue"));
  auto status = launcher->status("demo");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->unverified, "1.0");
  EXPECT_TRUE(launcher->queue().empty());
  // install clears the mark; the paused worker cannot set it again before it is read.
  launcher->pause();
  ASSERT_TRUE(launcher->install("demo"));
  EXPECT_FALSE(launcher->status("demo")->unverified);
  launcher->resume();
  ASSERT_TRUE(wait_for(events, "failed"));
  close(launcher);
}

// An installed game with a refused update: queue_updates leaves it while that version is the
// latest; a newer one is queued.
TEST_F(Queue, AutomaticUpdates) {
  runtime::Receiver<Event> events;
  auto launcher = installed_demo(events);
  ASSERT_TRUE(launcher);

  // With automatic updates off, the refresh below still learns of 2.0 but queues nothing. The
  // queue can be read straight after it, since queueing would be part of the call.
  ASSERT_TRUE(launcher->set_settings(auto_update_off()));
  publish("demo", "2.0", small_build("two"));
  ASSERT_TRUE(launcher->refresh_catalog());
  EXPECT_TRUE(launcher->queue().empty()) << "auto_update off";
  EXPECT_EQ(installed("demo")->version, "1.0");

  // Turning it on queues at once.
  ASSERT_TRUE(launcher->set_settings(Settings{}));
  auto applied = wait_for(events, "installed");
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, Event(Event::Installed{"demo", "2.0"}));
  close(launcher);
}

// A game being verified or removed is not queued by a refresh that comes meanwhile.
TEST_F(Queue, BusyGameIsNotQueuedByARefresh) {
  runtime::Receiver<Event> events;
  auto launcher = installed_demo(events);
  ASSERT_TRUE(launcher);
  publish("demo", "2.0", small_build("two"));
  {
    // The claim lasts until the end of this block, as it does while a verify or an uninstall runs.
    // queue_updates is called after the block because a claimed game would be passed over again.
    auto claimed = launcher->claim("demo");
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(launcher->refresh_catalog());
    EXPECT_TRUE(launcher->queue().empty());
  }
  launcher->queue_updates();
  EXPECT_EQ(*wait_for(events, "installed"), Event(Event::Installed{"demo", "2.0"}));
  close(launcher);
}

TEST_F(Queue, UpToDateGameLosesLeftoverStaging) {
  runtime::Receiver<Event> events;
  auto launcher = installed_demo(events);
  ASSERT_TRUE(launcher);
  put(folder("demo").dir / "downloads" / "left.part", "x");
  // Saving the settings also goes over the installed games, and one with nothing to update loses
  // its old downloads even while automatic updates are off. This is done when the call returns, as
  // the next line checks without waiting.
  ASSERT_TRUE(launcher->set_settings(auto_update_off()));
  EXPECT_FALSE(std::filesystem::exists(folder("demo").dir / "downloads"));
  close(launcher);
}

TEST_F(Queue, InstallRefusals) {
  publish("demo", "1.0", small_build("one"));
  auto launcher = open(quick());
  ASSERT_TRUE(launcher);
  auto events = launcher->subscribe();
  auto refused = launcher->install("demo");
  ASSERT_FALSE(refused) << "no catalogue held";
  EXPECT_EQ(refused.error(), CoreError::unavailable("demo"));
  EXPECT_FALSE(std::filesystem::exists(data().file("installs.json")));
  enrol(*launcher);
  ASSERT_TRUE(launcher->refresh_catalog());
  drain(events);

  // A failed installs.json write is the answer; the root is not kept.
  FaultySystem faulty;
  // The JSON files are put in place by a rename, so failing that call fails the write of
  // installs.json. The change applies only while the UseSystem object of the next block lives.
  faulty.fail = Call::Rename;
  {
    files::UseSystem use(faulty);
    auto failed = launcher->install("demo");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<CoreError::Io>());
  }
  // The failed install leaves no trace in memory either: no root, no queue entry and no event.
  // Keeping the root would make the launcher treat the game as installed there until the next
  // start.
  EXPECT_TRUE(launcher->installs().empty());
  EXPECT_TRUE(launcher->queue().empty());
  EXPECT_TRUE(drain(events).empty());

  // Ids that cannot name a folder touch nothing.
  for (const std::string bad : {"../demo", "Demo", "a/b", "..", ""}) {
    EXPECT_EQ(launcher->install(bad).error(), CoreError::unavailable(bad)) << bad;
    EXPECT_EQ(launcher->play(bad).error(), CoreError::not_installed(bad)) << bad;
    EXPECT_EQ(launcher->verify(bad).error(), CoreError::not_installed(bad)) << bad;
    EXPECT_EQ(launcher->uninstall(bad).error(), CoreError::not_installed(bad)) << bad;
    EXPECT_TRUE(launcher->stop(bad)) << bad;
  }
  EXPECT_TRUE(launcher->installs().empty());
  close(launcher);
}

TEST_F(Queue, DiskFullPausesTheQueue) {
  publish("demo", "1.0", small_build("one"));
  auto made = quick();
  // The build needs about 50 kB, so 1000 free bytes are too few on any machine, whatever its real
  // disk has left.
  made.free_space = [](const std::filesystem::path&) -> std::expected<std::uint64_t, IoError> {
    return 1000;
  };
  auto launcher = open_signed_in(made);
  ASSERT_TRUE(launcher);
  auto events = launcher->subscribe();
  ASSERT_TRUE(launcher->install("demo"));
  std::vector<std::string> names;
  ASSERT_TRUE(wait_for(events, "disk_full", &names));
  ASSERT_TRUE(wait_for(events, "queue", &names));
  EXPECT_TRUE(launcher->paused());
  // The game keeps its place, so a resume can try it again once there is room.
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"demo"});
  close(launcher);
}

TEST_F(Queue, StatusJson) {
  GameStatus status;
  // Every key is written even when it has no value, as null or false, so a reader can rely on a
  // fixed set of keys in a fixed order.
  EXPECT_EQ(proto::json::compact(status),
            R"({"installed":null,"latest":null,"queued":false,"progress":null,"ready":null,)"
            R"("running":false,"unverified":null})");
  status.installed = Installed{.version = "1.0",
                               .size = 18446744073709551615u,
                               .installed_at = 1700000000,
                               .playtime = 125,
                               .last_played = std::nullopt,
                               .folder = "/lib/demo/versions/1.0",
                               .notes = "n"};
  status.latest = "2.0";
  status.queued = true;
  status.progress = DoneTotal{5, 10};
  status.ready = "2.0";
  status.running = true;
  status.unverified = "3.0";
  EXPECT_EQ(proto::json::compact(status),
            R"({"installed":{"version":"1.0","size":18446744073709551615,)"
            R"("installed_at":1700000000,"playtime":125,"last_played":null,)"
            R"("folder":"/lib/demo/versions/1.0","notes":"n"},"latest":"2.0","queued":true,)"
            R"("progress":[5,10],"ready":"2.0","running":true,"unverified":"3.0"})");
  // The byte 0xff never occurs in valid UTF-8, while a Linux path may contain it. JSON cannot
  // carry such a string, so try_compact has to report failure.
  status.installed->folder = std::string("/lib/\xff");
  EXPECT_FALSE(proto::json::try_compact(status));
}

TEST_F(Queue, StatusReadsTheGameFolder) {
  publish("demo", "1.0", small_build("one"));
  auto launcher = open_signed_in(quick());
  ASSERT_TRUE(launcher);
  auto status = launcher->status("demo");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->installed);
  EXPECT_EQ(status->latest, "1.0");
  EXPECT_FALSE(status->ready);
  // A malformed staging.json fails the status, installed or not.
  launcher->pause();
  ASSERT_TRUE(launcher->install("demo"));
  put(folder("demo").staged_file(), "{");
  auto broken = launcher->status("demo");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<CoreError::BadFile>());
  // A game that is not in the catalogue still has a status, and the broken file of demo does not
  // affect it.
  EXPECT_TRUE(launcher->status("demo2"));
  close(launcher);
}

// Rewrites the file in place with malformed bytes of its old size and puts its old
// modification time back: only its change time tells it changed.
void spoil_in_place(const std::filesystem::path& path) {
  // Needs a file of at least one byte. The file is opened without O_TRUNC and written over at its
  // full length, so it stays the same inode with the same size, and a brace followed by spaces is
  // not valid JSON.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string bytes(static_cast<std::size_t>(before.st_size), ' ');
  bytes[0] = '{';
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  // utimensat sets the access and modification times only. The kernel stamps the change time
  // itself, and no call can put it back, so a cache that compares just size and modification time
  // would miss this change.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(Queue, StatusReadsOnlyChangedRecordFiles) {
  runtime::Receiver<Event> events;
  auto launcher = installed_demo(events);
  ASSERT_TRUE(launcher);
  const GameDir game = folder("demo");
  auto first = launcher->status("demo");
  ASSERT_TRUE(first && first->installed);
  {
    FaultySystem counting;
    int reads = 0;
    // Counts only the read calls: the comparison adds 1 for a read and 0 for anything else.
    // Looking up a file's size and times is still allowed, since that is how a change is noticed.
    counting.before = [&](Call call, const std::filesystem::path&) { reads += call == Call::Read; };
    files::UseSystem use(counting);
    auto again = launcher->status("demo");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(reads, 0) << "nothing changed, nothing read";
  }

  const GameState kept = *installed("demo");
  GameState played = kept;
  played.playtime = kept.playtime + 7;  // one digit more or less would change the size
  // Together with the 7 added above this keeps the playtime at one digit, for example 0 to 7 or 2
  // to 9, so both records have the same length and the size alone cannot give the change away.
  ASSERT_LT(kept.playtime, 3);
  // One change to the game folder and the status expected after it. When fails is set the other
  // expectations are not looked at, and an empty version means that the game is not installed.
  struct Case {
    const char* change;
    std::function<void()> make;
    bool fails;
    std::optional<std::string> version;
    std::int64_t playtime;
    std::optional<std::string> ready;
  };
  // The order matters, as each case starts from the files the one before left. The second repairs
  // the record the first spoilt, and state.json has to be removed before the last case can create
  // a link of that name. Such a dangling link is a bad file and not a missing one.
  const std::vector<Case> cases = {
      {"state.json spoilt in place, same size and modification time",
       [&] { spoil_in_place(game.state_file()); }, true, {}, 0, {}},
      {"state.json written again", [&] { ASSERT_TRUE(game.save_state(kept)); }, false, "1.0",
       kept.playtime, {}},
      {"state.json replaced at the same size", [&] { ASSERT_TRUE(game.save_state(played)); },
       false, "1.0", played.playtime, {}},
      {"a complete staging.json",
       [&] { ASSERT_TRUE(game.save_staged({.version = "2.0", .build = kept.build, .complete = true})); },
       false, "1.0", played.playtime, "2.0"},
      {"staging.json removed", [&] { std::filesystem::remove(game.staged_file()); }, false, "1.0",
       played.playtime, {}},
      {"state.json removed", [&] { std::filesystem::remove(game.state_file()); }, false, {}, 0, {}},
      {"a link to a missing file in state.json's place",
       [&] { std::filesystem::create_symlink(game.dir / "away.json", game.state_file()); }, true, {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Older kernels stamp a change with the last clock tick: let one pass.
    std::this_thread::sleep_for(20ms);
    c.make();
    auto status = launcher->status("demo");
    if (c.fails) {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().is<CoreError::BadFile>()) << status.error().text();
      continue;
    }
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->ready, c.ready);
    ASSERT_EQ(status->installed.has_value(), c.version.has_value());
    if (!c.version) continue;
    EXPECT_EQ(status->installed->version, *c.version);
    EXPECT_EQ(status->installed->playtime, c.playtime);
  }
  close(launcher);
}

TEST_F(Queue, VerifyRepairsADamagedFile) {
  runtime::Receiver<Event> events;
  auto launcher = installed_demo(events);
  ASSERT_TRUE(launcher);
  const auto file = folder("demo").version("1.0") / "data" / "a.bin";
  const std::string good = slurp(file);
  put(file, "damaged");
  drain(events);
  // Returns the number of repaired files, and the fetch is finished when it returns. It works
  // outside the queue, which is why only progress events appear below and neither "queue" nor
  // "installed".
  auto repaired = launcher->verify("demo");
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(*repaired, 1u);
  EXPECT_EQ(slurp(file), good);
  auto names = drain(events);
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_EQ(name, "progress");
  EXPECT_FALSE(launcher->status("demo")->progress) << "a verify keeps no progress entry";
  // A second run finds nothing to repair, so the first one left the content right and the record
  // in step with it.
  EXPECT_EQ(launcher->verify("demo"), 0u);
  close(launcher);
}

TEST_F(Queue, UninstallDuringDownloadCancelsItFirst) {
  publish_trickled(300000, 5, 2000, 2ms);
  auto launcher = open_signed_in(quick());
  ASSERT_TRUE(launcher);
  auto events = launcher->subscribe();
  ASSERT_TRUE(launcher->install("demo"));
  ASSERT_TRUE(wait_for(events, "progress"));
  std::vector<std::string> names;
  // The running job has to be cancelled and ended before the folder is deleted. Otherwise the
  // download could write into it again and leave files of a game that is no longer recorded.
  ASSERT_TRUE(launcher->uninstall("demo"));
  EXPECT_FALSE(std::filesystem::exists(folder("demo").dir));
  EXPECT_TRUE(launcher->installs().empty());
  EXPECT_EQ(*files::read_json<Installs>(data().file("installs.json")), Installs{});
  EXPECT_TRUE(launcher->queue().empty());
  ASSERT_TRUE(wait_for(events, "uninstalled", &names));
  ASSERT_TRUE(wait_for(events, "queue", &names));
  // Gives the cancelled job time to send a late event. Without the pause a wrong "failed" could
  // arrive after the count below and go unseen.
  std::this_thread::sleep_for(100ms);
  for (auto name : drain(events)) names.push_back(name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "failed"), 0);
  close(launcher);
}

// An install while the game is being removed would be dropped when the removal ends.
TEST_F(Queue, InstallDuringAnUninstallIsBusy) {
  publish("demo", "1.0", small_build("one"));
  auto launcher = open_signed_in(quick());
  ASSERT_TRUE(launcher);
  launcher->pause();
  ASSERT_TRUE(launcher->install("demo"));
  const auto game_lock = launcher->lock_for("demo");
  // Holding the game's lock stops the uninstall halfway: it has claimed the game but cannot start
  // removing it, so the install below is sure to meet it under way.
  std::unique_lock held(*game_lock);
  std::jthread uninstalling([&] { EXPECT_TRUE(launcher->uninstall("demo")); });
  // The uninstall has claimed the game once it has taken it out of the queue.
  while (!launcher->queue().empty()) std::this_thread::yield();
  auto refused = launcher->install("demo");
  // The lock is released and the thread joined before anything is asserted. An ASSERT that
  // returned earlier would destroy the jthread first, which joins while the lock is still held,
  // and the test would hang.
  held.unlock();
  uninstalling.join();
  ASSERT_FALSE(refused) << "answered while the uninstall runs";
  EXPECT_EQ(refused.error(), CoreError::busy("demo")) << refused.error().text();
  EXPECT_TRUE(launcher->installs().empty());
  ASSERT_TRUE(launcher->install("demo"));
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"demo"});
  EXPECT_TRUE(launcher->installs().contains("demo"));
  close(launcher);
}

TEST_F(Queue, HandDeletedGameUninstalls) {
  runtime::Receiver<Event> events;
  auto launcher = installed_demo(events);
  ASSERT_TRUE(launcher);
  // With the folder gone, only the entry in installs.json still names the game. That is enough for
  // one uninstall to succeed and drop the entry, and the next one then answers that the game is
  // not installed.
  std::filesystem::remove_all(folder("demo").dir);
  ASSERT_TRUE(launcher->uninstall("demo"));
  EXPECT_TRUE(launcher->installs().empty());
  EXPECT_EQ(launcher->uninstall("demo").error(), CoreError::not_installed("demo"));
  close(launcher);
}

// A process killed while an uninstall removes a game of many files leaves the game whole, or,
// once the next open has cleared what was left, nothing of it.
TEST_F(Queue, AKilledUninstallLeavesTheGameWholeOrGone) {
  const auto library = data().root / "library";
  const GameDir game = folder("demo");
  std::vector<std::pair<FileEntry, std::string>> files{
      {entry("run", "#!/bin/sh\n", true), "#!/bin/sh\n"}};
  std::vector<FileEntry> entries{files.front().first};
  // Spreads 5000 files over 50 folders of 100 each, so file 123 becomes data/23/123. The number
  // makes the removal last long enough to be interrupted.
  for (int i = 0; i < 5000; ++i) {
    const std::string content = "file " + std::to_string(i);
    files.emplace_back(entry("data/" + std::to_string(i % 50) + "/" + std::to_string(i), content),
                       content);
    entries.push_back(files.back().first);
  }
  write_files(game.version("1.0"), files);
  ASSERT_TRUE(game.save_state(installed_state("demo", "1.0", entries)));
  ASSERT_TRUE(files::write_json(data().file("installs.json"), Installs{{"demo", library}}));

  // The removal is seen under way by the files it deletes; it is killed well before its end.
  const int deletions = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(deletions, 0);
  for (int i = 0; i < 50; ++i)
    ASSERT_GE(::inotify_add_watch(
                  deletions, (game.version("1.0") / "data" / std::to_string(i)).c_str(), IN_DELETE),
              0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips the destructors and exit handlers it shares with
  // the test process and must not run a second time.
  if (child == 0) ::_exit(engine::uninstall(game) ? 0 : 1);
  std::size_t deleted = 0;
  alignas(inotify_event) char events[4096];
  // Ends after 100 deletions, or when 20 s pass without one. That leaves most of the 5000 files in
  // place when the kill comes.
  for (pollfd ready{deletions, POLLIN, 0}; deleted < 100 && ::poll(&ready, 1, 20000) == 1;) {
    const ssize_t n = ::read(deletions, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->mask & IN_DELETE) ++deleted;
      // The records vary in length: a fixed header is followed by len bytes of padded name, so the
      // next one starts after both.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(deletions);
  ASSERT_GE(deleted, 100u) << "the removal never began";
  // A child that had already exited keeps its exit status and ignores the signal, so this tells a
  // real interruption from a removal that was complete.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the removal ran to its end before the kill";

  auto launcher = open(quick());
  ASSERT_TRUE(launcher);
  const auto leftovers = [&] {
    auto names = names_in(library);
    return std::count_if(names.begin(), names.end(),
                         [](auto& name) { return name.starts_with("."); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The open returns before the clearing is done, so the leftovers, whose names begin with a dot,
  // are polled until they are gone.
  while (leftovers() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  if (std::filesystem::exists(game.dir)) {
    auto damaged = engine::verify(
        game,
        [](std::span<const FileEntry* const> missing, auto&&...) -> Result<void> {
          // verify hands over the files it finds missing or damaged to be fetched. Nothing is
          // fetched here; a list that is not empty is itself the failure, since a game that still
          // has its folder must be whole.
          EXPECT_TRUE(missing.empty()) << missing.size() << " files damaged";
          return {};
        },
        runtime::CancelToken(), [](std::uint64_t, std::uint64_t) {});
    ASSERT_TRUE(damaged) << damaged.error().text();
    EXPECT_EQ(*damaged, 0u);
  } else {
    EXPECT_TRUE(names_in(library).empty());
  }
  close(launcher);
}

// The open clears only what an uninstall leaves: the settings' library may be a folder of the
// user's, whose own folders, files and links that merely begin like a leftover stay.
TEST_F(Queue, TheOpenRemovesOnlyWhatAnUninstallLeft) {
  namespace fs = std::filesystem;
  const auto mine = home.path() / "documents";
  const auto elsewhere = home.path() / "elsewhere";
  put(elsewhere / "notes.txt", "the user's");
  // A leftover is named by the prefix, a game's folder name, a dot and eight characters from
  // letters, digits, "-" and "_". Both names here fit, and the names in the next list each break
  // one part of that form.
  const std::vector<std::string> leftovers{".quarvel-removing.demo.AbC-_x90",
                                           ".quarvel-removing.con_.ABCDEFGH"};
  for (const auto& name : leftovers) put(mine / name / "versions/1.0/run", "program");
  const std::vector<std::string> folders{
      ".quarvel-removing.mine",
      ".quarvel-removing.demo",            // no random part
      ".quarvel-removing.demo.ABCDEFG",    // one character short
      ".quarvel-removing.demo.ABCDEFGHI",  // one too many
      ".quarvel-removing.demo.ABC+EFGH",   // not the alphabet uninstall uses
      ".quarvel-removing.Demo.ABCDEFGH",   // no game id
      ".quarvel-removing..ABCDEFGH",
      ".quarvel-removing.demo_.ABCDEFGH",  // no game's folder name
      ".quarvel-removing.con.ABCDEFGH",    // con's folder is con_
  };
  for (const auto& name : folders) put(mine / name / "mine.txt", "the user's");
  // The first two names have the full form of a leftover but are a plain file and a link, so the
  // name alone is not enough: only a real directory may be removed.
  const std::vector<std::string> others{".quarvel-removing.demo.FILEfile",
                                        ".quarvel-removing.demo.LINKlink",
                                        ".quarvel-removing.elsewhere"};
  put(mine / others[0], "the user's");
  fs::create_directory_symlink(elsewhere, mine / others[1]);
  fs::create_directory_symlink(elsewhere, mine / others[2]);
  Settings settings;
  settings.library = mine;
  ASSERT_TRUE(files::write_json(data().file("settings.json"), settings));
  // The open clears its libraries one after another in the order of their paths: once the
  // default library's leftover is gone, the settings' library is done.
  const auto last = data().root / "library" / ".quarvel-removing.demo.ABCDEFGH";
  put(last / "run", "program");

  auto launcher = open(quick());
  ASSERT_TRUE(launcher);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(last) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(fs::exists(last));
  // The two leftovers are missing from the expected list, so comparing the whole listing shows
  // both that they were removed and that nothing else was. It is sorted to match the order of
  // names_in.
  auto kept = folders;
  kept.insert(kept.end(), others.begin(), others.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(mine), kept);
  for (const auto& name : folders) EXPECT_EQ(slurp(mine / name / "mine.txt"), "the user's");
  EXPECT_EQ(slurp(mine / others[0]), "the user's");
  EXPECT_TRUE(fs::is_symlink(mine / others[1]) && fs::is_symlink(mine / others[2]));
  // Removing through one of the links would have emptied the folder it points to, which lies
  // outside the library.
  EXPECT_EQ(slurp(elsewhere / "notes.txt"), "the user's");
  close(launcher);
}

TEST_F(Queue, OpenQueuesDueUpdatesAndFailsOnBrokenInstalls) {
  runtime::Receiver<Event> events;
  auto launcher = installed_demo(events);
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(launcher->set_settings(auto_update_off()));
  publish("demo", "2.0", small_build("two"));
  ASSERT_TRUE(launcher->refresh_catalog());
  close(launcher);

  // The cached catalogue names 2.0 and auto_update is on again: the open queues it.
  ASSERT_TRUE(files::write_json(data().file("settings.json"), Settings{}));
  // Holds the manifest back for 300 ms, so the update is still queued when the queue is read and
  // the subscription is in place before "installed" is sent.
  service.fault("GET", "/v1/manifests/", 1, Fault::stall(300ms));
  launcher = open(quick());
  ASSERT_TRUE(launcher);
  events = launcher->subscribe();
  EXPECT_EQ(launcher->queue(), std::vector<std::string>{"demo"});
  auto applied = wait_for(events, "installed");
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, Event(Event::Installed{"demo", "2.0"}));
  close(launcher);

  // This is valid JSON, but the value has to be a library path and not a number. The open fails as
  // a whole and does not go on with an empty list of installs.
  put(data().file("installs.json"), "{\"demo\": 1}");
  auto failed = Launcher::open(quick());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<CoreError::BadFile>());
}

// A state.json whose version is not its manifest's names no folder in the status.
TEST_F(Queue, StatusOfARecordWithAnotherVersionIsABadFile) {
  publish("demo", "1.0", small_build("one"));
  runtime::Receiver<Event> events;
  auto launcher = installed_launcher("demo", events, quick());
  ASSERT_TRUE(launcher);
  // The ordered form keeps the keys in their places, so only the version changes and the manifest
  // inside the record still says 1.0.
  auto record = nlohmann::ordered_json::parse(slurp(folder("demo").state_file()));
  // Joined to the versions folder, library/demo/versions/../../precious would be library/precious,
  // outside the game's folder. The mismatch with the manifest has to be found before a folder is
  // made from this value.
  record["version"] = "../../precious";
  put(folder("demo").state_file(), record.dump(2) + "\n");
  auto status = launcher->status("demo");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is<CoreError::BadFile>()) << status.error().text();
  close(launcher);
}

}  // namespace
}  // namespace quarvel::core::testing
