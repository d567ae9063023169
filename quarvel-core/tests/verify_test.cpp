#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.hpp"
#include "quarvel/core/download.hpp"
#include "quarvel/core/engine.hpp"
#include "quarvel/core/paths.hpp"
#include "quarvel/proto/panic.hpp"

namespace quarvel::core::testing {
namespace {

namespace fs = std::filesystem;
using engine::uninstall;
using engine::verify;

// Stands in for the service side of a download: each distinct content arrives as a compressed
// part file in the work folder and is unpacked by the real decoder.
struct FakeDownload {
  std::map<std::string, std::string> contents;  // by digest
  std::optional<CoreError> failure;             // returned after the part files were written
  std::vector<std::vector<std::string>> calls;  // the paths asked for, per call
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::size_t transfers = 0;

  engine::DownloadFiles function() {
    return [this](std::span<const FileEntry* const> files, const fs::path& destination,
                  const fs::path& work_dir, const runtime::CancelToken&,
                  const engine::Progress& on_progress) -> Result<void> {
      std::map<std::string, download::Job> jobs;
      std::uint64_t total = 0;
      auto& paths = calls.emplace_back();
      for (const FileEntry* file : files) {
        paths.push_back(file->path);
        auto [job, fresh] =
            jobs.try_emplace(file->sha256, download::Job{file->sha256, {}, file->size});
        if (fresh) total += file->size;
        job->second.targets.push_back({destination / file->path, file->exec});
      }
      on_progress(0, total);
      progress.emplace_back(0, total);
      download::Downloader downloader{.work_dir = work_dir};
      std::uint64_t done = 0;
      for (const auto& [digest, job] : jobs) {
        put(downloader.part(digest), zstd_frame(contents.at(digest)));
        ++transfers;
        if (failure) return std::unexpected(*failure);
        if (auto unpacked = downloader.unpack(job); !unpacked) return unpacked;
        done += job.size;
        on_progress(done, total);
      }
      return {};
    };
  }
};

class Verify : public ::testing::Test {
 protected:
  // Installs version 1.0 with these files and contents.
  void install(const std::vector<std::pair<FileEntry, std::string>>& files) {
    std::vector<FileEntry> entries;
    for (const auto& [file, content] : files) {
      entries.push_back(file);
      fake.contents[file.sha256] = content;
    }
    write_files(game.version("1.0"), files);
    for (const auto& [file, content] : files)
      ::chmod((game.version("1.0") / file.path).c_str(), file.exec ? 0755 : 0644);
    ASSERT_TRUE(game.save_state(installed_state("arena", "1.0", entries)));
  }

  Result<std::size_t> run() {
    return verify(
        game, fake.function(), runtime::CancelToken(),
        [this](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); });
  }

  fs::path file(const std::string& path) const { return game.version("1.0") / path; }

  TempFolder tmp;
  GameDir game{tmp / "arena"};
  FakeDownload fake;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
};

TEST_F(Verify, IntactFilesStillRunTheRepairStep) {
  install({{entry("bin/game", "program", true), "program"}, {entry("data.pak", "data"), "data"}});
  put(game.dir / "repair/old.part", "left by an earlier repair");

  auto damaged = run();
  ASSERT_TRUE(damaged) << damaged.error().text();
  EXPECT_EQ(*damaged, 0u);
  EXPECT_EQ(fake.calls, std::vector<std::vector<std::string>>{{}});
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  EXPECT_FALSE(fs::exists(game.dir / "repair"));
}

TEST_F(Verify, FindsDamagedAndMissingFilesAndReplacesThem) {
  const std::string program = noise(300 * 1024);
  install({{entry("bin/game", program, true), program},
           {entry("data/a.pak", "aaaa"), "aaaa"},
           {entry("data/b.pak", "bbbb"), "bbbb"},
           {entry("tools/run", "run", true), "run"}});
  put(file("data/a.pak"), "aaaX");
  fs::remove(file("bin/game"));
  // Right content without its executable bit: not damaged, left as it is.
  ::chmod(file("tools/run").c_str(), 0644);
  put(file("notes.txt"), "not in the manifest");

  auto damaged = run();
  ASSERT_TRUE(damaged) << damaged.error().text();
  EXPECT_EQ(*damaged, 2u);
  EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"bin/game", "data/a.pak"}}));
  EXPECT_EQ(slurp(file("bin/game")), program);
  EXPECT_EQ(mode_of(file("bin/game")), 0755u);
  EXPECT_EQ(slurp(file("data/a.pak")), "aaaa");
  EXPECT_EQ(mode_of(file("tools/run")), 0644u);
  EXPECT_EQ(slurp(file("notes.txt")), "not in the manifest");
  EXPECT_EQ(seen.front(), (std::pair<std::uint64_t, std::uint64_t>{0, program.size() + 4}));
  EXPECT_FALSE(fs::exists(game.dir / "repair"));
}

TEST_F(Verify, APipeOrADeviceInPlaceOfAFileIsDamagedAndReplaced) {
  install({{entry("bin/game", "program", true), "program"},
           {entry("data/a.pak", "aaaa"), "aaaa"},
           {entry("data/b.pak", "bbbb"), "bbbb"}});
  fs::remove(file("data/a.pak"));
  Fifo pipe(file("data/a.pak"));
  fs::remove(file("data/b.pak"));
  fs::create_symlink("/dev/null", file("data/b.pak"));

  const auto start = std::chrono::steady_clock::now();
  auto damaged = run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(damaged) << damaged.error().text();
  EXPECT_EQ(*damaged, 2u);
  for (const char* path : {"data/a.pak", "data/b.pak"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file(path)))) << path;
  }
  EXPECT_EQ(slurp(file("data/a.pak")), "aaaa");
  EXPECT_EQ(slurp(file("data/b.pak")), "bbbb");
}

TEST_F(Verify, TwoDamagedFilesWithOneContentCountTwice) {
  install({{entry("bin/game", "program", true), "program"},
           {entry("a", "same"), "same"},
           {entry("b", "same"), "same"}});
  fs::remove(file("a"));
  put(file("b"), "other");

  auto damaged = run();
  ASSERT_TRUE(damaged) << damaged.error().text();
  EXPECT_EQ(*damaged, 2u);
  EXPECT_EQ(fake.transfers, 1u);
  EXPECT_EQ(slurp(file("a")), "same");
  EXPECT_EQ(slurp(file("b")), "same");
}

TEST_F(Verify, FailedRepairKeepsItsWorkFolder) {
  install({{entry("bin/game", "program", true), "program"}, {entry("data.pak", "data"), "data"}});
  fs::remove(file("data.pak"));
  fake.failure = CoreError::offline("the service answered HTTP 503 Service Unavailable");

  auto damaged = run();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), *fake.failure);
  EXPECT_EQ(names_in(game.dir / "repair"), std::vector<std::string>{sha("data") + ".part"});
}

TEST_F(Verify, AnInstalledVersionOtherThanItsManifestsIsABadFile) {
  install({{entry("bin/game", "program", true), "program"}});
  auto state = **game.state();
  state.version = "../../elsewhere";
  ASSERT_TRUE(game.save_state(state));
  fs::create_directories(tmp / "elsewhere");

  auto damaged = run();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(),
            CoreError::bad_file("state.json",
                                "the version \"../../elsewhere\" is not the version of its "
                                "manifest, \"1.0\""));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(names_in(tmp / "elsewhere").empty());
}

TEST_F(Verify, ScanThatDoesNotRunToItsEndIsAnIoError) {
  install({{entry("bin/game", "program", true), "program"}});
  FaultySystem faulty;
  faulty.before = [](Call call, const fs::path&) {
    if (call == Call::Open) proto::panic("broken on purpose");
  };
  Result<std::size_t> damaged;
  {
    files::UseSystem use(faulty);
    damaged = run();
  }
  EXPECT_EQ(
      damaged,
      std::unexpected(CoreError::io(IoError::custom(IoError::Kind::Other, "broken on purpose"))));
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Verify, GameFolderWithoutStateIsNotInstalled) {
  fs::create_directories(game.dir);
  auto damaged = run();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), CoreError::not_installed(paths::to_text(game.dir)));
  EXPECT_TRUE(fake.calls.empty());
}

TEST(Uninstall, RemovesTheGameFolderAndAcceptsOneThatIsGone) {
  TempFolder tmp;
  GameDir game{tmp / "arena"};
  put(game.dir / "versions/1.0/bin/game", "program");
  put(game.state_file(), "{}");
  ASSERT_TRUE(uninstall(game));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_TRUE(uninstall(game));
}

// The folder leaves its place in one rename: a failed rename changes nothing, a failed removal
// leaves only a leftover, which remove_leftovers clears without touching anything else.
TEST(Uninstall, TheGameLeavesItsPlaceAtOnceOrNotAtAll) {
  TempFolder tmp;
  GameDir game{tmp / "arena"};
  put(game.dir / "versions/1.0/bin/game", "program");
  put(tmp / "other/state.json", "{}");
  put(tmp / ".hidden", "the user's");
  FaultySystem faulty;
  faulty.fail = Call::Rename;
  {
    files::UseSystem use(faulty);
    auto failed = uninstall(game);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CoreError::io(IoError::from_errno(EIO)));
  }
  EXPECT_EQ(slurp(game.dir / "versions/1.0/bin/game"), "program");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".hidden", "arena", "other"}));

  faulty.fail = Call::RemoveFolder;
  {
    files::UseSystem use(faulty);
    EXPECT_FALSE(uninstall(game));
  }
  EXPECT_FALSE(fs::exists(game.dir));
  EXPECT_EQ(names_in(tmp.path()).size(), 3u);
  engine::remove_leftovers(tmp.path());
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".hidden", "other"}));
}

}  // namespace
}  // namespace quarvel::core::testing
