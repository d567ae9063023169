// The stand-in service with this computer's key registered, an engine that talks to it with
// short retry waits, and small helpers for the download and staging tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.hpp"
#include "quarvel/core/client.hpp"
#include "quarvel/core/engine.hpp"
#include "quarvel/devservice/service.hpp"

namespace quarvel::core::testing {

using namespace std::chrono_literals;

using Report = std::pair<std::uint64_t, std::uint64_t>;  // (done, total)

// Every report of a download, in order.
class ProgressLog {
 public:
  engine::Progress callback() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(done, total);
    };
  }
  std::vector<Report> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> calls_;
};

// Short time-outs keep failing cases quick; nothing here comes near them.
inline const http::Options test_timeouts{.connect_timeout = 2'000ms, .read_timeout = 5'000ms};

inline std::string text(const Result<void>& r) { return r ? "ok" : r.error().text(); }
template <class T>
std::string text(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    const auto uid = service.add_user("ann");
    service.add_device(uid, key.public_key(), "desk");
    auto made = client::Api::make(service.base_url(), key, test_timeouts);
    ASSERT_TRUE(made) << made.error().text();
    engine.publish_keys = {service.publish_key()};
    engine.retry_delay = 5ms;
    engine.service_client = *made;
  }

  // Publishes files as the game's current Linux build.
  devservice::publish::Build publish(const std::string& game, const std::string& version,
                                     std::vector<devservice::publish::File> files,
                                     devservice::BuildOptions options = {}) {
    service.add_game({game});
    auto build = service.add_build(game, version, "linux-x86_64", std::move(files), options);
    EXPECT_TRUE(build) << (build ? "" : build.error());
    return build ? *build : devservice::publish::Build{};
  }

  // The compressed body the service sends for a digest.
  static const std::string& body_of(const devservice::publish::Build& build,
                                    const std::string& sha256) {
    for (const auto& blob : build.blobs)
      if (blob.sha256 == sha256) return blob.compressed;
    ADD_FAILURE() << "no blob " << sha256;
    static const std::string none;
    return none;
  }

  std::vector<devservice::LoggedRequest> blob_requests() {
    return service.requests("GET", "/v1/blobs/");
  }

  devservice::Service service;
  proto::KeyPair key = proto::KeyPair::generate();
  Engine engine;
  TempFolder folder;
};

}  // namespace quarvel::core::testing
