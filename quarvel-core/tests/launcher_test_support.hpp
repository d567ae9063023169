// A launcher opened on a temporary data folder against the in-process stand-in service.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarvel/core/client.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/launcher.hpp"
#include "quarvel/devservice/service.hpp"
#include "storage_test_support.hpp"

namespace quarvel::core::testing {

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = service.start();
    ASSERT_TRUE(started) << started.error();
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  }

  Config config() const {
    auto made = Config::system(service.base_url(), {});
    EXPECT_TRUE(made);
    return *made;
  }

  std::shared_ptr<Launcher> open() {
    auto opened = Launcher::open(config());
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? *opened : nullptr;
  }

  Paths data() const { return Paths{home.path() / "quarvel"}; }

  // Short waits for the background tasks and the stand-in's publishing key; the timer and
  // the game refreshes stay out of the way unless a test shortens them.
  Config quick() const {
    using namespace std::chrono_literals;
    auto made = config();
    made.publish_keys = {service.publish_key()};
    made.retry_delay = 20ms;
    made.backoff_start = 50ms;
    made.backoff_max = 200ms;
    made.catalog_interval = 10min;
    made.session_refresh = 10min;
    made.heartbeat = 10min;
    made.exit_poll = 50ms;
    return made;
  }

  std::shared_ptr<Launcher> open(Config made) {
    auto opened = Launcher::open(std::move(made));
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? *opened : nullptr;
  }

  // Drops the launcher and waits until its tasks have let go of it too.
  static void close(std::shared_ptr<Launcher>& launcher) {
    std::weak_ptr<Launcher> weak = launcher;
    launcher.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(weak.expired()) << "a task kept the launcher";
  }

  // Receives until an event named `name` arrives; every name received on the way is added
  // to `seen` when given.
  static std::optional<Event> wait_for(runtime::Receiver<Event>& events, std::string_view name,
                                       std::vector<std::string>* seen = nullptr,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = events.try_recv();
      if (!event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (seen) seen->emplace_back(event->name());
      if (event->name() == name) return *event;
    }
    ADD_FAILURE() << "no " << name << " event";
    return std::nullopt;
  }

  // Publishes a build of the game (added to the catalogue when new) from path -> content.
  void publish(const std::string& game, const std::string& version,
               std::vector<devservice::publish::File> files,
               devservice::BuildOptions options = {}) {
    if (!std::count(published.begin(), published.end(), game)) {
      service.add_game(devservice::GameInfo{.id = game, .title = game});
      published.push_back(game);
    }
    auto added = service.add_build(game, version, "linux-x86_64", std::move(files), options);
    ASSERT_TRUE(added) << added.error();
  }

  // A launcher signed in on the stand-in that holds its current catalogue.
  std::shared_ptr<Launcher> open_signed_in(Config made) {
    auto launcher = open(std::move(made));
    if (!launcher) return nullptr;
    enrol(*launcher);
    auto refreshed = launcher->refresh_catalog();
    EXPECT_TRUE(refreshed) << refreshed.error().text();
    return launcher;
  }

  // Makes the launcher's current key a device of a new user; answers the uid.
  std::string enrol(Launcher& launcher, const std::string& username = "alice") {
    auto uid = service.add_user(username);
    service.add_device(uid, launcher.service_client->public_key(), "test desktop");
    return uid;
  }

  // Every event received since the last call, by name.
  static std::vector<std::string> drain(runtime::Receiver<Event>& events) {
    std::vector<std::string> names;
    while (auto event = events.try_recv()) names.emplace_back(event->name());
    return names;
  }

  // A signed-in launcher that has installed the game's current build; `events` receives
  // what comes after.
  std::shared_ptr<Launcher> installed_launcher(const std::string& game,
                                               runtime::Receiver<Event>& events, Config made) {
    auto launcher = open_signed_in(std::move(made));
    if (!launcher) return nullptr;
    events = launcher->subscribe();
    auto asked = launcher->install(game);
    EXPECT_TRUE(asked) << asked.error().text();
    EXPECT_TRUE(wait_for(events, "installed"));
    EXPECT_TRUE(wait_for(events, "queue"));
    return launcher;
  }

  devservice::Service service;
  TempFolder home;
  std::vector<std::string> published;
};

}  // namespace quarvel::core::testing
