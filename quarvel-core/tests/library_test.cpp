/*
 * Checks the on-disk layout of an installed game: folder names, the state and staging records, the
 * manifest kept inside a state, path length limits and removal. Records are written either by
 * hand, to test what the reader accepts, or through GameDir, to test the exact text and the round
 * trip. File system failures are injected for a limited scope, after which the same call is
 * repeated to show that it can finish its work. The path length tests create no files, since they
 * compare lengths alone.
 */
#include "quarvel/core/library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "quarvel/core/files.hpp"
#include "storage_test_support.hpp"

namespace quarvel::core::testing {
namespace json = proto::json;

namespace {

using proto::manifest::Manifest;
using proto::manifest::SignedManifest;

const std::string digest(64, 'a');

// A valid manifest text whose files have the given paths; the first is the launch program.
std::string manifest_text(const std::vector<std::string>& paths, std::string version = "1.0.0") {
  json::Value files = json::Value::array();
  for (const auto& p : paths)
    files.push_back({{"path", p}, {"size", 1}, {"sha256", digest}, {"exec", true}});
  // The list of paths must not be empty, because its first element is read as the launch program.
  json::Value m = {{"format", 1},
                   {"game", "arena"},
                   {"version", version},
                   {"platform", "linux-x86_64"},
                   {"launch", {{"exe", paths.front()}}},
                   {"files", files},
                   {"published_at", 5}};
  return m.dump();
}

// Meant for paths that parse_manifest accepts; the refused ones are tested on the manifest text
// directly.
Manifest manifest_of(const std::vector<std::string>& paths) {
  auto m = library::parse_manifest(manifest_text(paths));
  EXPECT_TRUE(m) << m.error().text();
  return *m;
}

// Quotes, a line break, a tab and a non-ASCII letter make the JSON escaping do real work. The text
// is not a valid manifest, so the tests that store and read it also show that records keep it
// without parsing it.
const SignedManifest build{"{\"format\": 1}\n\t\"x\"", "sig", "notes \u00e9", 7};

TEST(GameDir, FolderNames) {
  // Names that Windows reserves for devices get an underscore appended. Only whole names count:
  // "console" merely begins with "con", and "lpt10" has one digit too many.
  const std::pair<std::string, std::string> cases[] = {
      {"aux", "/lib/aux_"},   {"arena", "/lib/arena"},     {"con", "/lib/con_"},
      {"com1", "/lib/com1_"}, {"console", "/lib/console"}, {"lpt10", "/lib/lpt10"},
  };
  for (const auto& [game, folder] : cases) EXPECT_EQ(GameDir::make("/lib", game).dir, folder);
  auto dir = GameDir::make("/lib", "arena");
  // A capital letter becomes a caret and its lower-case form, so RC1 turns into ^r^c1. Versions
  // that differ only in case thus get separate folders even where the file system ignores case.
  EXPECT_EQ(dir.staging("1.2.0-RC1"), "/lib/arena/staging/1.2.0-^r^c1");
  EXPECT_EQ(dir.version("Beta1"), "/lib/arena/versions/^beta1");
}

TEST(GameDir, StateWithOnlyItsRequiredKeys) {
  TempFolder tmp;
  auto dir = GameDir::make(tmp.path(), "arena");
  // Leaves out playtime, last_played and running, which must read as 0, none and none, and adds an
  // unknown key, which must be skipped.
  json::Value stored = {{"game", "arena"},
                        {"version", "1.0.0"},
                        {"build", json::to_value(build).value()},
                        {"installed_at", 100},
                        {"extra", {1, 2}}};
  put(dir.state_file(), stored.dump(2));
  auto state = dir.state();
  ASSERT_TRUE(state && *state) << (state ? "" : state.error().text());
  EXPECT_EQ(**state, (GameState{"arena", "1.0.0", build, 100, 0, std::nullopt, std::nullopt}));

  ASSERT_TRUE(dir.save_state(**state));
  // Saving writes the fields in a fixed order, gives unset ones as null and drops the unknown key.
  // The manifest stays a string, escaped character for character.
  EXPECT_EQ(slurp(dir.state_file()),
            "{\n"
            "  \"game\": \"arena\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"build\": {\n"
            "    \"manifest\": \"{\\\"format\\\": 1}\\n\\t\\\"x\\\"\",\n"
            "    \"signature\": \"sig\",\n"
            "    \"notes\": \"notes \u00e9\",\n"
            "    \"published_at\": 7\n"
            "  },\n"
            "  \"installed_at\": 100,\n"
            "  \"playtime\": 0,\n"
            "  \"last_played\": null,\n"
            "  \"running\": null\n"
            "}\n");
}

TEST(GameDir, RecordsReadBackEqual) {
  TempFolder tmp;
  // The folder "library" does not exist yet, so the first save has to create the path down to the
  // game folder.
  auto dir = GameDir::make(tmp / "library", "arena");
  GameState state{"arena", "1.0.0", build, 100, 3600, 200, Running{4242, 99, 150, 160}};
  ASSERT_TRUE(dir.save_state(state));
  EXPECT_EQ(dir.state().value(), state);
  Staged staged{"1.1.0", build, true};
  ASSERT_TRUE(dir.save_staged(staged));
  EXPECT_EQ(dir.staged().value(), staged);
  // Exactly the two records remain, so the writes left no work files behind.
  EXPECT_EQ(names_in(dir.dir), (std::vector<std::string>{"staging.json", "state.json"}));
}

TEST(GameDir, BrokenRecords) {
  TempFolder tmp;
  auto dir = GameDir::make(tmp.path(), "arena");
  // An absent record is a success without a value; an error is kept for records that exist but
  // cannot be used.
  EXPECT_EQ(dir.state().value(), std::nullopt);
  EXPECT_EQ(dir.staged().value(), std::nullopt);

  // Each message is given up to the column number, which is not compared. In the third case the
  // fault inside "running" is reported although the required outer fields are missing too, because
  // it is met first.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"game\": \"arena\", \"version\": \"1\", \"build\": " + json::compact(build) + "}",
       "missing field `installed_at` at line 1 column "},
      {"[\"arena\", \"1\", " + json::compact(build) + "]",
       "invalid length 3, expected struct GameState with 7 elements at line 1 column "},
      {"{\"running\": {\"pid\": 1}}", "missing field `process_start` at line 1 column "},
      {"\"arena\"", "invalid type: string \"arena\", expected struct GameState at line 1 column "},
  };
  for (const auto& [content, message] : cases) {
    put(dir.state_file(), content);
    auto state = dir.state();
    ASSERT_FALSE(state) << content;
    const auto* bad = state.error().get<CoreError::BadFile>();
    ASSERT_NE(bad, nullptr) << content;
    EXPECT_EQ(bad->path, dir.state_file());
    EXPECT_TRUE(bad->message.starts_with(message)) << bad->message;
  }
  put(dir.staged_file(), "[\"1.0\", " + json::compact(build) + "]");
  auto staged = dir.staged();
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().get<CoreError::BadFile>()->message.starts_with(
      "invalid length 2, expected struct Staged with 3 elements"));
}

TEST(GameState, StoredManifest) {
  GameState state{"arena", "1.0.0", build, 0, 0, std::nullopt, std::nullopt};
  state.build.manifest = manifest_text({"bin/game"});
  auto manifest = state.manifest();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files.at(0).path, "bin/game");

  // The two paths can exist side by side on Linux, but the manifest is refused there as well.
  state.build.manifest = manifest_text({"bin/game", "Bin/Game"});
  auto clash = state.manifest();
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(),
            "state.json: \"bin/game\" and \"Bin/Game\" differ only in letter case, which Windows "
            "and macOS cannot store");
  // The error carries the bare file name, because a GameState does not hold the folder it was read
  // from.
  EXPECT_EQ(clash.error().get<CoreError::BadFile>()->path, "state.json");
  EXPECT_TRUE(
      library::parse_manifest("{").error().text().starts_with("state.json: not a manifest: "));
}

TEST(GameDir, ClearStaging) {
  TempFolder tmp;
  auto dir = GameDir::make(tmp.path(), "arena");
  ASSERT_TRUE(dir.clear_staging());  // nothing there
  put(dir.dir / "downloads/x.part", "x");
  put(dir.dir / "state.json", "{}");
  ASSERT_TRUE(dir.clear_staging());
  EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"state.json"});

  put(dir.staged_file(), "{}");
  put(dir.staging("1.0") / "bin/game", "x");
  put(dir.dir / "downloads/x.part", "x");
  {
    FaultySystem fs;
    // Makes file removal fail with EACCES, so the clearing has to stop partway and report the
    // cause.
    fs.fail = Call::RemoveFile;
    fs.error = EACCES;
    // Ends with the enclosing block, so the call after it works on the real file system again.
    files::UseSystem use(fs);
    auto cleared = dir.clear_staging();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), CoreError::io(IoError::from_errno(EACCES)));
    // All four entries are still there: a failed clearing loses neither the staging record nor the
    // state.
    EXPECT_EQ(names_in(dir.dir),
              (std::vector<std::string>{"downloads", "staging", "staging.json", "state.json"}));
  }
  ASSERT_TRUE(dir.clear_staging());  // continues the work
  EXPECT_EQ(names_in(dir.dir), std::vector<std::string>{"state.json"});
}

TEST(GameDir, PathLengthLimits) {
  // "/l/g/versions/1.0.0/" is 20 bytes; parts of at most 255 bytes make up the rest.
  auto file_path = [](std::size_t total) {
    // Takes off the 20 bytes of the prefix, so the total must be greater than 20. For 4095, 4075
    // bytes are left: twenty parts of 199 letters and a slash make 4000, and the name gets the
    // last 75. The loop stops while at least one byte is left, so the path never ends in a slash.
    std::size_t left = total - 20;
    std::string path;
    while (left > 200) {
      path += std::string(199, 'a') + "/";
      left -= 200;
    }
    return path + std::string(left, 'b');
  };
  auto dir = GameDir{"/l/g"};
  // The limit is inclusive: 4095 bytes pass and 4096 do not.
  EXPECT_TRUE(dir.check_path_lengths(manifest_of({file_path(4095)}), 4095));
  auto too_long = file_path(4096);
  // Two of the three paths are too long; the one listed first is reported, not the longest.
  EXPECT_EQ(dir.check_path_lengths(manifest_of({"short", too_long, file_path(4097)}), 4095),
            std::unexpected(CoreError::path_too_long("/l/g/versions/1.0.0/" + too_long, 4095)));

  // Files that fit, but a game folder so deep that the work-file path does not:
  // dir + "/downloads/" (11) + 69 bytes.
  for (std::size_t length : {4015u, 4016u}) {
    // The name is one slash and length - 1 letters, so exactly length bytes. With the 80 bytes of
    // the work-file path, 4015 gives 4095 and fits, while 4016 gives 4096 and fails.
    GameDir deep{"/" + std::string(length - 1, 'd')};
    auto checked = deep.check_path_lengths(manifest_of({"bin/game"}), 4095);
    if (length + 80 <= 4095) {
      EXPECT_TRUE(checked);
    } else {
      // The reported path has 64 zeros as its file name, although the digest in the manifest is
      // made of the letter a: the check depends on the length, not on a particular file.
      EXPECT_EQ(checked, std::unexpected(CoreError::path_too_long(
                             deep.dir / "downloads" / (std::string(64, '0') + ".part"), 4095)));
    }
  }
}

TEST(Remove, FilesAndFolders) {
  TempFolder tmp;
  put(tmp / "file", "x");
  put(tmp / "folder/inner/deep", "x");
  put(tmp / "outside/keep", "x");
  // Placed inside the folder that is removed as a whole, so a removal that followed links would
  // delete outside/keep.
  std::filesystem::create_symlink(tmp / "outside", tmp / "folder/inner/link");
  std::filesystem::create_symlink(tmp / "outside", tmp / "dirlink");
  std::filesystem::create_symlink(tmp / "outside/keep", tmp / "filelink");

  EXPECT_TRUE(library::remove_if_there(tmp / "missing"));
  EXPECT_TRUE(library::remove_dir_if_there(tmp / "missing"));
  // Each function refuses the other's kind and leaves it in place, so the folder and the file are
  // still there for the removals below.
  EXPECT_EQ(library::remove_if_there(tmp / "folder"),
            std::unexpected(CoreError::io(IoError::from_errno(EISDIR))));
  EXPECT_EQ(library::remove_dir_if_there(tmp / "file"),
            std::unexpected(CoreError::io(IoError::from_errno(ENOTDIR))));

  EXPECT_TRUE(library::remove_if_there(tmp / "filelink"));
  // A link to a folder is accepted here as well, though the link itself is not a folder.
  EXPECT_TRUE(library::remove_dir_if_there(tmp / "dirlink"));
  EXPECT_TRUE(library::remove_dir_if_there(tmp / "folder"));
  EXPECT_TRUE(library::remove_if_there(tmp / "file"));
  // Links were removed as links; what they pointed at is untouched.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(slurp(tmp / "outside/keep"), "x");
}

}  // namespace

}  // namespace quarvel::core::testing
