// A launcher opened on a temporary data folder against the in-process stand-in service.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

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

  devservice::Service service;
  TempFolder home;
};

}  // namespace quarvel::core::testing
