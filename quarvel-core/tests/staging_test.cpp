// Engine::fetch_verified and Engine::stage against the stand-in service: the manifest check,
// the staging record, resumption, the disk-space test and the reuse of installed files.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "quarvel/core/library.hpp"
#include "quarvel/core/runtime.hpp"
#include "quarvel/devservice/crypto.hpp"
#include "quarvel/proto/json.hpp"
#include "staging_test_support.hpp"

namespace quarvel::core::testing {
namespace {

using devservice::publish::File;
using proto::manifest::SignedManifest;

// Drives one engine against builds published to the service. The usual path is publish, verified,
// stage, then expect_staged for the files on disk and blob_requests for what was fetched. Each
// test gets its own game folder, token and progress log.
class StagingTest : public EngineTest {
 protected:
  // The parameter `game` hides the member of that name: it is the name asked for, which may differ
  // from the game the build was published for.
  Result<Verified> verify(const devservice::publish::Build& build,
                          const std::string& game = "arena") {
    return engine.fetch_verified(game, {build.version, build.size, build.manifest_url});
  }

  // A failed check is recorded and an empty Verified returned, because ASSERT cannot be used in a
  // function that returns a value.
  Verified verified(const devservice::publish::Build& build) {
    auto checked = verify(build);
    EXPECT_TRUE(checked) << text(checked);
    return checked ? *checked : Verified{};
  }

  Result<void> stage(const Verified& build) {
    return engine.stage(game, build, cancel, progress.callback());
  }

  // Puts a build in place as the installed version, as applying it would.
  void install(const devservice::publish::Build& build, const std::vector<File>& files) {
    for (const auto& file : files) put(game.version(build.version) / file.path, file.content);
    // The state keeps the signed manifest as it was delivered. Staging a later version reads it to
    // learn which contents are already installed.
    auto delivered = proto::json::from_text<SignedManifest>(build.signed_manifest);
    ASSERT_TRUE(delivered);
    // A failing ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(game.save_state({"arena", build.version, *delivered, 1000, 0, {}, {}}));
  }

  // What a finished staging leaves behind: the right contents and modes, a record marked complete,
  // and no downloads folder.
  void expect_staged(const std::string& version, const std::vector<File>& files) {
    for (const auto& file : files) {
      const auto path = game.staging(version) / file.path;
      EXPECT_EQ(slurp(path), file.content) << file.path;
      EXPECT_EQ(mode_of(path), file.exec ? 0755u : 0644u) << file.path;
    }
    auto staged = game.staged();
    ASSERT_TRUE(staged && *staged);
    EXPECT_TRUE((*staged)->complete);
    EXPECT_EQ((*staged)->version, version);
    EXPECT_FALSE(std::filesystem::exists(game.dir / "downloads"));
  }

  // world.pak and copy.pak have the same content, so these four files need only three downloads.
  const std::vector<File> v1 = {{"bin/arena", noise(90'000, 1), true},
                                {"data/world.pak", noise(200'000, 2)},
                                {"data/copy.pak", noise(200'000, 2)},
                                {"readme.txt", "the arena\n"}};
  // Naming the folder does not create it; a test below relies on `lib` not existing until
  // something is staged.
  GameDir game = GameDir::make(folder / "lib", "arena");
  runtime::CancelToken cancel;
  ProgressLog progress;
};

TEST_F(StagingTest, AManifestIsAcceptedOnlyWhenSignedAndForWhatWasAsked) {
  const auto good = publish("arena", "1.0-Beta", v1);
  auto accepted = verify(good);
  ASSERT_TRUE(accepted) << text(accepted);
  EXPECT_EQ(accepted->signed_manifest,
            *proto::json::from_text<SignedManifest>(good.signed_manifest));
  EXPECT_EQ(accepted->manifest.version, "1.0-Beta");
  EXPECT_EQ(accepted->manifest.files.size(), 4u);

  // Gives a signing key other than the one the engine knows.
  devservice::crypto::Seed other_seed{};
  other_seed.fill(7);
  struct Case {
    std::string name;
    std::function<Result<Verified>()> check;
  };
  // The order matters: the last case changes the signing seed of the service, so a build published
  // after it would be refused for its key whatever else it tests.
  const std::vector<Case> cases = {
      {"another game", [&] { return verify(good, "other"); }},
      {"version differs in case",
       [&] {
         // Differs from the manifest's "1.0-Beta" in one letter's case, which is enough to be
         // another version.
         return engine.fetch_verified("arena", {"1.0-beta", good.size, good.manifest_url});
       }},
      {"no keys",
       [&] {
         // Works on a copy, so the fixture's engine keeps its keys for the later cases.
         auto keyless = engine;
         keyless.publish_keys.clear();
         return keyless.fetch_verified("arena", {good.version, good.size, good.manifest_url});
       }},
      {"another platform",
       [&] {
         auto build = service.add_build("arena", "3.0", "windows-x86_64", v1);
         return verify(*build);
       }},
      {"a path leaving the version folder",
       [&] {
         // Properly signed and still refused: a good signature does not excuse a path that leaves
         // the folder.
         return verify(publish("arena", "4.0", {{"../outside", "x", true}}));
       }},
      {"not a manifest",
       [&] {
         service.put_manifest("v1/manifests/broken.json",
                              R"({"manifest":"{}","signature":"x","notes":"","published_at":0})");
         return engine.fetch_verified("arena", {"5.0", 0, "v1/manifests/broken.json"});
       }},
      {"unknown key",
       [&] {
         service.set_publish_seed(other_seed);
         auto build = publish("arena", "2.0", v1);
         return verify(build);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = c.check();
    ASSERT_FALSE(refused);
    const auto* unverified = refused.error().get<CoreError::Unverified>();
    ASSERT_NE(unverified, nullptr) << refused.error().text();
    // The error names the game that was asked for, not the one in the manifest.
    EXPECT_EQ(unverified->game, c.name == "another game" ? "other" : "arena");
  }
  // Likewise the version: the error has "1.0-beta" as requested, though the manifest says
  // "1.0-Beta".
  EXPECT_EQ(engine.fetch_verified("arena", {"1.0-beta", good.size, good.manifest_url}).error(),
            CoreError::unverified("arena", "1.0-beta"));
}

TEST_F(StagingTest, AnUnsignedManifestIsRefusedBeforeItIsRead) {
  const std::string digest(64, 'a');
  std::string files;
  for (int i = 0; i < 100; ++i)
    files += R"({"path":"more/)" + std::to_string(i) + R"(","size":1,"sha256":")" + digest + "\"},";
  std::string deep;
  // Makes a path of 200,000 nested folders, 400,000 characters long, which is costly to take
  // apart.
  for (int i = 0; i < 200'000; ++i) deep += "a/";
  const std::string text =
      R"({"format":1,"game":"arena","version":"1.0","platform":"linux-x86_64",)"
      R"("launch":{"exe":"game"},"files":[)" +
      files + R"({"path":")" + deep + R"(game","size":1,"sha256":")" + digest +
      R"(","exec":true}],"published_at":0})";
  const SignedManifest unsigned_build{text, std::string(86, 'A'), "", 0};
  service.put_manifest("v1/manifests/deep.json", *proto::json::try_compact(unsigned_build));
  const auto start = std::chrono::steady_clock::now();
  auto refused = engine.fetch_verified("arena", {"1.0", 1, "v1/manifests/deep.json"});
  // Stands in for "not read": the signature has to fail before any work is spent on the long path.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::unverified("arena", "1.0"));
}

TEST_F(StagingTest, AMissingManifestIsTheServiceError) {
  auto missing = engine.fetch_verified("arena", {"1.0", 0, "v1/manifests/none.json"});
  ASSERT_FALSE(missing);
  // A missing manifest keeps the service's own error, so callers can tell it from one that failed
  // its check.
  const auto* refused = missing.error().get<CoreError::Service>();
  ASSERT_NE(refused, nullptr) << missing.error().text();
  EXPECT_EQ(refused->status, 404);
}

TEST_F(StagingTest, AnEscapingPathIsRefusedBeforeAnyFileIsWritten) {
  // The first file is harmless; one bad path must refuse the whole build, not just its own entry.
  const auto build = publish("arena", "1.0", {{"ok", "fine", true}, {"../../escaped.txt", "out"}});
  auto checked = verify(build);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is<CoreError::Unverified>());
  // The refusal comes from fetch_verified, before stage could run, so not even the library folder
  // has been made.
  EXPECT_FALSE(std::filesystem::exists(folder / "lib"));
  EXPECT_FALSE(std::filesystem::exists(folder / "escaped.txt"));
  EXPECT_TRUE(blob_requests().empty());
}

TEST_F(StagingTest, AFirstInstallDownloadsEveryContentOnce) {
  auto build = verified(publish("arena", "1.0", v1));
  auto staged = stage(build);
  ASSERT_TRUE(staged) << text(staged);
  expect_staged("1.0", v1);
  // The record holds the signed manifest as delivered, which later decides whether a staging
  // belongs to the same build.
  EXPECT_EQ(*game.staged(), (Staged{"1.0", build.signed_manifest, true}));
  // Contents are fetched by digest, so the two equal files cost one request.
  EXPECT_EQ(blob_requests().size(), 3u);

  // The shared content counts once and the readme has 10 bytes, which makes 290,010 and not
  // 490,010.
  const std::uint64_t total = 90'000 + 200'000 + 10;
  const auto calls = progress.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), Report(0, total));
  EXPECT_EQ(calls.back(), Report(total, total));
}

TEST_F(StagingTest, AStagingOfTheSameBuildThatIsCompleteReturnsAtOnce) {
  auto build = verified(publish("arena", "1.0", v1));
  ASSERT_TRUE(stage(build));
  // An unchanged time shows that the second call did not even rewrite the record.
  const auto written = std::filesystem::last_write_time(game.staged_file());
  // A log of its own, since `progress` already holds the reports of the first staging.
  ProgressLog again;
  service.clear_requests();
  ASSERT_TRUE(engine.stage(game, build, cancel, again.callback()));
  EXPECT_TRUE(again.calls().empty());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(std::filesystem::last_write_time(game.staged_file()), written);
}

TEST_F(StagingTest, OtherReleaseNotesMakeAnotherBuildAndStagingStartsOver) {
  auto first = verified(publish("arena", "1.0", v1, {.notes = "first", .published_at = 50}));
  ASSERT_TRUE(stage(first));
  put(game.dir / "downloads" / "leftover.part", "stale");
  auto second = verified(publish("arena", "1.0", v1, {.notes = "second", .published_at = 50}));
  // The manifests are equal to the byte; only the notes beside them differ. The record is compared
  // as a whole, so this is still another build.
  ASSERT_EQ(second.signed_manifest.manifest, first.signed_manifest.manifest);
  service.clear_requests();
  ASSERT_TRUE(stage(second));
  expect_staged("1.0", v1);
  EXPECT_EQ((*game.staged())->build.notes, "second");
  // All three contents are fetched again although the earlier staging held the same bytes: nothing
  // staged for one build is taken over by another.
  EXPECT_EQ(blob_requests().size(), 3u);
}

TEST_F(StagingTest, StagedFilesWithoutTheirRecordAreNotTrusted) {
  auto first = verified(publish("arena", "1.0", v1));
  ASSERT_TRUE(stage(first));
  // As a clearing that stopped after removing the record leaves it.
  std::filesystem::remove(game.staged_file());
  // The two large changed files keep their sizes, so stale staged files could not be told apart by
  // length. copy.pak stays as it was.
  const std::vector<File> rebuilt = {{"bin/arena", noise(90'000, 11), true},
                                     {"data/world.pak", noise(200'000, 12)},
                                     {"data/copy.pak", v1[2].content},
                                     {"readme.txt", "the arena, rebuilt\n"}};
  const auto published = publish("arena", "1.0", rebuilt);
  auto second = verified(published);
  const auto world = second.manifest.files[1].sha256;
  // A part file is named after the digest of its content and holds the start of the served body,
  // so it stays usable whichever build asks for it.
  put(game.dir / "downloads" / (world + ".part"), body_of(published, world).substr(0, 1000));
  service.clear_requests();

  ASSERT_TRUE(stage(second));
  // Fails if a file of the first staging was kept, since three of the four contents are different
  // now.
  expect_staged("1.0", rebuilt);
  bool resumed = false;
  for (const auto& request : blob_requests())
    resumed = resumed || (request.path == "/v1/blobs/" + world && request.range == "bytes=1000-");
  EXPECT_TRUE(resumed) << "the part file in downloads/ is kept";
}

TEST_F(StagingTest, AnUnfinishedStagingResumesWithWhatIsThere) {
  const auto published = publish("arena", "1.0", v1);
  auto build = verified(published);
  // As an interrupted staging leaves it: one file staged, one content partly fetched.
  ASSERT_TRUE(game.save_staged({"1.0", build.signed_manifest, false}));
  put(game.staging("1.0") / "readme.txt", "the arena\n");
  const auto world = build.manifest.files[1].sha256;
  put(game.dir / "downloads" / (world + ".part"), body_of(published, world).substr(0, 1000));
  // A staged file is taken as it is: it was checked when it was put there.
  put(game.staging("1.0") / "bin/arena", "kept as it is");

  ASSERT_TRUE(stage(build));
  auto requests = blob_requests();
  // The readme and the binary are already staged, and the two remaining files share one content,
  // hence a single request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/blobs/" + world);
  EXPECT_EQ(requests[0].range, "bytes=1000-");
  EXPECT_EQ(slurp(game.staging("1.0") / "bin/arena"), "kept as it is");
  EXPECT_EQ(slurp(game.staging("1.0") / "data/copy.pak"), v1[2].content);
  // The total covers the whole content, 200,000 bytes, and the first report is 0 even though 1,000
  // bytes are already on disk.
  EXPECT_EQ(progress.calls().front(), Report(0, 200'000));
}

TEST_F(StagingTest, WithEveryFileStagedNoSpaceIsNeeded) {
  auto build = verified(publish("arena", "1.0", v1));
  // Marked incomplete, so that stage has to look at the files and cannot return at once.
  ASSERT_TRUE(game.save_staged({"1.0", build.signed_manifest, false}));
  for (const auto& file : v1) put(game.staging("1.0") / file.path, file.content);
  // With nothing left to fetch the need is 0 bytes, and 0 free is enough for that.
  engine.free_space = [](const std::filesystem::path&) { return std::uint64_t{0}; };
  ASSERT_TRUE(stage(build));
  EXPECT_EQ(progress.calls(), std::vector<Report>{Report(0, 0)});
  EXPECT_TRUE((*game.staged())->complete);
  EXPECT_TRUE(blob_requests().empty());
}

// For 1,000 bytes the need is 1,000 plus a tenth, 1,100. Having exactly that much free passes and
// one byte less does not.
TEST_F(StagingTest, TheSpaceTestAddsATenthOnTheGameFolderFileSystem) {
  auto build = verified(publish("arena", "1.0", {{"data.bin", noise(1000, 3), true}}));
  struct Case {
    std::uint64_t free;
    bool passes;
  };
  // The refused case has to come first: once a staging is complete, the next call returns at once
  // and would never ask for the free space.
  for (const auto& c : {Case{1099, false}, Case{1100, true}}) {
    SCOPED_TRACE(c.free);
    std::filesystem::path asked;
    engine.free_space = [&](const std::filesystem::path& path) {
      asked = path;
      return c.free;
    };
    auto staged = stage(build);
    EXPECT_EQ(asked, game.dir);
    if (c.passes) {
      EXPECT_TRUE(staged) << text(staged);
    } else {
      EXPECT_EQ(staged.error(), CoreError::disk_full(1100, 1099));
      EXPECT_EQ(staged.error().text(), "not enough disk space: 1100 bytes needed, 1099 free");
      // The record is written before the space test, so it exists after a refusal but is not
      // complete.
      EXPECT_FALSE((*game.staged())->complete);
      EXPECT_TRUE(blob_requests().empty());
    }
  }
}

// An error from the probe is passed on as it is, not taken for a full disk.
TEST_F(StagingTest, AFailingSpaceProbeIsAnIoError) {
  auto build = verified(publish("arena", "1.0", v1));
  engine.free_space = [](const std::filesystem::path&) -> std::expected<std::uint64_t, IoError> {
    return std::unexpected(IoError::from_errno(EIO));
  };
  auto staged = stage(build);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), CoreError::io(IoError::from_errno(EIO)));
}

TEST(DefaultSpaceProbe, AsksTheStorageFileSystem) {
  TempFolder tmp;
  // Asks the real file system first; the faulty one takes over only further down.
  EXPECT_TRUE(engine::statfs_free_space(tmp.path()));
  FaultySystem fs;
  fs.fail = Call::FreeSpace;
  std::filesystem::path asked;
  fs.before = [&](Call, const std::filesystem::path& path) { asked = path; };
  files::UseSystem use(fs);
  EXPECT_EQ(engine::statfs_free_space(tmp.path()), std::unexpected(IoError::from_errno(EIO)));
  EXPECT_EQ(asked, tmp.path());
}

TEST_F(StagingTest, AnUpdateReusesUnchangedFilesAndFetchesTheRest) {
  const auto old = publish("arena", "1.0", v1);
  install(old, v1);
  // The world moved, the readme changed, and a new file shares the binary's content.
  const std::vector<File> v2 = {{"bin/arena", v1[0].content, true},
                                {"data/moved/world.pak", v1[1].content},
                                {"readme.txt", "the arena, again\n"},
                                {"bin/arena-copy", v1[0].content}};
  auto build = verified(publish("arena", "2.0", v2));
  ASSERT_TRUE(stage(build));
  // The mode comes from the new manifest and not from the file copied: bin/arena-copy must be 0644
  // although its source is executable.
  expect_staged("2.0", v2);
  auto requests = blob_requests();
  ASSERT_EQ(requests.size(), 1u);
  // Only the readme, third in the manifest, has a content that 1.0 did not install.
  EXPECT_EQ(requests[0].path, "/v1/blobs/" + build.manifest.files[2].sha256);
  // Only the fetched content counts in the progress.
  EXPECT_EQ(progress.calls().back(), Report(v2[2].content.size(), v2[2].content.size()));
  // The installed version is left as it was.
  EXPECT_EQ(slurp(game.version("1.0") / "data/world.pak"), v1[1].content);
}

TEST_F(StagingTest, AnAlteredInstalledFileIsDownloadedInstead) {
  const auto old = publish("arena", "1.0", v1);
  install(old, v1);
  // The installed manifest still lists the old digest for this file, so reuse has to check the
  // bytes on disk and not the record.
  put(game.version("1.0") / "bin/arena", "tampered");
  const std::vector<File> v2 = {{"bin/arena", v1[0].content, true}, {"readme.txt", "new\n"}};
  auto build = verified(publish("arena", "2.0", v2));
  ASSERT_TRUE(stage(build));
  expect_staged("2.0", v2);
  EXPECT_EQ(blob_requests().size(), 2u);
}

// Logs the files created, the syncs and the renames with the paths they act on, and fails
// one kind of call on one file name.
class TracingSystem : public FaultySystem {
 public:
  struct Fault {
    Call call;
    std::string name;  // file name of the path the call acts on
  };
  // When empty, calls are only logged and passed on.
  std::optional<Fault> fault;

  files::IoResult<int> open(const std::filesystem::path& p, int flags, mode_t mode) override {
    auto fd = FaultySystem::open(p, flags, mode);
    std::lock_guard lock(mutex_);
    // A sync gets just the descriptor, so the path is remembered here to name it in the log.
    if (fd) paths_[*fd] = p;
    // Only opens that may create a file are logged; opens for reading or for syncing a folder
    // would blur the groups.
    if (fd && (flags & O_CREAT) != 0) log_.emplace_back(Call::Open, p);
    return fd;
  }
  files::IoResult<void> sync(int fd) override {
    // Logged before the call is made, so a sync that is made to fail appears in the log as well.
    if (auto refused = trace(Call::Sync, path_of(fd))) return *refused;
    return FaultySystem::sync(fd);
  }
  void close(int fd) override {
    {
      // Forgotten before the number is free for another open.
      std::lock_guard lock(mutex_);
      paths_.erase(fd);
    }
    FaultySystem::close(fd);
  }
  files::IoResult<void> rename(const std::filesystem::path& a,
                               const std::filesystem::path& b) override {
    // Named by its source, so a rename is matched by the temporary name and not by the final one.
    if (auto refused = trace(Call::Rename, a)) return *refused;
    return FaultySystem::rename(a, b);
  }

  CallLog log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  // Gives an empty path for an unknown descriptor, and a copy otherwise, since another thread may
  // erase the entry once the lock is gone.
  std::filesystem::path path_of(int fd) const {
    std::lock_guard lock(mutex_);
    auto at = paths_.find(fd);
    return at == paths_.end() ? std::filesystem::path() : at->second;
  }
  // Adds the call to the log, then gives an I/O error if the fault matches both the call and the
  // file name, or nothing to let the call go ahead.
  std::optional<files::IoResult<void>> trace(Call call, const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    log_.emplace_back(call, path);
    if (fault && fault->call == call && path.filename() == fault->name)
      return std::unexpected(IoError::from_errno(EIO));
    return std::nullopt;
  }

  // Guards `paths_` and `log_`; mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::map<int, std::filesystem::path> paths_;
  CallLog log_;
};

// Reused copies are made, synced and renamed in groups.
class ReuseTest : public StagingTest {
 protected:
  // Leaves 1.0 installed and 2.0 verified but not staged, so each test picks the file system its
  // staging runs on. The lists v1 and v2 are this class's own; v1 hides the one of StagingTest.
  void SetUp() override {
    StagingTest::SetUp();
    installed = publish("arena", "1.0", v1);
    install(installed, v1);
    next = verified(publish("arena", "2.0", v2));
  }

  // Stages 2.0 with `fs` in place of the file system.
  Result<void> stage_with(files::System& fs) {
    // Drops the requests made while setting up, so that blob_requests shows this staging alone.
    service.clear_requests();
    files::UseSystem use(fs);
    return stage(next);
  }

  // The name of the temporary copy of the file at this position of v2.
  std::string copy_of(std::size_t file) const { return sha(v2[file].content) + ".copy"; }

  // The reused copies group by group, by name: a group is the copies created before the syncs
  // that follow them.
  static std::vector<std::vector<std::string>> groups(const CallLog& log) {
    std::vector<std::vector<std::string>> out;
    // Starts true so that the first copy opens a group. Creating A and B, syncing both, then
    // creating C gives the groups A, B and C alone.
    bool synced = true;
    for (const auto& [call, path] : log) {
      // Skips part files, folders and the record, which are synced as well.
      if (path.extension() != ".copy") continue;
      if (call == Call::Open) {
        if (synced) out.emplace_back();
        out.back().push_back(path.filename());
        synced = false;
      } else if (call == Call::Sync) {
        synced = true;
      }
    }
    return out;
  }

  // The copies renamed into place, in order; each must have been synced since it was made.
  static std::vector<std::string> renames(const CallLog& log) {
    std::vector<std::string> out;
    std::set<std::string> synced;
    for (const auto& [call, path] : log) {
      if (path.extension() != ".copy") continue;
      const std::string name = path.filename();
      // Two files with one content use the same copy name in turn. Forgetting the earlier sync
      // makes the second copy need its own.
      if (call == Call::Open) synced.erase(name);
      if (call == Call::Sync) synced.insert(name);
      if (call == Call::Rename) {
        EXPECT_TRUE(synced.contains(name)) << name << " renamed before its sync";
        out.push_back(name);
      }
    }
    return out;
  }

  // The installed files a, b, c, d (1,000 to 4,000 bytes); 2.0 keeps them in this order
  // with a second copy of a after b, and changes the readme.
  const std::vector<File> v1 = {{"bin/a", noise(1000, 1), true},
                                {"data/b", noise(2000, 2)},
                                {"data/deep/c", noise(3000, 3)},
                                {"d", noise(4000, 4)},
                                {"readme.txt", "one\n"}};
  // Positions 0 and 2 have the same content and so the same copy name, which is what ends the
  // first group.
  const std::vector<File> v2 = {v1[0], v1[1], {"data/a-again", v1[0].content},
                                v1[2], v1[3], {"readme.txt", "two\n"}};
  devservice::publish::Build installed;
  Verified next;
  TracingSystem trace;
};

TEST_F(ReuseTest, CopiesAreSyncedInBoundedGroupsAndRenamedInOrder) {
  struct Case {
    const char* name;
    Engine::ReuseGroup bounds;
    std::vector<std::vector<std::size_t>> groups;  // positions in v2
  };
  // Positions 0 to 4 have 1,000, 2,000, 1,000, 3,000 and 4,000 bytes. With 3,000 at most, 0 and 1
  // just fit together, 2 and 3 would make 4,000 and are split, and 4 is over the bound by itself.
  const std::vector<Case> cases = {
      // The second copy of a would take the name of the first.
      {"a repeated digest ends a group", {}, {{0, 1}, {2, 3, 4}}},
      {"two files at most", {.files = 2}, {{0, 1}, {2, 3}, {4}}},
      {"3,000 bytes at most", {.bytes = 3000}, {{0, 1}, {2}, {3}, {4}}},
      {"a file over the bound is a group of its own", {.bytes = 1}, {{0}, {1}, {2}, {3}, {4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would find a complete staging and copy nothing.
    ASSERT_TRUE(game.clear_staging());
    engine.reuse_group = c.bounds;
    // A new one for each case, so the log holds only this case's calls.
    TracingSystem fs;
    auto staged = stage_with(fs);
    ASSERT_TRUE(staged) << text(staged);
    expect_staged("2.0", v2);
    std::vector<std::vector<std::string>> expected;
    for (const auto& group : c.groups) {
      expected.emplace_back();
      for (std::size_t file : group) expected.back().push_back(copy_of(file));
    }
    const auto log = fs.log();
    EXPECT_EQ(groups(log), expected);
    // However the syncs are grouped, the renames keep the order of the manifest.
    EXPECT_EQ(renames(log), (std::vector<std::string>{copy_of(0), copy_of(1), copy_of(2),
                                                      copy_of(3), copy_of(4)}));
    ASSERT_EQ(blob_requests().size(), 1u);
    EXPECT_EQ(blob_requests()[0].path, "/v1/blobs/" + sha(v2[5].content));
  }
}

TEST_F(ReuseTest, EachCopyInAGroupKeepsItsOwnOutcome) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::size_t> fetched;  // positions in v2 of the reused files downloaded
  };
  const std::vector<Case> cases = {
      {"an installed file altered on disk",
       [&] { put(game.version("1.0") / "data/b", "b!"); },
       {1}},
      {"an installed file missing",
       [&] { std::filesystem::remove(game.version("1.0") / "d"); },
       {4}},
      {"a copy whose sync fails",
       [&] {
         trace.fault = {{Call::Sync, copy_of(3)}};
       },
       {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(game.clear_staging());
    // Puts back the files that the case before altered or removed.
    install(installed, v1);
    // Cleared before arrange, which may set a new fault; the other way round would wipe it.
    trace.fault.reset();
    c.arrange();
    auto staged = stage_with(trace);
    ASSERT_TRUE(staged) << text(staged);
    expect_staged("2.0", v2);
    // The changed readme is fetched in each case. Sets are compared because the order of the
    // downloads is not what is tested, while a needless download still fails.
    std::set<std::string> expected = {"/v1/blobs/" + sha(v2[5].content)};
    for (std::size_t file : c.fetched) expected.insert("/v1/blobs/" + sha(v2[file].content));
    std::set<std::string> requested;
    for (const auto& request : blob_requests()) requested.insert(request.path);
    EXPECT_EQ(requested, expected);
  }
}

TEST_F(ReuseTest, AFailedRenameStopsTheStaging) {
  // In the group of a-again, c and d.
  trace.fault = {{Call::Rename, copy_of(3)}};
  auto staged = stage_with(trace);
  ASSERT_FALSE(staged);
  // A rename that fails ends the staging, unlike a failed sync, which only sends that one file to
  // be downloaded.
  EXPECT_EQ(staged.error(), CoreError::io(IoError::from_errno(EIO)));
  // The first group, a and b, was finished, and a-again was renamed before c in the second.
  for (std::size_t file : {0, 1, 2}) {
    EXPECT_EQ(slurp(game.staging("2.0") / v2[file].path), v2[file].content) << v2[file].path;
  }
  // The rename of c failed and d was never tried, so both copies still lie in downloads.
  for (std::size_t file : {3, 4}) {
    EXPECT_FALSE(std::filesystem::exists(game.staging("2.0") / v2[file].path)) << v2[file].path;
    EXPECT_TRUE(std::filesystem::exists(game.dir / "downloads" / copy_of(file))) << v2[file].path;
  }
  EXPECT_FALSE((*game.staged())->complete);
  EXPECT_TRUE(blob_requests().empty());
}

TEST_F(ReuseTest, TheStagingFoldersAreSyncedBeforeTheRecordSaysComplete) {
  ASSERT_TRUE(stage_with(trace));
  const auto log = trace.log();
  // The last rename is the one that writes the complete record.
  std::size_t record = log.size();
  while (record > 0 && log[record - 1].first != Call::Rename) --record;
  // `record` is one past the index of that rename, so 0 would mean that there was none.
  ASSERT_GT(record, 0u);
  EXPECT_TRUE(log[record - 1].second.filename().native().starts_with(".staging.json."));
  std::set<std::filesystem::path> synced;
  // Stops short of the rename: with the rename at index 9, `record` is 10 and i runs from 0 to 8.
  // A folder synced only afterwards does not count.
  for (std::size_t i = 0; i + 1 < record; ++i)
    if (log[i].first == Call::Sync) synced.insert(log[i].second);
  const auto staging = game.staging("2.0");
  // The parent is included because it holds the entry of the staging folder itself. Unsynced, a
  // power cut could leave a complete record with files missing.
  for (const auto& folder :
       {staging.parent_path(), staging, staging / "bin", staging / "data", staging / "data/deep"}) {
    EXPECT_TRUE(synced.contains(folder)) << folder;
  }
}

TEST_F(StagingTest, LinksAtWorkFilesAreReplacedNeverFollowed) {
  // The library is reached through a link, as when the user moved it to another disk.
  std::filesystem::create_directories(folder / "disk");
  std::filesystem::create_directory_symlink(folder / "disk", folder / "moved");
  // Links on the way to the library are followed; only those at the work files inside are not.
  game = GameDir::make(folder / "moved", "arena");
  const auto old = publish("arena", "1.0", v1);
  install(old, v1);
  const std::vector<File> v2 = {{"bin/arena", v1[0].content, true},
                                {"readme.txt", "new readme\n"},
                                {"data/new.pak", noise(50'000, 9)}};
  auto build = verified(publish("arena", "2.0", v2));
  const auto& files = build.manifest.files;

  // Every kind of work file planted as a link to a file of the user's.
  const auto work = game.dir / "downloads";
  std::filesystem::create_directories(work);
  // The binary is reused from 1.0 and so meets the .copy link, while the other two contents are
  // fetched and meet the .part and .tmp links.
  const std::vector<std::pair<std::string, std::filesystem::path>> planted = {
      {files[0].sha256 + ".copy", folder / "precious-copy"},
      {files[1].sha256 + ".part", folder / "precious-part"},
      {files[2].sha256 + ".tmp", folder / "precious-tmp"}};
  for (const auto& [name, target] : planted) {
    put(target, "precious");
    // Mode 0600 is neither of the modes a staged file gets, so a mode change made through the link
    // would show.
    std::filesystem::permissions(
        target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_symlink(target, work / name);
  }

  auto staged = stage(build);
  ASSERT_TRUE(staged) << text(staged);
  expect_staged("2.0", v2);
  for (const auto& file : v2) {
    // symlink_status looks at the entry itself, so a link moved into the staging folder does not
    // pass for a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(game.staging("2.0") / file.path)))
        << file.path;
  }
  for (const auto& [name, target] : planted) {
    EXPECT_EQ(slurp(target), "precious") << name;
    EXPECT_EQ(mode_of(target), 0600u) << name;
  }
}

TEST_F(StagingTest, ABrokenInstalledManifestStopsTheStaging) {
  const auto old = publish("arena", "1.0", v1);
  install(old, v1);
  auto state = **game.state();
  // Valid JSON but no manifest, so staging stops with an error about the state file and does not
  // carry on as if nothing were installed.
  state.build.manifest = "{}";
  ASSERT_TRUE(game.save_state(state));
  auto staged = stage(verified(publish("arena", "2.0", v1)));
  ASSERT_FALSE(staged);
  const auto* bad = staged.error().get<CoreError::BadFile>();
  ASSERT_NE(bad, nullptr) << staged.error().text();
  EXPECT_EQ(bad->path, "state.json");
}

TEST_F(StagingTest, AnInstalledVersionOtherThanItsManifestsStopsTheStaging) {
  const auto old = publish("arena", "1.0", v1);
  install(old, v1);
  // The altered version leads to this folder, and the binary there has the right content. The
  // refusal must therefore come from comparing versions, not from a missing file.
  put(folder / "lib/elsewhere/bin/arena", v1[0].content);
  auto state = **game.state();
  state.version = "../../elsewhere";
  ASSERT_TRUE(game.save_state(state));
  auto staged = stage(verified(publish("arena", "2.0", v1)));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(),
            CoreError::bad_file("state.json",
                                "the version \"../../elsewhere\" is not the version of its "
                                "manifest, \"1.0\""));
}

TEST_F(StagingTest, APathTooLongChangesNothing) {
  auto earlier = verified(publish("arena", "1.0", v1));
  ASSERT_TRUE(stage(earlier));
  const auto long_name = std::string(200, 'x');
  auto build = verified(publish("arena", "2.0", {{long_name, "long", true}}));
  // One less than the length of the final path, so the path is too long by a single character. It
  // is measured in the version folder, where the file ends up, not in staging.
  engine.max_path = (game.version("2.0") / long_name).native().size() - 1;
  service.clear_requests();
  const auto reports = progress.calls().size();
  auto staged = stage(build);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(),
            CoreError::path_too_long(game.version("2.0") / long_name, engine.max_path));
  // The length is checked before the earlier staging is cleared, so that one stays complete and
  // usable.
  EXPECT_EQ((*game.staged())->version, "1.0");
  expect_staged("1.0", v1);
  EXPECT_FALSE(std::filesystem::exists(game.staging("2.0")));
  EXPECT_EQ(progress.calls().size(), reports);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(StagingTest, ACancelledStagingResumesWithoutFetchingFinishedContentsAgain) {
  const std::vector<File> files = {{"a", noise(20'000, 4), true}, {"b", noise(600'000, 5)}};
  auto build = verified(publish("arena", "1.0", files));
  const auto& small = build.manifest.files[0].sha256;
  const auto& large = build.manifest.files[1].sha256;
  // In pieces of 4 KiB, 10 ms apart, 600,000 bytes take about 1.5 seconds, so the cancel at 300 ms
  // falls in the middle of this content.
  service.fault("GET", "/v1/blobs/" + large, 1, devservice::Fault::trickle(4 * 1024, 10ms));
  std::jthread canceller([this] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  EXPECT_EQ(stage(build).error(), CoreError::cancelled());
  // Joined here because the token that this thread uses is replaced below.
  canceller.join();
  EXPECT_FALSE((*game.staged())->complete);
  const auto kept = std::filesystem::file_size(game.dir / "downloads" / (large + ".part"));
  EXPECT_GT(kept, 0u);

  // A cancelled token stays cancelled, so the second run needs a new one.
  cancel = runtime::CancelToken();
  service.clear_requests();
  ASSERT_TRUE(stage(build));
  expect_staged("1.0", files);
  auto requests = blob_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/blobs/" + large);
  // Resumes right after the bytes that were kept, and the small content is not asked for again.
  EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_NE(requests[0].path, "/v1/blobs/" + small);
}

TEST_F(StagingTest, VerifyRepairsDamagedFilesFromTheService) {
  const auto old = publish("arena", "1.0", v1);
  install(old, v1);
  // The damaged file and the removed one share a content, so two files are repaired with one
  // download, and the progress total is 200,000 and not 400,000.
  put(game.version("1.0") / "data/world.pak", "damaged");
  std::filesystem::remove(game.version("1.0") / "data/copy.pak");
  auto damaged = engine.verify(game, cancel, progress.callback());
  ASSERT_TRUE(damaged) << text(damaged);
  EXPECT_EQ(*damaged, 2u);
  EXPECT_EQ(slurp(game.version("1.0") / "data/world.pak"), v1[1].content);
  EXPECT_EQ(slurp(game.version("1.0") / "data/copy.pak"), v1[2].content);
  EXPECT_EQ(blob_requests().size(), 1u);
  // The folder used for the repair is removed once the files are back in place.
  EXPECT_FALSE(std::filesystem::exists(game.dir / "repair"));
  EXPECT_EQ(progress.calls().back(), Report(200'000, 200'000));
}

}  // namespace
}  // namespace quarvel::core::testing
