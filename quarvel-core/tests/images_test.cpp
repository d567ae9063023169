/*
 * Checks how image files are fetched, verified and cached, and how the release notes of a game's
 * latest build are read. The fixture tests open a launcher on a temporary data folder against an
 * in-process service, then compare the returned path or error with what lies on disk and with the
 * requests the service recorded. A fault is set on the service before the call it should hit, and
 * a cached file is put in place before it is asked for, so the order of lines within a test
 * matters.
 */
#include "quarvel/core/images.hpp"

#include <gtest/gtest.h>

#include "launcher_test_support.hpp"
#include "quarvel/proto/hash.hpp"

namespace quarvel::core::testing {
namespace {

using devservice::Fault;

// Has the form of a SHA-256 name, 64 lower-case hex digits, but is not the hash of any content
// used here, so it serves both as a well-formed name and as a sure mismatch.
const std::string digest(64, 'a');

class ImagesTest : public LauncherTest {
 protected:
  void SetUp() override {
    // The base must run first: it starts the service and sets XDG_DATA_HOME, and open() depends on
    // both through config().
    LauncherTest::SetUp();
    launcher = open();
    // A fatal failure in SetUp keeps the test body from running, so the tests use the pointer
    // without checking it.
    ASSERT_TRUE(launcher);
  }
  // As a member of the derived class it is released before the service and the temporary folder of
  // the base are destroyed.
  std::shared_ptr<Launcher> launcher;
};

TEST(ImagesSave, OnlyMatchingContent) {
  TempFolder folder;
  // Nothing here creates the folder "deep", so the successful save below also shows that missing
  // parents are made.
  const auto path = folder / "deep" / "x.png";
  auto saved = images::save(path, digest, "bytes");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), CoreError::hash_mismatch(digest));
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(images::save(path, proto::hash::sha256_hex("bytes"), "bytes"));
  EXPECT_EQ(slurp(path), "bytes");
}

TEST_F(ImagesTest, NamesAreCheckedBeforeAnything) {
  const std::string upper(64, 'A');
  // The lengths 63 and 65 sit on either side of the required 64, and the last name would climb out
  // of the cache folder if it were joined to a path.
  for (const std::string& name :
       {upper, std::string(63, 'a'), std::string(65, 'a'), std::string(""), "../" + digest}) {
    auto file = launcher->picture_file(name);
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error(), CoreError::bad_name(name));
  }
  for (const std::string& name : {digest + ".png", digest + ".jpg", digest + ".webp"})
    EXPECT_TRUE(images::is_asset_name(name)) << name;
  // Near misses: the extension is compared by exact case, just one is allowed, and no path
  // separator may appear anywhere.
  for (const std::string& name :
       {digest + ".PNG", digest + ".gif", digest + ".jpeg", digest, digest + ".png.png",
        upper + ".png", digest + "./png", "../" + digest + ".png", std::string(".png")}) {
    auto file = launcher->asset_file(name);
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error(), CoreError::bad_name(name));
  }
  // No request was made, so the names were refused before the service was involved.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ImagesTest, ACachedFileIsUsedAsItIs) {
  // The content does not hash to the digest in the name; getting the path back shows that a file
  // already present is not hashed again.
  put(data().picture(digest), "not what the name says");
  put(data().cache("assets") / (digest + ".webp"), "nor this");
  EXPECT_EQ(launcher->picture_file(digest), data().picture(digest));
  EXPECT_EQ(launcher->asset_file(digest + ".webp"), data().cache("assets") / (digest + ".webp"));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ImagesTest, APictureIsKeptOnlyWhenItMatches) {
  const std::string bytes = "a picture";
  const auto name = service.add_picture(bytes);
  // The fault applies to one answer, so the first download arrives damaged and the second arrives
  // whole.
  service.fault("GET", "/v1/pictures/", 1, Fault::corrupt());
  auto file = launcher->picture_file(name);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), CoreError::hash_mismatch(name));
  // A damaged file left here would count as cached on the next call and would be returned
  // unchecked.
  EXPECT_FALSE(std::filesystem::exists(data().picture(name)));

  file = launcher->picture_file(name);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(slurp(*file), bytes);
  EXPECT_EQ(service.requests("GET", "/v1/pictures/").size(), 2u);
  // This launcher was never enrolled; the picture arrives all the same because its request carries
  // no authorization.
  EXPECT_FALSE(service.requests().back().authorization);
}

TEST_F(ImagesTest, ArtworkDownloadsRunThroughTheAccount) {
  enrol(*launcher);
  const auto art = service.add_asset("artwork", "jpg");
  auto file = launcher->asset_file(art);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(slurp(*file), "artwork");

  // A second asset is needed because the first is cached by now and would be answered without a
  // request, so the fault would not be met.
  const auto other = service.add_asset("other artwork", "png");
  service.fault("GET", "/v1/assets/", 1, Fault::answer(403, "device_revoked", "removed"));
  file = launcher->asset_file(other);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code(), "device_revoked");
  // The refusal does more than fail the download: it also moves the launcher's account to Removed.
  EXPECT_EQ(launcher->account(), Account::Removed{});
}

TEST_F(ImagesTest, ReleaseNotesOfTheLatestBuild) {
  proto::api::Catalog catalog;
  for (auto [id, platform] : {std::pair{"demo", proto::manifest::Platform::LinuxX86_64},
                              std::pair{"winonly", proto::manifest::Platform::WindowsX86_64}}) {
    proto::api::Game game;
    game.id = id;
    game.builds[platform] = {"1.0", 1, std::string("v1/manifests/") + id + "-1.0.json"};
    catalog.games.push_back(game);
  }
  // The catalogue is read from the cache when a launcher opens, so it must be written before the
  // open below; the launcher from SetUp started without it.
  ASSERT_TRUE(
      files::write_json(data().cache("catalog.json"), CachedCatalog{std::nullopt, catalog}));
  launcher = open();
  enrol(*launcher);

  // One game has a build for another platform only and the other is not in the catalogue; both
  // give the same error.
  for (const std::string game : {"winonly", "missing"}) {
    auto notes = launcher->latest_notes(game);
    ASSERT_FALSE(notes);
    EXPECT_EQ(notes.error(), CoreError::unavailable(game));
  }
  EXPECT_TRUE(service.requests().empty());

  // Shown as delivered: neither the signature nor the manifest text is looked at.
  const proto::manifest::SignedManifest delivered{"not a manifest", "not a signature",
                                                  "Fixed *everything*", 1};
  service.put_manifest("v1/manifests/demo-1.0.json", proto::json::compact(delivered));
  EXPECT_EQ(launcher->latest_notes("demo"), "Fixed *everything*");

  // Replaces the answer at the same path. The next call returns the new notes, so the earlier ones
  // were not kept, and empty notes are a valid answer rather than an error.
  service.put_manifest("v1/manifests/demo-1.0.json",
                       proto::json::compact(proto::manifest::SignedManifest{"m", "s", "", 1}));
  EXPECT_EQ(launcher->latest_notes("demo"), "");
}

}  // namespace
}  // namespace quarvel::core::testing
