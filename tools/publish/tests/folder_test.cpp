#include "quarvel/publisher/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "quarvel/core/client.hpp"
#include "quarvel/core/engine.hpp"
#include "quarvel/core/library.hpp"
#include "quarvel/devservice/service.hpp"

namespace quarvel::publisher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string, so a missing file shows up as a difference
// from the expected bytes.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders and replaces an existing file. The mode is set explicitly so that the
// umask of the test run has no influence.
void put(const fs::path& path, std::string_view bytes, bool exec = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, exec ? fs::perms(0755) : fs::perms(0644));
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/quarvel-publish-XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    options.source = root / "game";
    options.data_dir = root / "data";
    options.game = "arena";
    options.version = "1.2-Beta";
    options.published_at = 1700000000;
    options.notes = "first light";
    options.seed.fill(9);
    put(options.source / "bin" / "arena", "#!/bin/sh\necho arena\n", true);
    put(options.source / "data" / "world.pak", std::string(300'000, 'w'));
    // The same bytes as world.pak, so four files give only three distinct contents.
    put(options.source / "data" / "copy.pak", std::string(300'000, 'w'));
    put(options.source / "readme.txt", "hello\n");
  }
  void TearDown() override { fs::remove_all(root); }

  // Counts every entry in the folder, so a temporary left behind by the compressor would also
  // spoil the expected number.
  std::size_t blobs() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& blob :
         fs::directory_iterator(options.data_dir / "v1" / "blobs"))
      ++n;
    return n;
  }

  fs::path root;
  Options options;
};

TEST_F(PublishTest, APublishedFolderInstallsThroughTheEngine) {
  auto published = publish_folder(options);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->manifest_url, "v1/manifests/arena/linux-x86_64/1.2-Beta.json");
  EXPECT_EQ(published->files, 4u);
  EXPECT_EQ(published->contents, 3u);
  // The two .pak files of 300,000 bytes both count, although they share one blob. The script has
  // 10 + 11 = 21 bytes and the readme 6, which makes 600,027.
  EXPECT_EQ(published->size, 600'000u + 21 + 6);
  EXPECT_EQ(blobs(), 3u);
  EXPECT_EQ(published->publish_key, devservice::crypto::Signer(options.seed).public_key());

  devservice::Service service({.data_dir = options.data_dir});
  ASSERT_TRUE(service.start());
  // The stand-in serves both the contents and the manifest from its data folder.
  const auto key = proto::KeyPair::generate();
  service.add_device(service.add_user("publisher"), key.public_key(), "desk");
  auto api = core::client::Api::make(service.base_url(), key);
  ASSERT_TRUE(api);
  core::Engine engine;
  // The engine gets the key that publish_folder returned, the same one the tool prints for its
  // user.
  engine.publish_keys = {published->publish_key};
  engine.service_client = *api;

  auto build =
      engine.fetch_verified("arena", {"1.2-Beta", published->size, published->manifest_url});
  ASSERT_TRUE(build) << build.error().text();
  EXPECT_EQ(build->signed_manifest.notes, "first light");
  // No launch path was set in the options, so this is the default: bin/arena is the only
  // executable file.
  EXPECT_EQ(build->manifest.launch.exe, "bin/arena");
  const auto game = core::GameDir::make(root / "library", "arena");
  auto staged = engine.stage(game, *build, {}, [](std::uint64_t, std::uint64_t) {});
  ASSERT_TRUE(staged) << staged.error().text();
  // Walks the source rather than the staged folder, so a file missing from the staging fails the
  // comparison.
  for (const auto& file : fs::recursive_directory_iterator(options.source)) {
    if (!file.is_regular_file()) continue;
    const auto installed =
        game.staging("1.2-Beta") / file.path().lexically_relative(options.source);
    EXPECT_EQ(slurp(installed), slurp(file.path())) << installed;
    // put gave the script 0755 and the other files 0644, so this shows that the execute bit
    // survives the way through the manifest.
    EXPECT_EQ(fs::status(installed).permissions(), fs::status(file.path()).permissions());
  }
}

// The second build changes only the readme: its new content joins the three blobs of the first
// build, making 4, and the earlier version's manifest stays in place.
TEST_F(PublishTest, ContentsAlreadyThereAreKept) {
  ASSERT_TRUE(publish_folder(options));
  put(options.source / "readme.txt", "changed\n");
  options.version = "1.3";
  auto published = publish_folder(options);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(blobs(), 4u);
  EXPECT_TRUE(fs::exists(options.data_dir / "v1/manifests/arena/linux-x86_64/1.2-Beta.json"));
}

TEST_F(PublishTest, ABuildTheLauncherWouldRefuseIsNotWritten) {
  struct Case {
    std::string name;
    // Usually alters only the copied options, but the link case also changes the source folder on
    // disk.
    std::function<void(Options&)> change;
    std::string error;
  };
  // The expected errors are only parts of the messages. For the missing source it is the folder's
  // name, since list_files puts the path before the system's own text.
  const std::vector<Case> cases = {
      {"game id", [](Options& o) { o.game = "../up"; }, "not a game id: ../up"},
      {"platform", [](Options& o) { o.platform = "amiga"; }, "not a platform: amiga"},
      {"version", [](Options& o) { o.version = "a/b"; }, "the build would be refused"},
      {"launch", [](Options& o) { o.launch = "readme.txt"; }, "the build would be refused"},
      {"link", [](Options& o) { fs::create_symlink("/etc/passwd", o.source / "passwd"); },
       "not a regular file"},
      {"no source", [](Options& o) { o.source /= "missing"; }, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options changed = options;
    c.change(changed);
    auto published = publish_folder(changed);
    ASSERT_FALSE(published);
    EXPECT_NE(published.error().find(c.error), std::string::npos) << published.error();
    // SetUp does not create the data folder, so its absence proves that the refusal came before
    // the first write.
    EXPECT_FALSE(fs::exists(options.data_dir));
    // Takes away the link made by the link case, which would otherwise make the next case fail for
    // the wrong reason. For the other cases there is nothing to remove.
    fs::remove(options.source / "passwd");
  }
}

TEST_F(PublishTest, TheSeedIsReadFromItsFile) {
  const auto file = root / "seed";
  put(file, std::string(64, 'a') + "\n");
  auto seed = read_seed(file);
  ASSERT_TRUE(seed) << seed.error();
  devservice::crypto::Seed expected{};
  // Each pair "aa" gives 10 * 16 + 10 = 170, which is 0xaa.
  expected.fill(0xaa);
  EXPECT_EQ(*seed, expected);
  // One digit short, the right length with a character that is no digit, and an empty file: each
  // stops at a different check in read_seed.
  for (const auto& bad : {std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    put(file, bad);
    EXPECT_FALSE(read_seed(file)) << bad;
  }
  EXPECT_FALSE(read_seed(root / "none"));
}

}  // namespace
}  // namespace quarvel::publisher
