// Starting a real small game, its session file, watching, booking play time, stopping and
// re-attaching after a restart; the process-table rules with a stand-in table.
#include "quarvel/core/play.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "launcher_test_support.hpp"
#include "quarvel/core/launcher.hpp"
#include "quarvel/core/session.hpp"
#include "quarvel/proto/time.hpp"

// POSIX leaves this declaration to the program; posix_spawn below passes it on to the sleepers.
extern char** environ;

namespace quarvel::core::testing {
namespace {

using namespace std::chrono_literals;
using devservice::Fault;
using devservice::publish::File;

// The game: tells the test what it was given, then sleeps until it is stopped.
constexpr std::string_view game_script = R"(#!/bin/sh
out="$1"
echo $$ > "$out/pid"
pwd > "$out/cwd"
echo "${QUARVEL_SESSION-unset}" > "$out/session"
if [ -n "$QUARVEL_SESSION" ]; then cat "$QUARVEL_SESSION" > "$out/session.json"; fi
ls /proc/self/fd > "$out/fds"
grep '^Sig' /proc/self/status > "$out/signals"
echo "$2" > "$out/ready"
exec sleep 30
)";

// The parent's pid from /proc/PID/stat, or 0.
pid_t parent_of(pid_t pid) {
  // The second field is the command name in parentheses and may itself hold spaces or ")". Reading
  // therefore starts after the last ")": "12 (a) b) S 34" gives state S and parent 34.
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// A mask line ("SigIgn:", "SigBlk:") of /proc/PID/status as the game copied it.
std::uint64_t signal_mask(const std::string& status, const std::string& name) {
  // The mask is hexadecimal, and stoull skips the tab after the colon. A missing line fails the
  // test but still returns 0, so the caller goes on.
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  ADD_FAILURE() << "no " << name << " in " << status;
  return 0;
}

// Signal numbers start at 1 and bits at 0: SIGPIPE, 13, is bit 12.
bool has_signal(std::uint64_t mask, int number) { return (mask >> (number - 1)) & 1; }

// Runs shell scripts as games. publish_game puts a build on the test service, installed_game
// installs it, running_game also starts it, and game_ready waits for the files the script leaves
// in out(). The tests then compare those files, the launcher's events and state.json.
class Playing : public LauncherTest {
 protected:
  // Tests that check times set the clock to this moment and move it by hand, so play time comes
  // out exact.
  const std::chrono::system_clock::time_point start =
      std::chrono::system_clock::from_time_t(1'500'000'000);

  // Polls until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps running whatever time a test has set, so the limit of 5 s is real
    // time.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  void TearDown() override {
    // A game left behind by a failed test is killed; its watch task reaps it. Only a child of
    // this process is: a reaped game's number may belong to another process by now.
    for (const auto& pid : pids)
      if (parent_of(pid) == ::getpid()) ::kill(pid, SIGKILL);
    // The clock override outlives the fixture object, so it is dropped here before another test
    // runs.
    proto::time::testing::use_system_clock();
  }

  std::filesystem::path out() const { return home / "out"; }
  GameDir folder() const { return GameDir::make(data().root / "library", "demo"); }

  // The launch arguments reach the script as $1, the folder it writes to, and $2, the version.
  void publish_game(const std::string& version, std::string_view script = game_script) {
    std::filesystem::create_directories(out());
    publish("demo", version, {{"bin/game.sh", std::string(script), true}, {"data.txt", version}},
            devservice::BuildOptions{.launch = "bin/game.sh", .args = {out().string(), version}});
  }

  // Waits for the started game to have written its files; answers its pid.
  pid_t game_ready() {
    // The script writes "ready" last, so once it exists the pid and the other files are complete.
    if (!eventually([&] { return std::filesystem::exists(out() / "ready"); })) {
      ADD_FAILURE() << "the game did not start";
      return 0;
    }
    const pid_t pid = std::stoi(slurp(out() / "pid"));
    // Remembered so that TearDown can kill the game if the test stops halfway.
    pids.push_back(pid);
    return pid;
  }

  // A launcher with game 1.0 installed.
  std::shared_ptr<Launcher> installed_game(runtime::Receiver<Event>& events, Config made = {},
                                           std::string_view script = game_script) {
    publish_game("1.0", script);
    // A config without a service URL counts as not given and is replaced by quick().
    return installed_launcher("demo", events, made.service_url.empty() ? quick() : made);
  }

  // A launcher whose installed game 1.0 has started and is ready.
  std::shared_ptr<Launcher> running_game(runtime::Receiver<Event>& events,
                                         std::optional<std::chrono::system_clock::time_point> clock =
                                             std::nullopt,
                                         Config made = {}) {
    auto launcher = installed_game(events, made);
    // Set after the install and before the start, so the recorded start of the run is exactly this
    // time.
    if (clock) proto::time::testing::set_clock(*clock);
    if (!launcher) return nullptr;
    auto played = launcher->play("demo");
    EXPECT_TRUE(played) << played.error().text();
    if (!played || game_ready() <= 0) return nullptr;
    return launcher;
  }

  std::vector<pid_t> pids;
};

// Removes the line end that echo and pwd add.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Follows one run from start to booking: what the game was given, what was recorded, what is
// refused meanwhile, and what the stop books.
TEST_F(Playing, StartWatchBookAndStop) {
  runtime::Receiver<Event> events;
  auto launcher = installed_game(events);
  ASSERT_TRUE(launcher);
  proto::time::testing::set_clock(start);

  // A descriptor of the launcher that a game must not inherit.
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // dup2 leaves the copy without close-on-exec, so a plain spawn would hand it on. The unusual
  // number makes it easy to find in the game's list of descriptors.
  ASSERT_EQ(::dup2(leak, 57), 57);
  ::close(leak);
  auto played = launcher->play("demo");
  ::close(57);
  ASSERT_TRUE(played) << played.error().text();
  EXPECT_EQ(*wait_for(events, "started"), Event(Event::Started{"demo"}));
  const pid_t pid = game_ready();
  ASSERT_GT(pid, 0);

  // Compares the folders themselves, not their spelling, since pwd may print another path to the
  // same place.
  EXPECT_TRUE(std::filesystem::equivalent(trimmed(slurp(out() / "cwd")), folder().version("1.0")));
  EXPECT_EQ(trimmed(slurp(out() / "session")), data().session_file("demo").string());
  auto session = proto::json::from_text<SessionFile>(slurp(out() / "session.json"));
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->game, "demo");
  EXPECT_EQ(session->service, service.base_url());
  EXPECT_EQ(session->user.username, "alice");
  EXPECT_FALSE(session->ticket.empty());
  EXPECT_GT(session->ticket_expires, 0);
  const std::string fds = slurp(out() / "fds");
  EXPECT_EQ(fds.find("57"), std::string::npos) << fds;

  auto state = folder().state();
  ASSERT_TRUE(state && *state && (*state)->running);
  EXPECT_EQ((*state)->running->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ((*state)->running->started_at, 1'500'000'000);
  // The start of the process is stored beside the pid, because a pid alone may later belong to
  // another process.
  EXPECT_EQ((*state)->running->process_start, play::process_start(pid));
  EXPECT_TRUE(launcher->status("demo")->running);

  // A running game blocks a second start as well as verify and uninstall, which work on its
  // folder.
  EXPECT_EQ(launcher->play("demo").error(), CoreError::already_running("demo"));
  EXPECT_EQ(launcher->verify("demo").error(), CoreError::already_running("demo"));
  EXPECT_EQ(launcher->uninstall("demo").error(), CoreError::already_running("demo"));

  // The clock moves 125 s before the stop, so the event and the play time show 125 and last_played
  // ends in 125.
  proto::time::testing::set_clock(start + 125s);
  ASSERT_TRUE(launcher->stop("demo"));
  EXPECT_EQ(*wait_for(events, "exited"), Event(Event::Exited{"demo", 125}));
  state = folder().state();
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->playtime, 125);
  EXPECT_EQ((*state)->last_played, 1'500'000'125);
  EXPECT_FALSE((*state)->running);
  EXPECT_FALSE(launcher->status("demo")->running);
  EXPECT_TRUE(launcher->stop("demo")) << "not running: nothing to do";
  close(launcher);
}

// A game gets the dispositions the launcher started with, not those a library set since.
TEST_F(Playing, GameStartsWithTheSignalsTheLauncherStartedWith) {
  runtime::Receiver<Event> events;
  auto launcher = installed_game(events);
  ASSERT_TRUE(launcher);
  struct sigaction hup {}, pipe {};
  // Both dispositions belong to the whole test process and are put back right after the start.
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &hup), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe), 0);
  ::signal(SIGHUP, SIG_IGN);  // as under nohup
  ::signal(SIGPIPE, SIG_DFL);
  // Taken between the two changes of SIGPIPE: it sees SIGHUP ignored and SIGPIPE at its default.
  // The later SIG_IGN must not reach the game, although ignored signals survive exec.
  play::keep_start_signals();
  ::signal(SIGPIPE, SIG_IGN);  // as a library does later
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // A blocked signal is also inherited through exec. The game is started with SIGUSR1 blocked here
  // and must still begin with an empty mask.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  auto played = launcher->play("demo");
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGHUP, &hup, nullptr);
  ::sigaction(SIGPIPE, &pipe, nullptr);
  ASSERT_TRUE(played) << played.error().text();
  ASSERT_GT(game_ready(), 0);
  // The lines come from grep, a child of the script, which inherits the script's ignored and
  // blocked signals.
  const std::string status = slurp(out() / "signals");
  const auto ignored = signal_mask(status, "SigIgn");
  EXPECT_FALSE(has_signal(ignored, SIGPIPE)) << status;
  EXPECT_TRUE(has_signal(ignored, SIGHUP)) << status;
  EXPECT_EQ(signal_mask(status, "SigBlk"), 0u) << status;
  ASSERT_TRUE(launcher->stop("demo"));
  ASSERT_TRUE(wait_for(events, "exited"));
  close(launcher);
}

// A program image started in this process after restore_start_signals gets the dispositions
// of the start: one a library ignored since at its default, one a library caught since ignored.
TEST_F(Playing, AnExecAfterRestoringGetsTheStartSignals) {
  struct sigaction hup {}, pipe {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &hup), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe), 0);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_DFL);
  play::keep_start_signals();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, [](int) {});
  play::restore_start_signals();
  struct sigaction hup_now {}, pipe_now {};
  ::sigaction(SIGHUP, nullptr, &hup_now);
  ::sigaction(SIGPIPE, nullptr, &pipe_now);
  // No POSIX_SPAWN_SETSIGDEF: what the exec keeps alone decides.
  std::filesystem::create_directories(out());
  const std::string command = "grep '^Sig' /proc/self/status > '" + (out() / "signals").string() + "'";
  std::vector<std::string> args{"/bin/sh", "-c", command};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ);
  int status = -1;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  ::sigaction(SIGHUP, &hup, nullptr);
  ::sigaction(SIGPIPE, &pipe, nullptr);
  EXPECT_EQ(hup_now.sa_handler, SIG_IGN);
  EXPECT_NE(pipe_now.sa_handler, SIG_IGN);
  ASSERT_EQ(spawned, 0);
  ASSERT_EQ(status, 0);
  const std::string signals = slurp(out() / "signals");
  const auto ignored = signal_mask(signals, "SigIgn");
  EXPECT_FALSE(has_signal(ignored, SIGPIPE)) << signals;
  EXPECT_TRUE(has_signal(ignored, SIGHUP)) << signals;
}

// The game through a script: the script runs the real program as its child and waits.
constexpr std::string_view script_game = R"(#!/bin/sh
out="$1"
echo $$ > "$out/pid"
sleep 3141 &
echo $! > "$out/child"
echo "$2" > "$out/ready"
wait
)";

// Whether `pid` still runs as the script game's child (not ended, not a zombie).
bool child_runs(pid_t pid) {
  // Arguments in cmdline are separated by NUL, hence the explicit length: 6 bytes for "sleep" and
  // 5 for "3141", each with its NUL. The literal is split because "\03141" would be read as an
  // octal escape. Comparing the command also rules out a reused pid.
  std::string command = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  return command == std::string("sleep\0" "3141\0", 11) && play::process_start(pid).has_value();
}

TEST_F(Playing, StopEndsWhatTheGameStarted) {
  runtime::Receiver<Event> events;
  auto launcher = installed_game(events, {}, script_game);
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(launcher->play("demo"));
  const pid_t script = game_ready();
  ASSERT_GT(script, 0);
  const pid_t child = std::stoi(slurp(out() / "child"));
  // A failed check must not leave the child holding the test runner's output open.
  const struct Reap {
    pid_t pid;
    ~Reap() {
      if (child_runs(pid)) ::kill(pid, SIGKILL);
    }
  } reap{child};
  // The script writes the child's pid as it forks, before the child runs sleep.
  ASSERT_TRUE(eventually([&] { return child_runs(child); }));
  ASSERT_TRUE(launcher->stop("demo"));
  ASSERT_TRUE(wait_for(events, "exited"));
  EXPECT_TRUE(eventually([&] { return !child_runs(child); })) << "the game's program still runs";
  EXPECT_FALSE(play::process_start(script));
  std::this_thread::sleep_for(100ms);
  for (const auto& name : drain(events)) EXPECT_NE(name, "exited") << "booked twice";
  EXPECT_FALSE((*folder().state())->running);
  close(launcher);
}

// A record that names a process in the test's own group: Stop ends that process alone.
TEST_F(Playing, StopOfAProcessThatLeadsNoGroupEndsItAlone) {
  runtime::Receiver<Event> events;
  auto launcher = installed_game(events);
  ASSERT_TRUE(launcher);
  std::vector<pid_t> sleepers;
  for (int i = 0; i < 2; ++i) {
    std::string program = "/bin/sleep", seconds = "30";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    // Spawned without attributes, the sleepers stay in the test's own process group. A kill of
    // that group would end the second sleeper and the test itself.
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    sleepers.push_back(pid);
  }
  ASSERT_EQ(::getpgid(sleepers[0]), ::getpgid(0));
  const auto begun = play::process_start(static_cast<std::uint32_t>(sleepers[0]));
  ASSERT_TRUE(begun);
  auto recorded = folder().state();
  ASSERT_TRUE(recorded && *recorded);
  GameState state = **recorded;
  // The record carries the sleeper's true start, so the stop can recognise it as the recorded
  // process.
  state.running = Running{static_cast<std::uint32_t>(sleepers[0]), *begun, 1, 1};
  ASSERT_TRUE(folder().save_state(state));
  ASSERT_TRUE(launcher->stop("demo"));
  int status = 0;
  // The sleepers are children of the test, so the test reaps them and can see which signal ended
  // the first.
  ASSERT_EQ(::waitpid(sleepers[0], &status, 0), sleepers[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // With WNOHANG, 0 means the child exists and has not ended.
  EXPECT_EQ(::waitpid(sleepers[1], &status, WNOHANG), 0) << "the other process of the group ended too";
  ::kill(sleepers[1], SIGKILL);
  ::waitpid(sleepers[1], &status, 0);
  close(launcher);
}

// Children of this process that still run: a started game until its watch task reaps it.
std::vector<pid_t> running_children() {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (parent_of(pid) == ::getpid()) children.push_back(pid);
  }
  return children;
}

// A Stop while the game is starting (its ticket still on the way) ends it once it runs, and
// the run is booked as any other.
TEST_F(Playing, StopDuringTheStartEndsTheGame) {
  runtime::Receiver<Event> events;
  auto launcher = installed_game(events);
  ASSERT_TRUE(launcher);
  drain(events);
  // The start waits for its ticket until the Stop has answered.
  std::promise<void> ticket;
  service.fault("POST", "/v1/tickets", 1, Fault::hold(ticket.get_future().share()));
  auto playing = std::async(std::launch::async, [&] { return launcher->play("demo"); });
  EXPECT_TRUE(eventually([&] {
    auto status = launcher->status("demo");
    return status && status->running && !service.requests("POST", "/v1/tickets").empty();
  }));
  EXPECT_TRUE(launcher->stop("demo"));
  const auto tickets = service.requests("POST", "/v1/tickets");
  EXPECT_TRUE(playing.wait_for(0s) == std::future_status::timeout && tickets.size() == 1 &&
              tickets.front().status == 0)
      << "the start was under way when the Stop came";
  ticket.set_value();
  auto played = playing.get();
  ASSERT_TRUE(played) << played.error().text();
  std::vector<std::string> seen;
  EXPECT_TRUE(wait_for(events, "exited", &seen, 10s));
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "exited"}));
  for (const pid_t left : running_children()) {
    ADD_FAILURE() << "the game runs on: " << left;
    ::kill(left, SIGKILL);
  }
  EXPECT_FALSE(launcher->status("demo")->running);
  std::this_thread::sleep_for(100ms);
  for (const auto& name : drain(events)) EXPECT_NE(name, "exited") << "booked twice";
  EXPECT_FALSE((*folder().state())->running);
  close(launcher);
}

TEST_F(Playing, UpdateStagedWhileRunningIsAppliedAtExit) {
  runtime::Receiver<Event> events;
  auto launcher = running_game(events);
  ASSERT_TRUE(launcher);

  // Version 2.0 is published while 1.0 runs. The refresh fetches it, but it only becomes ready:
  // the installed version stays 1.0 until the game ends.
  publish_game("2.0");
  ASSERT_TRUE(launcher->refresh_catalog());
  EXPECT_EQ(*wait_for(events, "ready"), Event(Event::Ready{"demo", "2.0"}));
  ASSERT_TRUE(wait_for(events, "queue"));
  auto status = launcher->status("demo");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->installed->version, "1.0");
  EXPECT_EQ(status->ready, "2.0");
  EXPECT_EQ(status->latest, "2.0");
  EXPECT_TRUE(status->running);

  ASSERT_TRUE(launcher->stop("demo"));
  std::vector<std::string> names;
  EXPECT_EQ(*wait_for(events, "installed", &names), Event(Event::Installed{"demo", "2.0"}));
  // The run is booked before the staged update is applied, so "exited" must come first.
  EXPECT_EQ(names, (std::vector<std::string>{"exited", "installed"}));
  EXPECT_EQ(launcher->status("demo")->installed->version, "2.0");
  close(launcher);
}

// The exit of a game with a staged update, while a download of that update reaches its apply
// just as the run is being booked: the booking never writes back the old version's record.
TEST_F(Playing, BookingAnExitDoesNotUndoAConcurrentApply) {
  runtime::Receiver<Event> events;
  auto launcher = running_game(events);
  ASSERT_TRUE(launcher);
  publish_game("2.0");
  ASSERT_TRUE(launcher->refresh_catalog());
  ASSERT_TRUE(wait_for(events, "ready"));
  ASSERT_TRUE(wait_for(events, "queue"));

  // A second subscription lets the hook wait for "installed" without taking events from the
  // receiver the test itself reads.
  auto applies = launcher->subscribe();
  std::atomic<bool> triggered{false};
  FaultySystem faulty;
  faulty.before = [&](Call call, const std::filesystem::path& path) {
    // Acts once, at the first open of the temporary file for state.json. The install started below
    // may write the same file, and without the exchange it would enter the hook again.
    if (call != Call::Open || !path.filename().string().starts_with(".state.json") ||
        triggered.exchange(true))
      return;
    // The booking is about to write state.json: a download of the update runs meanwhile.
    EXPECT_TRUE(launcher->install("demo"));
    // The wait has a limit because the hook holds up the booking. If the apply in turn waits for
    // the booking, the event cannot arrive until the hook returns.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto event = applies.try_recv(); event && event->name() == "installed") return;
      std::this_thread::sleep_for(2ms);
    }
  };
  {
    // The replacement ends with this block, after the queue is empty, so the checks below use the
    // real system again.
    files::UseSystem use(faulty);
    ASSERT_TRUE(launcher->stop("demo"));
    ASSERT_TRUE(wait_for(events, "exited"));
    // The download ends after the booking's own apply.
    while (!launcher->queue().empty()) std::this_thread::sleep_for(2ms);
  }
  // Shows that the hook ran; otherwise the checks below would pass without the two ever meeting.
  EXPECT_TRUE(triggered);
  auto state = folder().state();
  ASSERT_TRUE(state && *state);
  // A booking that wrote back the record it had read before the apply would leave "1.0" here.
  EXPECT_EQ((*state)->version, "2.0");
  EXPECT_FALSE((*state)->running);
  EXPECT_TRUE(std::filesystem::exists(folder().version("2.0") / "bin" / "game.sh"));
  close(launcher);
}

// A claim asked for while a run ends waits until that run is booked: a verify or an
// uninstall never works on the folder while the booking rewrites state.json.
TEST_F(Playing, ClaimWaitsForTheBookingOfARun) {
  runtime::Receiver<Event> events;
  auto launcher = running_game(events);
  ASSERT_TRUE(launcher);
  // The booking of another game holds the apply lock until the test lets it go.
  const GameDir other = GameDir::make(data().root / "library", "other");
  auto recorded = folder().state();
  ASSERT_TRUE(recorded && *recorded);
  GameState copy = **recorded;
  copy.game = "other";
  copy.running.reset();
  // The second game needs a saved record of its own, because its booking rewrites that file and
  // the hook waits for exactly this write.
  ASSERT_TRUE(other.save_state(copy));
  std::promise<void> release;
  const auto released = release.get_future().share();
  std::atomic<bool> holding{false};
  FaultySystem faulty;
  // Blocks the booking of "other" in the middle of its write, and with it the apply lock, until
  // the promise is fulfilled.
  faulty.before = [&](Call call, const std::filesystem::path& path) {
    if (call != Call::Open || path.parent_path() != other.dir ||
        !path.filename().string().starts_with(".state.json"))
      return;
    holding = true;
    released.wait();
  };
  files::UseSystem use(faulty);
  std::thread booking([&] { (void)launcher->ended("other", other, Running{1, 0, 0, 0}, 0); });
  // The claim must not be asked for before the lock is held, or it would be answered at once.
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  std::optional<Result<Busy>> claimed;
  std::optional<Running> left_running;
  std::thread claimer([&] {
    claimed.emplace(launcher->claim("demo"));
    // Read while the claim is held, so it shows whether the run was still unbooked when the claim
    // was granted.
    if (*claimed) left_running = (*folder().state())->running;
  });
  std::this_thread::sleep_for(50ms);  // the claim waits for the apply lock
  ASSERT_TRUE(launcher->stop("demo"));
  std::this_thread::sleep_for(300ms);  // the game has ended and its watcher books it
  // By now both the claim and the booking of "demo" have had time to queue for the lock. Either
  // may get it first.
  release.set_value();
  booking.join();
  claimer.join();
  ASSERT_TRUE(claimed);
  // Both orders are right. A claim after the booking finds no running record; a claim before it
  // must be refused because the game still counts as running.
  if (*claimed) {
    EXPECT_FALSE(left_running) << "claimed before the run was booked";
  } else {
    EXPECT_EQ(claimed->error(), CoreError::already_running("demo"));
  }
  // Gives the claim back before the launcher is closed.
  claimed.reset();
  // The booking of "other" sends an "exited" too, so events are skipped until the one for "demo".
  for (;;) {
    auto exited = wait_for(events, "exited");
    ASSERT_TRUE(exited);
    if (std::get<Event::Exited>(exited->value).game == "demo") break;
  }
  close(launcher);
}

TEST_F(Playing, ReattachAfterRestart) {
  runtime::Receiver<Event> events;
  auto launcher = running_game(events);
  ASSERT_TRUE(launcher);
  // Closing the launcher does not end the game; the next one finds it through the record in
  // state.json.
  close(launcher);

  // A new launcher over the same data folder while the game still runs.
  launcher = open(quick());
  ASSERT_TRUE(launcher);
  // The old receiver belongs to the closed launcher, so the test subscribes again.
  events = launcher->subscribe();
  EXPECT_TRUE(launcher->status("demo")->running);
  EXPECT_EQ(launcher->play("demo").error(), CoreError::already_running("demo"));
  ASSERT_TRUE(launcher->stop("demo"));
  ASSERT_TRUE(wait_for(events, "exited"));
  EXPECT_FALSE(launcher->status("demo")->running);
  EXPECT_FALSE((*folder().state())->running);
  close(launcher);
}

// The end of a run is when the process ended, even while a session refresh keeps the watch
// task waiting for the service.
TEST_F(Playing, EndTimeIsTheExitNotTheEndOfAStalledRefresh) {
  auto made = quick();
  made.session_refresh = 100ms;
  runtime::Receiver<Event> events;
  auto launcher = running_game(events, start, made);
  ASSERT_TRUE(launcher);
  service.fault("GET", "/v1/me", 1, Fault::stall(1500ms));
  // A request with status 0 has arrived but is not answered yet, so the watch task is known to be
  // waiting.
  const auto in_flight = [&] {
    for (const auto& request : service.requests("GET", "/v1/me"))
      if (request.status == 0) return true;
    return false;
  };
  ASSERT_TRUE(eventually(in_flight)) << "the refresh asks the service";
  proto::time::testing::set_clock(start + 10s);
  ASSERT_TRUE(launcher->stop("demo"));
  // Long enough for the process to end while the clock shows 10 s, yet well within the stall of
  // 1500 ms.
  std::this_thread::sleep_for(300ms);
  proto::time::testing::set_clock(start + 50s);
  // An end time taken after the refresh would give 50 instead of 10.
  EXPECT_EQ(*wait_for(events, "exited"), Event(Event::Exited{"demo", 10}));
  close(launcher);
}

TEST_F(Playing, HeartbeatRecordsTheGameSeenRunning) {
  auto made = quick();
  made.heartbeat = 30ms;
  runtime::Receiver<Event> events;
  auto launcher = running_game(events, start, made);
  ASSERT_TRUE(launcher);
  proto::time::testing::set_clock(start + 40s);
  std::optional<Running> seen;
  // The beat writes the current time to seen_at and must leave started_at alone. If the launcher
  // dies, seen_at is the last moment the game is known to have run.
  ASSERT_TRUE(eventually([&] {
    auto state = folder().state();
    if (state && *state) seen = (*state)->running;
    return seen && seen->seen_at == 1'500'000'040;
  }));
  EXPECT_EQ(seen->started_at, 1'500'000'000);
  ASSERT_TRUE(launcher->stop("demo"));
  EXPECT_EQ(*wait_for(events, "exited"), Event(Event::Exited{"demo", 40}));
  close(launcher);
}

TEST_F(Playing, OfflineWithoutProfileStartsWithoutSession) {
  runtime::Receiver<Event> events;
  auto launcher = installed_game(events);
  ASSERT_TRUE(launcher);
  std::filesystem::remove(data().cache("profile.json"));
  // With the service failing and no cached profile there is nobody to write a session for, but the
  // game may still start.
  service.fault("GET", "/v1/me", 1, Fault::answer(503));
  ::setenv("QUARVEL_SESSION", "/inherited", 1);
  auto played = launcher->play("demo");
  ::unsetenv("QUARVEL_SESSION");
  ASSERT_TRUE(played) << played.error().text();
  ASSERT_GT(game_ready(), 0);
  // The script prints "unset" only when the variable does not exist; an empty one would give an
  // empty line. The inherited value must therefore be removed, not blanked.
  EXPECT_EQ(trimmed(slurp(out() / "session")), "unset");
  EXPECT_FALSE(std::filesystem::exists(data().session_file("demo")));
  ASSERT_TRUE(launcher->stop("demo"));
  ASSERT_TRUE(wait_for(events, "exited"));
  close(launcher);
}

// Each refusal must leave the game unmarked, so that the next step meets its own error and not
// already_running.
TEST_F(Playing, StartRefusals) {
  runtime::Receiver<Event> events;
  auto launcher = installed_game(events);
  ASSERT_TRUE(launcher);

  // The service refuses the ticket: not started, not marked.
  service.fault("POST", "/v1/tickets", 1, Fault::answer(403, "no_entitlement", "not yours"));
  auto refused = launcher->play("demo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "no_entitlement");
  EXPECT_FALSE(launcher->status("demo")->running);

  // Offline with a malformed cached profile.
  put(data().cache("profile.json"), "{");
  service.fault("GET", "/v1/me", 1, Fault::answer(503));
  auto broken = launcher->play("demo");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<CoreError::BadFile>());

  // A busy game cannot start.
  {
    // The claim lives until the end of the block. Held any longer, it would turn the errors
    // expected below into busy.
    auto claimed = launcher->claim("demo");
    ASSERT_TRUE(claimed);
    EXPECT_EQ(launcher->play("demo").error(), CoreError::busy("demo"));
    EXPECT_EQ(launcher->claim("demo").error(), CoreError::busy("demo"));
  }

  // The record still names version 1.0, so a missing program means damaged. Without the record the
  // game is simply not installed.
  std::filesystem::remove(folder().version("1.0") / "bin" / "game.sh");
  EXPECT_EQ(launcher->play("demo").error(), CoreError::damaged("demo"));
  EXPECT_FALSE(launcher->status("demo")->running);
  std::filesystem::remove(folder().state_file());
  EXPECT_EQ(launcher->play("demo").error(), CoreError::not_installed("demo"));
  // A refused start sends no event at all.
  EXPECT_TRUE(drain(events).empty());
  close(launcher);
}

TEST_F(Playing, SessionFileOffline) {
  auto made = quick();
  made.service_url = "http://127.0.0.1:1//";  // nothing listens there
  auto launcher = open(made);
  ASSERT_TRUE(launcher);
  const auto path = data().session_file("demo");
  auto offline = launcher->write_session("demo");
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().is<CoreError::Offline>());
  // A failed write must not even create the folder.
  EXPECT_FALSE(std::filesystem::exists(data().root / "sessions"));

  const proto::api::Profile alice{"u1", "alice", ""};
  ASSERT_TRUE(files::write_json(data().cache("profile.json"), alice));
  struct Case {
    std::optional<std::string> previous_uid;
    std::string ticket;
    std::int64_t expires;
  };
  // A ticket is kept only for the same user: "u1" keeps "t-old" and 99. After another user's file,
  // or none, the ticket is empty and expires at 0.
  for (const auto& c : std::vector<Case>{{"u1", "t-old", 99}, {"u2", "", 0}, {std::nullopt, "", 0}}) {
    std::filesystem::remove(path);
    if (c.previous_uid) {
      ASSERT_TRUE(files::write_json(
          path, SessionFile{1, "demo", "x", {*c.previous_uid, "someone", ""}, "", "t-old", 99}));
    }
    auto written = launcher->write_session("demo");
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, path);
    auto file = files::read_json<SessionFile>(path);
    ASSERT_TRUE(file && *file);
    // All other fields are written fresh: the service replaces "x" and has lost its trailing
    // slashes, and the user is the cached profile.
    EXPECT_EQ(**file, (SessionFile{1, "demo", "http://127.0.0.1:1", alice, "", c.ticket, c.expires}));
  }
  put(data().cache("profile.json"), "[]");
  auto broken = launcher->write_session("demo");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().get<CoreError::BadFile>()->path, data().cache("profile.json"));
  close(launcher);
}

// A process table whose entries the test sets; kills are recorded.
class FakeTable : public play::ProcessTable {
 public:
  std::optional<play::ProcessEntry> entry(std::uint32_t pid) override {
    std::lock_guard lock(mutex);
    auto found = entries.find(pid);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
  void kill(std::uint32_t pid) override {
    std::lock_guard lock(mutex);
    killed.push_back(pid);
    // The killed process disappears at once, so the watcher's next look finds it gone and books
    // the run.
    entries.erase(pid);
  }
  void set(std::uint32_t pid, std::optional<play::ProcessEntry> entry) {
    std::lock_guard lock(mutex);
    if (entry) {
      entries[pid] = *entry;
    } else {
      entries.erase(pid);
    }
  }
  std::vector<std::uint32_t> kills() {
    std::lock_guard lock(mutex);
    return killed;
  }

 private:
  std::mutex mutex;
  std::map<std::uint32_t, play::ProcessEntry> entries;
  std::vector<std::uint32_t> killed;
};

TEST_F(Playing, ReattachAndStopRules) {
  FakeTable table;
  play::UseProcessTable use(table);
  struct Case {
    std::string game;
    std::uint64_t recorded;
    std::optional<play::ProcessEntry> live;
    bool attached;
  };
  // A live process is taken for the recorded one when its start differs by at most 2 s: 5002
  // matches 5000, 5003 does not. A recorded 0 means the start is unknown and matches any live
  // process. A zombie counts as ended.
  const std::vector<Case> cases = {
      {"zero", 0, play::ProcessEntry{false, 5000}, true},
      {"two", 5000, play::ProcessEntry{false, 5002}, true},
      {"three", 5000, play::ProcessEntry{false, 5003}, false},
      {"gone", 5000, std::nullopt, false},
      {"zombie", 5000, play::ProcessEntry{true, 5000}, false},
  };
  Installs roots;
  std::uint32_t pid = 4'000'000;
  for (const auto& c : cases) {
    roots[c.game] = data().root / "library";
    // Numbers are given in the order of the cases: "zero" gets 4'000'001 and "two" 4'000'002,
    // which the checks below rely on.
    const Running record{++pid, c.recorded, 1000, 1100};
    table.set(pid, c.live);
    ASSERT_TRUE(GameDir::make(data().root / "library", c.game)
                    .save_state(GameState{.game = c.game,
                                          .version = "1.0",
                                          .build = {},
                                          .installed_at = 1,
                                          .playtime = 7,
                                          .last_played = std::nullopt,
                                          .running = record}));
  }
  // Records and installs must be on disk before the launcher opens, since it decides on opening
  // which games still run.
  ASSERT_TRUE(files::write_json(data().file("installs.json"), roots));
  auto launcher = open(quick());
  ASSERT_TRUE(launcher);
  auto events = launcher->subscribe();
  for (const auto& c : cases) {
    auto state = *GameDir::make(data().root / "library", c.game).state();
    EXPECT_EQ(launcher->is_running(c.game), c.attached) << c.game;
    EXPECT_EQ(state->running.has_value(), c.attached) << c.game;
    if (!c.attached) {
      // The true end is unknown, so the run counts from its start at 1000 to the last beat at
      // 1100: 100 s on top of the 7 already there.
      EXPECT_EQ(state->playtime, 7 + 100) << c.game << ": booked up to the last beat";
      EXPECT_EQ(state->last_played, 1100) << c.game;
    }
  }
  // A recorded start of 0 is never killed; a start within 2 s is.
  ASSERT_TRUE(launcher->stop("zero"));
  EXPECT_TRUE(table.kills().empty());
  ASSERT_TRUE(launcher->stop("two"));
  // Exactly one kill, and it is that of "two": neither "zero" nor a process that failed to match
  // was touched.
  EXPECT_EQ(table.kills(), std::vector<std::uint32_t>{4'000'002});
  ASSERT_TRUE(wait_for(events, "exited"));
  EXPECT_FALSE(launcher->is_running("two"));
  EXPECT_TRUE(launcher->is_running("zero"));
  // The watcher of a game whose process is gone books it.
  table.set(4'000'001, std::nullopt);
  // The "exited" of "two" was already taken above, so this one comes from "zero".
  ASSERT_TRUE(wait_for(events, "exited"));
  close(launcher);
}

TEST_F(Playing, EndedBeforeStartBooksNothing) {
  runtime::Receiver<Event> events;
  auto launcher = installed_game(events);
  ASSERT_TRUE(launcher);
  // The clock may have been set back during a run. The end at 1500 lies before the start at 2000,
  // so the play time is 0 and not -500, while last_played still takes the end.
  ASSERT_TRUE(launcher->ended("demo", folder(), Running{1, 0, 2000, 2000}, 1500));
  EXPECT_EQ(*wait_for(events, "exited"), Event(Event::Exited{"demo", 0}));
  auto state = *folder().state();
  EXPECT_EQ(state->playtime, 0);
  EXPECT_EQ(state->last_played, 1500);
  close(launcher);
}

}  // namespace
}  // namespace quarvel::core::testing
