/*
 * Runs `apply` against a real temporary game folder and checks what it leaves on disk. The fixture
 * writes a staged version (files plus record) and, where needed, an installed one; a case then
 * calls `apply` at a fixed time and reads the state, the folders and the record back. Success
 * carries the applied version, or nothing when there was nothing to apply. The last cases cover
 * interruption, by killing a forked child at successive file-system steps and by checking the
 * logged order of those steps, and staged records that must be refused.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.hpp"
#include "quarvel/core/engine.hpp"

namespace quarvel::core::testing {
namespace {

namespace fs = std::filesystem;
using engine::apply;

constexpr std::int64_t now = 1800000000;

// The state an apply at `now` writes.
GameState state_after(std::string version, proto::manifest::SignedManifest build,
                      std::int64_t playtime, std::optional<std::int64_t> last_played) {
  // An applied state is expected to have no `running`, even when the state it replaces had one.
  return {.game = "arena",
          .version = std::move(version),
          .build = std::move(build),
          .installed_at = now,
          .playtime = playtime,
          .last_played = last_played,
          .running = std::nullopt};
}

class Apply : public ::testing::Test {
 protected:
  // A complete (or not) staging of `version` with one program, its files on disk.
  proto::manifest::SignedManifest stage(const std::string& version, bool complete = true) {
    // The program's text names its version, so a test can tell from the file alone which version's
    // bytes ended up installed.
    const auto program = entry("bin/game", "program " + version, true);
    auto signed_build = build("arena", version, {program});
    put(game.staging(version) / program.path, "program " + version);
    EXPECT_TRUE(game.save_staged({version, signed_build, complete}));
    return signed_build;
  }

  // Writes an installed version whose fields all differ from what `apply` sets: `installed_at` is
  // 1000 rather than `now`, and the program reads "old". A field carried over or replaced wrongly
  // therefore shows up.
  GameState install(const std::string& version) {
    GameState state{.game = "arena",
                    .version = version,
                    .build = build("arena", version, {entry("bin/game", "old", true)}),
                    .installed_at = 1000,
                    .playtime = 5400,
                    .last_played = 1500,
                    .running = Running{42, 1400, 1400, 1450}};
    put(game.version(version) / "bin/game", "old");
    EXPECT_TRUE(game.save_state(state));
    return state;
  }

  // Must stay above `game`, whose initialiser uses this path; members are initialised in the order
  // they are declared.
  TempFolder tmp;
  GameDir game{tmp / "arena"};
};

TEST_F(Apply, NothingCompleteStagedChangesNothing) {
  auto none = apply(game, now);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // A record marked incomplete is a normal outcome, not an error: the result is success holding no
  // version, and the partly staged files stay for a later download to go on with.
  stage("1.0", false);
  auto incomplete = apply(game, now);
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(*incomplete, std::nullopt);
  EXPECT_TRUE(fs::exists(game.staging("1.0") / "bin/game"));
  EXPECT_FALSE(fs::exists(game.dir / "versions"));
  EXPECT_FALSE(fs::exists(game.state_file()));
}

TEST_F(Apply, FirstInstallStartsThePlayTimeAtZero) {
  // Capitals are written as a caret and the small letter in folder names, so "1.0-RC1" becomes
  // "1.0-^r^c1". The state and the returned value keep the version as spelt.
  auto signed_build = stage("1.0-RC1");
  put(game.dir / "downloads/leftover.part", "x");

  auto applied = apply(game, now);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(*applied, "1.0-RC1");
  EXPECT_EQ(slurp(game.dir / "versions/1.0-^r^c1/bin/game"), "program 1.0-RC1");
  auto state = game.state();
  ASSERT_TRUE(state && *state);
  EXPECT_EQ(**state, state_after("1.0-RC1", signed_build, 0, std::nullopt));
  EXPECT_EQ(names_in(game.dir), (std::vector<std::string>{"state.json", "versions"}));
}

TEST_F(Apply, UpdateCarriesPlayTimeOverAndRemovesTheOldVersion) {
  install("1.0");
  auto signed_build = stage("1.1");
  // An entry of versions/ that is no folder cannot be removed as one; it does not fail the apply.
  put(game.dir / "versions/stray", "x");

  auto applied = apply(game, now);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(*applied, "1.1");
  auto state = game.state();
  ASSERT_TRUE(state && *state);
  // From the old state come 5400 and 1500; `installed_at` moves from 1000 to `now`.
  EXPECT_EQ(**state, state_after("1.1", signed_build, 5400, 1500));
  EXPECT_EQ(names_in(game.dir / "versions"), (std::vector<std::string>{"1.1", "stray"}));
  EXPECT_FALSE(fs::exists(game.staged_file()));
  EXPECT_FALSE(fs::exists(game.dir / "staging"));
}

TEST_F(Apply, ReplacesALeftoverFolderOfTheSameVersion) {
  stage("1.0");
  // No state names this folder, so it counts as a leftover. Had `apply` merged into it,
  // "half-moved" would still be listed beside "bin".
  put(game.version("1.0") / "half-moved", "x");
  auto applied = apply(game, now);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(names_in(game.version("1.0")), std::vector<std::string>{"bin"});
}

TEST_F(Apply, FinishesAnApplyThatStoppedAfterItsRename) {
  install("1.0");
  stage("1.1");
  // Doing the rename by hand gives the disk as it is between the move and the new state: the files
  // sit in versions/1.1 while state.json still says 1.0 and the record still says complete.
  fs::rename(game.staging("1.1"), game.version("1.1"));

  auto applied = apply(game, now);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(*applied, "1.1");
  auto state = game.state();
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->version, "1.1");
  EXPECT_EQ((*state)->playtime, 5400);
  EXPECT_EQ(names_in(game.dir / "versions"), std::vector<std::string>{"1.1"});
  EXPECT_FALSE(fs::exists(game.staged_file()));
}

TEST_F(Apply, DropsACompleteRecordWhoseFoldersAreGone) {
  install("1.0");
  stage("1.1");
  // Neither staging nor versions/1.1 exists now, so the record can no longer lead to an install.
  // It is dropped, and 1.0 stays installed.
  fs::remove_all(game.dir / "staging");

  auto applied = apply(game, now);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, std::nullopt);
  EXPECT_FALSE(fs::exists(game.staged_file()));
  auto state = game.state();
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->version, "1.0");
}

// A process killed before any file-system step of an apply leaves the old version or the new
// one installed and whole, and the next apply ends with the new one.
TEST_F(Apply, AKillAtAnyStepLeavesTheOldOrTheNewVersion) {
  bool finished = false;
  // Each round kills one step later, until the child gets through on its own. If an apply took 12
  // steps, rounds 1 to 12 would be killed and round 13 would finish; the bound of 100 stops a
  // child that never finishes.
  for (int kill_at = 1; !finished; ++kill_at) {
    SCOPED_TRACE(kill_at);
    ASSERT_LT(kill_at, 100);
    fs::remove_all(game.dir);
    install("1.0");
    const auto signed_build = stage("1.1");
    // The kill must hit a separate process, so that the parent survives to inspect the disk. The
    // child leaves through `_exit`, which skips the destructors and exit handlers it inherited.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FaultySystem faulty;
      int calls = 0;
      faulty.before = [&](Call, const fs::path&) {
        if (++calls == kill_at) ::kill(::getpid(), SIGKILL);
      };
      files::UseSystem use(faulty);
      ::_exit(apply(game, now) ? 4 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    finished = WIFEXITED(status);
    if (finished) {
      EXPECT_EQ(WEXITSTATUS(status), 4);
    }

    auto state = game.state();
    ASSERT_TRUE(state && *state);
    const std::string version = (*state)->version;
    ASSERT_TRUE(version == "1.0" || version == "1.1") << version;
    EXPECT_EQ(slurp(game.version(version) / "bin/game"), version == "1.0" ? "old" : "program 1.1");

    // Also runs after the round that finished, where nothing is staged any more. If the kill fell
    // after the new state was saved, this second apply must not lose the 5400 of play time.
    ASSERT_TRUE(apply(game, now));
    state = game.state();
    ASSERT_TRUE(state && *state);
    EXPECT_EQ(**state, state_after("1.1", signed_build, 5400, 1500));
    EXPECT_EQ(slurp(game.version("1.1") / "bin/game"), "program 1.1");
    EXPECT_FALSE(fs::exists(game.staged_file()));
  }
}

// A power cut must not bring back a state.json naming a version already removed.
TEST_F(Apply, TheNewStateIsDurableBeforeTheOldVersionIsRemoved) {
  install("1.0");
  stage("2.0");
  // This variable shares its name with the namespace alias, but lookup before `::` ignores
  // variables, so `fs::exists` below still means the file system.
  FaultySystem fs;
  CallLog calls;
  fs.before = [&](Call call, const std::filesystem::path& path) { calls.emplace_back(call, path); };
  {
    files::UseSystem use(fs);
    ASSERT_TRUE(apply(game, now));
  }
  const auto is_state_rename = [](const auto& c) {
    return c.first == Call::Rename && c.second.filename().string().starts_with(".state.json.");
  };
  const auto renamed = std::find_if(calls.begin(), calls.end(), is_state_rename);
  ASSERT_NE(renamed, calls.end());
  // The search starts at the rename, so a removal that came earlier is not found and the next
  // assertion fails.
  const auto removal = std::find_if(renamed, calls.end(), [&](const auto& c) {
    return c.first == Call::RemoveFolder && c.second == game.version("1.0");
  });
  ASSERT_NE(removal, calls.end());
  // Looks for opening the game folder directly followed by a sync; being adjacent is what ties the
  // sync to that folder. With no such pair the result is `removal`.
  const auto synced = std::adjacent_find(renamed, removal, [&](const auto& a, const auto& b) {
    return a.first == Call::Open && a.second == game.dir && b.first == Call::Sync;
  });
  EXPECT_NE(synced, removal) << "the game folder is synced between the rename and the removal";
  EXPECT_FALSE(fs::exists(game.version("1.0")));
}

TEST_F(Apply, AStagedVersionOtherThanItsManifestsChangesNothing) {
  const auto signed_build = stage("1.0");
  // Used as a folder name below arena/versions, "../../precious" would lead here, outside the game
  // folder.
  put(tmp / "precious/keep", "the user's");
  ASSERT_TRUE(game.save_staged({"../../precious", signed_build, true}));

  auto applied = apply(game, now);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            CoreError::bad_file("staging.json",
                                "the version \"../../precious\" is not the version of its "
                                "manifest, \"1.0\""));
  EXPECT_EQ(slurp(tmp / "precious/keep"), "the user's");
  EXPECT_TRUE(fs::exists(game.staging("1.0") / "bin/game"));
  EXPECT_FALSE(fs::exists(game.state_file()));
}

TEST_F(Apply, StagedManifestThatDoesNotParseChangesNothing) {
  stage("1.0");
  auto staged = game.staged();
  // The record itself still loads and saves with this manifest, so it is `apply` that has to
  // refuse it, before it creates versions/.
  ASSERT_TRUE(staged && *staged);
  (*staged)->build.manifest = "{}";
  ASSERT_TRUE(game.save_staged(**staged));

  auto applied = apply(game, now);
  ASSERT_FALSE(applied);
  ASSERT_TRUE(applied.error().is<CoreError::BadFile>());
  EXPECT_EQ(applied.error().get<CoreError::BadFile>()->path, "state.json");
  EXPECT_TRUE(fs::exists(game.staging("1.0") / "bin/game"));
  EXPECT_FALSE(fs::exists(game.dir / "versions"));
}

}  // namespace
}  // namespace quarvel::core::testing
