// Staging and applying an update under interruption and network faults: a process killed at
// any file-system step leaves either the old version or the new one, whole, and the next
// staging finishes without fetching completed contents again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>

#include "quarvel/core/download.hpp"
#include "quarvel/core/library.hpp"
#include "quarvel/core/runtime.hpp"
#include "quarvel/proto/hash.hpp"
#include "staging_test_support.hpp"

extern char** environ;

namespace quarvel::core::testing {
namespace {

using devservice::Fault;
using devservice::publish::File;

constexpr std::string_view game_id = "arena";

proto::KeyPair device_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x42);
  return proto::KeyPair::from_secret(seed);
}

// v2 keeps two contents of v1 (one under a new path), changes one and adds three.
const std::vector<File>& v1_files() {
  static const std::vector<File> files = {{"bin/arena", noise(60'000, 1), true},
                                          {"data/a.pak", noise(300'000, 2)},
                                          {"data/b.pak", noise(150'000, 3)},
                                          {"readme.txt", "one\n"}};
  return files;
}
const std::vector<File>& v2_files() {
  static const std::vector<File> files = {{"bin/arena", noise(70'000, 4), true},
                                          {"data/a.pak", v1_files()[1].content},
                                          {"data/moved/b.pak", v1_files()[2].content},
                                          {"data/c.pak", noise(400'000, 5)},
                                          {"data/c-copy.pak", noise(400'000, 5)},
                                          {"data/d.pak", noise(250'000, 6)},
                                          {"readme.txt", "two\n"}};
  return files;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Kills the process before the file-system call number `at` that changes something.
class KillAt : public files::System {
 public:
  explicit KillAt(std::uint64_t at) : at_(at) {}

  files::IoResult<void> create_folders(const std::filesystem::path& folder) override {
    step();
    return System::create_folders(folder);
  }
  files::IoResult<std::size_t> write(int fd, std::span<const std::byte> bytes) override {
    step();
    return System::write(fd, bytes);
  }
  files::IoResult<void> sync(int fd) override {
    step();
    return System::sync(fd);
  }
  files::IoResult<void> rename(const std::filesystem::path& from,
                               const std::filesystem::path& to) override {
    step();
    return System::rename(from, to);
  }
  files::IoResult<void> remove_file(const std::filesystem::path& path) override {
    step();
    return System::remove_file(path);
  }
  files::IoResult<void> remove_folder(const std::filesystem::path& path) override {
    step();
    return System::remove_folder(path);
  }

 private:
  void step() {
    if (++steps_ == at_) ::raise(SIGKILL);
  }
  std::uint64_t at_;
  std::atomic<std::uint64_t> steps_{0};
};

Result<Engine> engine_for(const std::string& base, const std::string& publish_key) {
  auto api = client::Api::make(base, device_key(), test_timeouts);
  if (!api) return std::unexpected(api.error());
  Engine engine;
  engine.publish_keys = {publish_key};
  engine.retry_delay = 5ms;
  engine.service_client = *api;
  return engine;
}

// Stages the build of `version` and applies it, as a finished download does.
Result<void> update(const Engine& engine, const GameDir& game, const std::string& version) {
  const auto url = devservice::publish::manifest_url(game_id, "linux-x86_64", version);
  auto build = engine.fetch_verified(game_id, {version, 0, url});
  if (!build) return std::unexpected(build.error());
  runtime::CancelToken cancel;
  if (auto staged = engine.stage(game, *build, cancel, [](std::uint64_t, std::uint64_t) {});
      !staged) {
    return staged;
  }
  auto applied = engine::apply(game, 2000);
  if (!applied) return std::unexpected(applied.error());
  return {};
}

// The child: one update, killed at the step the parent names.
TEST(ChildProcess, StagingInterruption) {
  if (env("QUARVEL_TEST_KILL_AT").empty()) GTEST_SKIP() << "started by the interruption test";
  KillAt killer(std::stoull(env("QUARVEL_TEST_KILL_AT")));
  files::UseSystem use(killer);
  auto engine = engine_for(env("QUARVEL_TEST_SERVICE"), env("QUARVEL_TEST_PUBLISH_KEY"));
  ASSERT_TRUE(engine) << text(engine);
  const auto game = GameDir::make(env("QUARVEL_TEST_LIBRARY"), game_id);
  auto updated = update(*engine, game, "2.0");
  ASSERT_TRUE(updated) << text(updated);
}

class InterruptionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const auto uid = service.add_user("bob");
    service.add_device(uid, device_key().public_key(), "child");
    v1 = publish(std::string(game_id), "1.0", v1_files());
    v2 = publish(std::string(game_id), "2.0", v2_files());
    auto made = engine_for(service.base_url(), service.publish_key());
    ASSERT_TRUE(made) << text(made);
    engine = *made;
    // The old version, installed once and copied for every run.
    auto installed = update(engine, GameDir::make(folder / "pristine", game_id), "1.0");
    ASSERT_TRUE(installed) << text(installed);
  }

  // Runs the child with a fresh copy of the installed old version; answers its wait status.
  int run_child(std::uint64_t kill_at) {
    std::filesystem::remove_all(folder / "lib");
    std::filesystem::copy(folder / "pristine", folder / "lib",
                          std::filesystem::copy_options::recursive);
    std::vector<std::string> settings = {
        "QUARVEL_TEST_KILL_AT=" + std::to_string(kill_at),
        "QUARVEL_TEST_SERVICE=" + service.base_url(),
        "QUARVEL_TEST_PUBLISH_KEY=" + service.publish_key(),
        "QUARVEL_TEST_LIBRARY=" + (folder / "lib").string(),
    };
    std::vector<char*> envp;
    for (auto& s : settings) envp.push_back(s.data());
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ChildProcess.StagingInterruption";
    char* argv[] = {self.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (folder / "child.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  // The installed version, with every file of its manifest in place and proven.
  std::string installed_whole(const GameDir& game) {
    auto state = game.state();
    EXPECT_TRUE(state && *state) << "no installed state";
    if (!state || !*state) return "";
    auto manifest = (*state)->manifest();
    EXPECT_TRUE(manifest);
    if (!manifest) return "";
    for (const auto& file : manifest->files) {
      const auto path = game.version((*state)->version) / file.path;
      EXPECT_EQ(download::hash_file(path).value_or("unreadable"), file.sha256) << path;
      EXPECT_EQ(mode_of(path), file.exec ? 0755u : 0644u) << path;
    }
    return (*state)->version;
  }

  devservice::publish::Build v1;
  devservice::publish::Build v2;
};

TEST_F(InterruptionTest, AKilledUpdateLeavesAWholeVersionAndResumes) {
  const auto game = GameDir::make(folder / "lib", game_id);
  std::set<std::string> reused;
  for (const auto& file : v2_files()) {
    for (const auto& old : v1_files())
      if (old.content == file.content) reused.insert(proto::hash::sha256_hex(file.content));
  }

  // The number of steps varies a little with the sizes of the pieces the body arrives in,
  // so the child is killed one step later each time until it runs to the end.
  std::uint64_t at = 1;
  for (;; ++at) {
    ASSERT_LT(at, 1000u) << "the update never ran to its end";
    SCOPED_TRACE("killed at step " + std::to_string(at));
    service.clear_requests();
    const int status = run_child(at);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << slurp(folder / "child.log");
    const auto version = installed_whole(game);
    ASSERT_TRUE(version == "1.0" || version == "2.0") << version;
    for (const auto& request : blob_requests()) {
      EXPECT_FALSE(reused.contains(request.path.substr(10))) << "reused content fetched";
    }

    // What the next staging may and may not fetch.
    std::map<std::string, std::uint64_t> part_sizes;
    std::map<std::string, bool> staged;
    const auto staging = game.staging("2.0");
    for (const auto& file : v2_files()) {
      const auto digest = proto::hash::sha256_hex(file.content);
      std::error_code none;
      const auto size =
          std::filesystem::file_size(game.dir / "downloads" / (digest + ".part"), none);
      part_sizes[digest] = none ? 0 : size;
      const bool here = std::filesystem::exists(staging / file.path);
      staged[digest] = staged.contains(digest) ? staged[digest] && here : here;
    }

    service.clear_requests();
    auto resumed = update(engine, game, "2.0");
    ASSERT_TRUE(resumed) << text(resumed);
    EXPECT_EQ(installed_whole(game), "2.0");
    EXPECT_EQ(names_in(game.dir / "versions"), std::vector<std::string>{"2.0"});
    EXPECT_FALSE(std::filesystem::exists(game.staged_file()));
    for (const auto& request : blob_requests()) {
      const auto digest = request.path.substr(10);
      EXPECT_FALSE(reused.contains(digest)) << "reused content fetched";
      EXPECT_FALSE(staged[digest]) << "staged content fetched again: " << digest;
      if (part_sizes[digest] > 0) {
        EXPECT_EQ(request.range, "bytes=" + std::to_string(part_sizes[digest]) + "-") << digest;
      }
    }
  }
  EXPECT_GT(at, 40u);
  EXPECT_EQ(installed_whole(game), "2.0");
}

// One fault at a time through staging with no retries: the error, what stays in the work
// folder, and how the next staging continues.
TEST_F(EngineTest, NetworkFaultsEndInAResumableStagingOrAClearError) {
  const std::vector<File> files = {{"bin/game", "#!/bin/sh\n", true},
                                   {"big.pak", noise(400'000, 9)}};
  publish("arena", "1.0", files);
  const auto big = proto::hash::sha256_hex(files[1].content);
  engine.retry_limit = 0;
  const auto url = devservice::publish::manifest_url("arena", "linux-x86_64", "1.0");
  auto build = engine.fetch_verified("arena", {"1.0", 0, url});
  ASSERT_TRUE(build) << text(build);

  struct Case {
    std::string name;
    std::string partial;  // in the part file before the staging
    Fault fault;
    std::function<bool(const CoreError&)> expected;
    std::uint64_t part_after;           // length of the part file the failure leaves
    std::optional<std::string> resume;  // Range of the next staging's request
  };
  const auto is_offline = [](const CoreError& e) { return e.is<CoreError::Offline>(); };
  const auto is_damaged = [&](const CoreError& e) { return e == CoreError::hash_mismatch(big); };
  const auto status_is = [](std::uint16_t status) {
    return [status](const CoreError& e) {
      return e.get<CoreError::Service>() && e.get<CoreError::Service>()->status == status;
    };
  };
  const std::vector<Case> cases = {
      {"cut", "", Fault::cut(100'000), is_offline, 100'000, "bytes=100000-"},
      {"500", "", Fault::answer(500, "broken"), status_is(500), 0, std::nullopt},
      {"503", "", Fault::answer(503), is_offline, 0, std::nullopt},
      // The part file stays; the next answer ignores its range and starts it over.
      {"404", "partial", Fault::answer(404, "not_found"), status_is(404), 0, "bytes=7-"},
      {"corrupt", "", Fault::corrupt(), is_damaged, 0, std::nullopt},
      {"short", "", Fault::short_body(100), is_damaged, 0, std::nullopt},
  };
  const auto game = GameDir::make(folder / "lib", "arena");
  const auto part = game.dir / "downloads" / (big + ".part");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(game.clear_staging());
    if (!c.partial.empty()) put(part, c.partial);
    service.fault("GET", "/v1/blobs/" + big, 1, c.fault);
    runtime::CancelToken cancel;
    ProgressLog progress;
    auto failed = engine.stage(game, *build, cancel, progress.callback());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(c.expected(failed.error())) << failed.error().text();
    EXPECT_FALSE((*game.staged())->complete);
    std::error_code none;
    const auto left = std::filesystem::file_size(part, none);
    EXPECT_EQ(none ? 0 : left, c.partial.empty() ? c.part_after : c.partial.size());

    service.clear_requests();
    if (!c.partial.empty()) service.fault("GET", "/v1/blobs/" + big, 1, Fault::ignore_range());
    auto staged = engine.stage(game, *build, cancel, progress.callback());
    ASSERT_TRUE(staged) << text(staged);
    EXPECT_EQ(slurp(game.staging("1.0") / "big.pak"), files[1].content);
    // The other content may have been stopped by the failure; only this one is followed.
    auto requests = service.requests("GET", "/v1/blobs/" + big);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, c.resume);
  }
}

}  // namespace
}  // namespace quarvel::core::testing
