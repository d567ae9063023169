// Runs the shell over the test page as its own process, against the in-process stand-in
// service, with every folder it touches inside a temporary one.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/devservice/crypto.hpp"
#include "quarvel/devservice/images.hpp"
#include "quarvel/devservice/service.hpp"

// POSIX leaves the declaration of this variable to the program, so it is declared here.
extern char** environ;

namespace quarvel::app::testing {

using Json = nlohmann::ordered_json;

// Owns one child process from the constructor to the destructor. Once its end has been collected,
// no more signals go to the pid, because the system may give that number to another process.
class Program {
 public:
  // Starts `path` with `args`; the environment is this process's with `env` on top (an
  // empty optional removes a variable). Output goes to `log`.
  Program(const std::filesystem::path& path, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env, const std::filesystem::path& log) {
    // A map lets `env` replace or erase inherited variables by name.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      // Only the first '=' separates, so "A=b=c" gives the key "A" and the value "b=c".
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env) {
      if (value)
        merged[key] = *value;
      else
        merged.erase(key);
    }
    std::vector<std::string> env_text;
    for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
    // Both pointer arrays point into strings held by env_text and argv_text, so each of those is
    // filled completely before pointers are taken; a later push_back could move the strings. The
    // closing null is how posix_spawn finds the end.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{path.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Append mode keeps the output of earlier programs when one test starts several with the same
    // log. Descriptor 2 then becomes a copy of 1, so errors land in the same file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and then waits, so a test that returns early leaves neither a running program nor a
  // zombie.
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code, or none when it is still running after `timeout` (or died by a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      // WNOHANG makes this a look rather than a wait. It comes before the deadline check, so even
      // a timeout of zero looks once.
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  // wait() must run first: it refreshes status_, which then tells a death by signal from a program
  // still running, since both give no exit code.
  bool running() { return !wait(std::chrono::milliseconds(0)) && !status_; }
  void terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
  // The raw status from waitpid, not the exit code; set once, when the child has been collected.
  std::optional<int> status_;
};

// The signal lines of a /proc/PID/status copy, by name ("SigIgn", "SigBlk").
inline std::map<std::string, std::uint64_t> signal_masks(const std::filesystem::path& file) {
  std::map<std::string, std::uint64_t> masks;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (const auto colon = line.find(':'); colon != std::string::npos)
      masks[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
  return masks;
}

constexpr std::uint64_t signal_bit(int number) { return std::uint64_t(1) << (number - 1); }

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    std::string pattern = ::testing::TempDir() + "/quarvel-shell-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    auto started = service.start();
    ASSERT_TRUE(started) << started.error();
  }
  // The log lies inside the temporary folder, so it has to be printed before the folder is
  // removed.
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream log(root / "app.log");
      std::cerr << "---- program output\n" << log.rdbuf() << "\n----\n";
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // The environment of a start: its own data, configuration and home folders.
  std::map<std::string, std::optional<std::string>> environment(const std::string& scenario) {
    // APPIMAGE has no value, so Program removes it even when the tests themselves run with it set.
    return {
        {"QUARVEL_DATA_DIR", (root / "d").string()},
        {"QUARVEL_SERVICE", service.base_url()},
        {"QUARVEL_PUBLISH_KEYS", service.publish_key()},
        {"QUARVEL_UPDATER_KEY", std::string()},
        {"QUARVEL_TEST_SCENARIO", scenario},
        {"QUARVEL_TEST_REPORT", report_file().string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "xdg").string()},
        {"HOME", (root / "home").string()},
        {"APPIMAGE", std::nullopt},
    };
  }

  std::unique_ptr<Program> start(const std::string& scenario, std::vector<std::string> args = {},
                                 std::map<std::string, std::optional<std::string>> extra = {}) {
    auto env = environment(scenario);
    // Entries of `extra` win over those of the scenario, so a test can change a single variable.
    for (auto& [key, value] : extra) env[key] = value;
    auto program = std::make_unique<Program>(QUARVEL_SHELL_TEST_APP, args, env, root / "app.log");
    EXPECT_TRUE(program->started());
    return program;
  }

  std::filesystem::path report_file() const { return root / "report.jsonl"; }

  // The reports written so far, one JSON value each.
  std::vector<Json> reports() const {
    std::vector<Json> out;
    // Before the first report there is no file; the loop then ends at once and the list is empty.
    std::ifstream in(report_file());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }

  // Waits until `count` reports arrived.
  bool await_reports(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // The file is read afresh on each round and counts lines from all starts in the test, not
      // just the latest.
      if (reports().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Runs one scenario to its final report and answers it.
  Json run(const std::string& scenario, std::vector<std::string> args = {},
           std::map<std::string, std::optional<std::string>> extra = {}) {
    auto program = start(scenario, std::move(args), std::move(extra));
    const auto code = program->wait(std::chrono::seconds(90));
    // Expectations, not assertions: an ASSERT can't be used in a function that returns a value.
    // That is also why an empty list is answered with a null value instead of calling back() on
    // it.
    EXPECT_EQ(code, 0);
    auto got = reports();
    EXPECT_FALSE(got.empty());
    return got.empty() ? Json() : got.back();
  }

  std::filesystem::path data() const { return root / "d" / "data"; }

  // Gives the launcher a device key that the service knows as a device of a user.
  std::string enrol(const std::string& username = "alice") {
    devservice::crypto::Seed seed{};
    // A fixed pattern (1, 8, 15, ...) gives the same key on each run.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::filesystem::create_directories(data());
    {
      // The inner block closes the stream, so the key is written out before the permissions are
      // set.
      std::ofstream key(data() / "device.key");
      key << devservice::crypto::b64url(std::string(seed.begin(), seed.end())) << "\n";
    }
    std::filesystem::permissions(data() / "device.key", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
    // The service gets the public half of the same seed, which is what ties the key file to this
    // user's device.
    const auto uid = service.add_user(username);
    service.add_device(uid, devservice::crypto::Signer(seed).public_key(), "test desktop");
    return uid;
  }

  // The game "tetra", whose program is a shell script that runs `body`.
  void add_tetra(const std::string& body) {
    std::filesystem::create_directories(out());
    const std::string script = "#!/bin/sh\n" + body;
    cover = service.add_asset(devservice::images::png(30, 40, [](std::uint32_t x, std::uint32_t y) {
      return devservice::images::Rgb{static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 6), 90};
    }), "png");
    service.add_game({"tetra", "Tetra", "Blocks.", 1, cover, cover, cover});
    auto built = service.add_build("tetra", "1.0.0", "linux-x86_64",
                                   {{"tetra.sh", script, true}, {"data.txt", "level 1\n", false}},
                                   {.launch = std::nullopt, .args = {}, .notes = "## Tetra 1.0.0\n", .published_at = std::nullopt});
    ASSERT_TRUE(built) << built.error();
  }
  // What a game writes to out(): its own signal lines to game.txt, its launcher's to launcher.txt.
  std::string record_signals() const {
    return "grep '^Sig' /proc/self/status > '" + (out() / "game.txt").string() + "'\n"
           "grep '^Sig' /proc/$PPID/status > '" + (out() / "launcher.txt").string() + "'\n";
  }
  // Checks what record_signals wrote, for a launcher started through
  // `env --default-signal=PIPE --ignore-signal=HUP`: the launcher ignores SIGPIPE (a library
  // sets it), its game does not, and SIGHUP stays ignored. The game's lines, by name.
  std::map<std::string, std::uint64_t> expect_start_signals(const std::string& launcher_note) const {
    auto launcher = signal_masks(out() / "launcher.txt");
    auto game = signal_masks(out() / "game.txt");
    EXPECT_TRUE(launcher.contains("SigIgn") && game.contains("SigIgn"));
    EXPECT_TRUE(launcher["SigIgn"] & signal_bit(SIGPIPE)) << launcher_note;
    EXPECT_FALSE(game["SigIgn"] & signal_bit(SIGPIPE));
    EXPECT_TRUE(game["SigIgn"] & signal_bit(SIGHUP));
    return game;
  }
  std::filesystem::path out() const { return root / "out"; }

  std::filesystem::path root;
  devservice::Service service;
  std::string cover;
};

}  // namespace quarvel::app::testing
