/*
 * Checks how image paths from the page become responses: a path is parsed into an asset or picture
 * reference, the bytes come from the cache folder or the service, and the content type is read
 * from the bytes. The fixture points at an address where no service is expected, so its answers
 * come from the cache or are 404. The last test runs a real local service and measures threads and
 * open files while many fetches wait.
 */
#include "quarvel/app/images.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "quarvel/core/client.hpp"
#include "quarvel/devservice/service.hpp"
#include "quarvel/proto/hash.hpp"
#include "temp_folder.hpp"

namespace quarvel::app::images {
namespace {

using testing::TempFolder;

// Has the form of a SHA-256 in hex, 64 digits, but is not the hash of the bytes stored under it.
const std::string digest(64, 'a');

// Percent escapes are decoded before the prefix is matched, so "/asset%2Fx.png" reads as
// "/asset/x.png". Malformed escapes such as "%4" stay as text, but "%FF" decodes to invalid UTF-8
// and gives nothing. Parsing accepts empty names and names with slashes; it does not check that
// they can be served.
TEST(Images, ParsePaths) {
  using A = ImageRef::Asset;
  using P = ImageRef::Picture;
  const struct {
    std::string_view path;
    std::optional<ImageRef> ref;
  } cases[] = {
      {"/asset/x.png", ImageRef{A{"x.png"}}},
      {"/picture/abc", ImageRef{P{"abc"}}},
      {"/asset%2Fx.png", ImageRef{A{"x.png"}}},
      {"/picture%2F", ImageRef{P{""}}},
      {"/asset/", ImageRef{A{""}}},
      {"/asset/a/b", ImageRef{A{"a/b"}}},
      {"/asset", std::nullopt},
      {"/picture", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"asset/x.png", std::nullopt},
      {"//asset/x.png", std::nullopt},
      {"/Asset/x.png", std::nullopt},
      {"/asset/%FF", std::nullopt},
      {"/asset/%zz", ImageRef{A{"%zz"}}},
      {"/asset/%4", ImageRef{A{"%4"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.path), c.ref) << c.path;
}

// A signature must be complete: a PNG one byte short is unknown. RIFF alone is not enough either,
// because WAVE files begin with it too; bytes 8 to 11 must say WEBP.
TEST(Images, TypeFromTheBytes) {
  using B = std::vector<std::uint8_t>;
  const struct {
    B bytes;
    std::string_view type;
  } cases[] = {
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "image/png"},
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, "application/octet-stream"},
      {{0xFF, 0xD8, 0xFF}, "image/jpeg"},
      {{0xFF, 0xD8}, "application/octet-stream"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, "image/webp"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "application/octet-stream"},
      {{}, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.bytes), c.type);
}

class ImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Config config;
    // Opening the launcher must work without reaching this address.
    config.service_url = "http://127.0.0.1:1";
    config.data_folder = core::Paths{folder.path() / "data"};
    config.library_folder = folder.path() / "library";
    auto opened = core::Launcher::open(config);
    ASSERT_TRUE(opened) << opened.error().text();
    launcher = *opened;
    std::filesystem::create_directories(folder.path() / "data" / "cache" / "assets");
    std::filesystem::create_directories(folder.path() / "data" / "cache" / "pictures");
  }
  void put(const std::filesystem::path& file, std::string_view bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk when the
    // test asks for them.
    std::ofstream(file, std::ios::binary) << bytes;
  }
  TempFolder folder;
  std::shared_ptr<core::Launcher> launcher;
};

TEST_F(ImagesTest, CachedFilesAreServedOffline) {
  const std::string jpeg = "\xFF\xD8\xFFjpeg";
  // The name says .png but the bytes are JPEG; the response must follow the bytes.
  put(folder.path() / "data" / "cache" / "pictures" / (digest + ".png"), jpeg);
  const std::string png = "\x89PNG\r\n\x1A\npng";
  // The asset is stored under the real hash of its content, unlike the picture above.
  const std::string asset = proto::hash::sha256_hex(png) + ".png";
  put(folder.path() / "data" / "cache" / "assets" / asset, png);

  auto picture = respond("/picture%2F" + digest, launcher);
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", "image/jpeg"},
                                 {"Cache-Control", "max-age=31536000, immutable"}}));
  EXPECT_EQ(std::string(picture.body.begin(), picture.body.end()), jpeg);

  auto art = respond("/asset/" + asset, launcher);
  EXPECT_EQ(art.status, 200);
  EXPECT_EQ(art.headers.front().second, "image/png");
  EXPECT_EQ(art.body.size(), png.size());
}

// One valid asset is cached, and the paths are near misses of its name or name images that are not
// cached. None may fall back to that file, and a 404 carries neither headers nor body.
TEST_F(ImagesTest, EverythingElseIs404) {
  const std::string png = "\x89PNG\r\n\x1A\npng";
  const std::string good = proto::hash::sha256_hex(png);
  put(folder.path() / "data" / "cache" / "assets" / (good + ".png"), png);
  // Same length, but with an upper case first digit, so the name no longer matches a lower case
  // hash.
  const std::string upper = "A" + good.substr(1);
  for (const std::string& path :
       {"/asset/" + good + ".PNG", "/asset/" + good + ".gif", "/asset/" + good + ".jpeg",
        "/asset/" + good, "/asset/" + good + ".png.png", "/asset/" + upper + ".png",
        "/asset/" + std::string(64, 'b') + ".png", "/picture/" + digest, std::string("/asset"),
        std::string("/")}) {
    auto response = respond(path, launcher);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
  }
  // This name is valid and cached, so the missing launcher alone causes the 404.
  EXPECT_EQ(respond("/asset/" + good + ".png", nullptr).status, 404);
}

// Counts what a folder holds. A folder that cannot be opened counts as 0, because the iterator
// then equals the end; an error while stepping ends the count early instead of throwing.
std::size_t entries(const std::filesystem::path& folder) {
  std::size_t count = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator(folder, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++count;
  return count;
}

// Many covers of a service that answers slowly: the fetches wait their turn without holding
// a thread or a connection each, while cached images, the session file's picture and other
// work go on.
TEST(ImageFetches, ASlowServiceTakesBoundedThreadsAndFiles) {
  using namespace std::chrono_literals;
  devservice::Service service;
  ASSERT_TRUE(service.start());
  // Far above the limits checked below, so one thread or one file per request would show clearly.
  constexpr std::size_t count = 1500;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i)
    names.push_back(service.add_asset("cover " + std::to_string(i), "png"));
  const std::string picture = service.add_picture("\x89PNG\r\n\x1A\npicture");

  TempFolder folder;
  core::Config config;
  config.service_url = service.base_url();
  config.data_folder = core::Paths{folder.path() / "data"};
  config.library_folder = folder.path() / "library";
  auto opened = core::Launcher::open(config);
  ASSERT_TRUE(opened) << opened.error().text();
  const auto launcher = *opened;
  const auto uid = service.add_user("alice");
  // The launcher creates its key when it opens, so the service can learn the key only now, and
  // must before the login.
  service.add_device(uid, launcher->service_client->public_key(), "desk");
  ASSERT_TRUE(launcher->service_client->login());
  const std::string cached_png = "\x89PNG\r\n\x1A\ncached";
  const std::string cached = proto::hash::sha256_hex(cached_png) + ".png";
  const auto assets = folder.path() / "data" / "cache" / "assets";
  std::filesystem::create_directories(assets);
  std::ofstream(assets / cached, std::ios::binary) << cached_png;
  (void)core::runtime::blocking([] { return 0; });  // the blocking pool's threads start once
  // Both baselines are taken after the login and the pool's start, so those costs are not counted
  // against the fetches.
  const auto files_before = entries("/proc/self/fd");
  const auto threads_before = entries("/proc/self/task");

  // The stall of 1500 ms outlasts the sampling time of 1200 ms, so the samples are meant to fall
  // while fetches hang.
  service.fault("GET", "/v1/assets/", 12, devservice::Fault::stall(1500ms));
  std::mutex mutex;
  std::condition_variable answered;
  std::size_t done = 0, good = 0;
  // Replies may come from other threads, so the counters share a mutex. Notifying under the lock
  // keeps the waiting test from returning and destroying the condition variable too early.
  const auto reply = [&](Response response) {
    std::lock_guard lock(mutex);
    ++done;
    if (response.status == 200) ++good;
    answered.notify_all();
  };
  for (const auto& name : names) serve("/asset/" + name, launcher, reply);

  // Atomic because the reply may set it from another thread while the test reads it.
  std::atomic<bool> cached_served = false;
  serve("/asset/" + cached, launcher,
        [&](Response response) { cached_served = response.status == 200; });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(launcher->picture_file(picture)) << "the session file's picture waits for no cover";
  EXPECT_TRUE(launcher->set_settings(core::Settings{}));
  std::size_t most_files = 0, most_threads = 0;
  while (std::chrono::steady_clock::now() - started < 1200ms) {
    most_files = std::max(most_files, entries("/proc/self/fd"));
    most_threads = std::max(most_threads, entries("/proc/self/task"));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cached_served) << "a cached image is served at once";
  // The eight extra threads leave room for work that is not a fetch; the limit does not grow with
  // count.
  EXPECT_LE(most_threads, threads_before + fetches_at_once + 8);
  EXPECT_LE(most_files, files_before + 64);

  // Taken only after sampling, since holding it earlier would block the replies. It also guards
  // the last reads of done and good.
  std::unique_lock lock(mutex);
  EXPECT_TRUE(answered.wait_for(lock, 120s, [&] { return done == count; })) << done << " answered";
  EXPECT_EQ(good, done);
}

}  // namespace
}  // namespace quarvel::app::images
