// The world of an end-to-end test: the stand-in service with games published by
// tools/publish, and computers, each the real launcher with a data folder of its own,
// started by WebKitWebDriver and driven through a WebDriver session.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/devservice/service.hpp"
#include "webdriver.hpp"

namespace quarvel::e2e {

namespace fs = std::filesystem;

using Environment = std::map<std::string, std::optional<std::string>>;  // none: unset

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

// A process started for the test in a process group of its own; killed with its group
// when dropped.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const Environment& env, const fs::path& log);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  // The exit status, or none while it runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class World;

// One computer: the launcher in its own data folder under WebKitWebDriver.
class Computer {
 public:
  Computer(World& world, std::string name, Environment extra);
  ~Computer();

  const std::string& name() const { return name_; }
  const fs::path& data_dir() const { return data_dir_; }      // QUARVEL_DATA_DIR
  fs::path data() const { return data_dir_ / "data"; }        // the launcher's data folder
  fs::path library() const { return data_dir_ / "library"; }  // the default library
  Session& page() { return *session_; }

  // Starts the launcher through the driver (again after `close`).
  void start();
  // Ends the WebDriver session: the launcher closes its window and ends.
  void close();

  // Saves a screenshot under the test's output folder as "NN-computer-label.png".
  void shot(const std::string& label);

  // Moves the keyboard focus to another window and back to the launcher's.
  void refocus();

  // The launcher's window, for xdotool.
  std::string window_id() const;
  // Whether a launcher process of this computer runs.
  bool launcher_running() const;

 private:
  std::vector<pid_t> launchers() const;
  World& world_;
  std::string name_;
  fs::path data_dir_;
  Environment env_;
  std::unique_ptr<Process> driver_;
  std::string driver_url_;
  std::unique_ptr<Session> session_;
};

// What the sample game wrote when it started.
struct Played {
  std::string version;
  pid_t pid = 0;
  std::string username;  // from the session file; empty without one
  std::string game;
  std::vector<std::string> descriptors;  // "fd -> target" beyond 0, 1 and 2
};

class World : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // Publishes the sample game with tools/publish as `version` of `game` (with `padding`
  // extra bytes of incompressible data), and `release` points the catalogue at it.
  devservice::CatalogBuild publish(const std::string& game, const std::string& version, std::size_t padding = 0,
                                   const std::string& notes = "");
  void release(const std::string& game, const std::string& version, std::size_t padding = 0,
               const std::string& notes = "");
  // A new computer; `extra` adds to or replaces its environment.
  Computer& computer(const std::string& name, Environment extra = {});
  // Stops and starts the stand-in service on its address.
  void stop_service();
  void start_service();

  // The sample game's record of its last start; none before one.
  std::optional<Played> played(const std::string& game) const;
  fs::path record(const std::string& game) const { return root_ / "played" / (game + ".json"); }
  // Lets the running sample game end by itself.
  void end_game(const std::string& game) const;

  // Joins the service from the onboarding flow with the invite, `username` and, when
  // `picture`, a picture chosen in the cropper; ends in the library.
  void join(Computer& computer, const std::string& username, bool picture = false, bool shots = false);
  // Waits until the library shows `count` covers whose artwork has loaded.
  void wait_for_covers(Computer& computer, int count);
  // Opens a game's page from the library.
  void open_game(Computer& computer, const std::string& title);
  // Contents come slowly from now on (until `service().clear_faults()`), so that a download
  // can be watched, paused or cancelled on its way.
  void slow_contents();
  // The main button of the open game page, once its text is `label`.
  Element main_button(Computer& computer, const std::string& label, std::chrono::milliseconds timeout = 30s);

  // The standard base64 of the minisign signature of `file` by this run's update key.
  std::string sign_update(const fs::path& file, const std::string& trusted_comment) const;

  // Requests of the stand-in log with this method and path prefix.
  std::size_t requests(const std::string& method, const std::string& prefix) const;

  devservice::Service& service() { return *service_; }
  const std::string& invite() const { return invite_; }
  const fs::path& root() const { return root_; }
  fs::path shots_dir() const;
  int next_shot() { return ++shots_; }
  const std::string& run_id() const { return run_id_; }

  // The environment every computer starts from.
  Environment base_env() const;

 private:
  fs::path root_;
  std::string run_id_;
  std::unique_ptr<devservice::Service> service_;
  std::array<std::uint8_t, 32> seed_{};
  std::string publish_key_;
  std::string invite_;
  std::vector<std::unique_ptr<Computer>> computers_;
  std::unique_ptr<Process> thief_;  // a second window that takes the focus away
  int shots_ = 0;
  friend class Computer;
};

// Waits for `ready` up to `timeout`, polling; false when it never held.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 20s);

}  // namespace quarvel::e2e
