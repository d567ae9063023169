/*
 * Checks how image paths of the interface become answers. The first tests cover the pure steps: a
 * path parsed into an asset or picture reference, and a content type read from the leading bytes.
 * `ImagesTest` then calls `respond` with nothing but the cache folder to draw on. `ImageFetches`
 * calls `serve` against an in-process service whose faults hold, trickle or delay replies; the
 * replies arrive through callbacks and are gathered in a shared `Answers`. Those last tests depend
 * on a process-wide limit of `fetches_at_once`, so each one ends only when all its requests are
 * answered.
 */
#include "quarvel/app/images.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "quarvel/core/client.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/session.hpp"
#include "quarvel/devservice/service.hpp"
#include "quarvel/proto/hash.hpp"
#include "temp_folder.hpp"

namespace quarvel::app::images {
namespace {

using testing::TempFolder;

// As long as a SHA-256 in hex, so it passes for a picture name without being the hash of any bytes
// used here.
const std::string digest(64, 'a');

TEST(Images, ParsePaths) {
  using A = ImageRef::Asset;
  using P = ImageRef::Picture;
  // Escapes are decoded before the prefix is matched, so `/asset%2Fx.png` equals `/asset/x.png`. A
  // malformed escape stays as written (`%zz`, `%4`), but `%FF` decodes to a byte that UTF-8 never
  // contains and gives no reference. The slash after the kind is required, while the name after it
  // may be empty or hold further slashes; refusing such names is left to `respond`.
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
  // The path is streamed so that a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(parse(c.path), c.ref) << c.path;
}

TEST(Images, TypeFromTheBytes) {
  using B = std::vector<std::uint8_t>;
  // Each signature has to be complete: seven of the eight PNG bytes, or two of the three JPEG
  // bytes, fall back to the generic type. RIFF is a container shared with other formats, so the
  // four bytes at offset 8 decide; `WAVE` there is no image.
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
    // No service is expected on this loopback port, so a 200 in these tests has to come from the
    // cache folder.
    config.service_url = "http://127.0.0.1:1";
    config.data_folder = core::Paths{folder.path() / "data"};
    config.library_folder = folder.path() / "library";
    auto opened = core::Launcher::open(config);
    ASSERT_TRUE(opened) << opened.error().text();
    launcher = *opened;
    // `put` opens its file without creating parent folders, so they have to exist first.
    std::filesystem::create_directories(folder.path() / "data" / "cache" / "assets");
    std::filesystem::create_directories(folder.path() / "data" / "cache" / "pictures");
  }
  void put(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  TempFolder folder;
  std::shared_ptr<core::Launcher> launcher;
};

TEST_F(ImagesTest, CachedFilesAreServedOffline) {
  const std::string jpeg = "\xFF\xD8\xFFjpeg";
  // JPEG bytes under a `.png` name: the type expected below must follow the bytes, not the
  // extension. The name is not the hash of these bytes either, and the picture is still served.
  put(folder.path() / "data" / "cache" / "pictures" / (digest + ".png"), jpeg);
  const std::string png = "\x89PNG\r\n\x1A\npng";
  // Unlike the picture above, the asset carries the real SHA-256 of its bytes as its name.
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

TEST_F(ImagesTest, EverythingElseIs404) {
  const std::string png = "\x89PNG\r\n\x1A\npng";
  const std::string good = proto::hash::sha256_hex(png);
  put(folder.path() / "data" / "cache" / "assets" / (good + ".png"), png);
  const std::string upper = "A" + good.substr(1);
  // Apart from the last four, these are near misses of the one cached file: wrong case or kind of
  // extension, none, a doubled one, or an upper-case hex digit. The two short paths are spelled as
  // `std::string` because a braced list in a range-for needs one common element type.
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
  // The name is the valid, cached one, so the 404 comes from the null launcher alone.
  EXPECT_EQ(respond("/asset/" + good + ".png", nullptr).status, 404);
}

// A folder that is missing or can't be read counts as 0, because the iterator becomes the end
// iterator on an error. On `/proc/self/fd` the count includes the descriptor of the iteration
// itself, equally in every sample, so differences are unaffected.
std::size_t entries(const std::filesystem::path& folder) {
  std::size_t count = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator(folder, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++count;
  return count;
}

// The condition is tested before the clock, so it runs at least once, and once more after the last
// sleep. `done` runs on the calling thread and may therefore use the test's own state without a
// lock.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The answers that `serve` gives, by path. Replies hold it shared, so one that comes after a
// failed test ended touches nothing of that test.
class Answers {
 public:
  static Reply keep(const std::shared_ptr<Answers>& answers, std::string path) {
    return [answers, path = std::move(path)](Response response) {
      std::lock_guard lock(answers->mutex_);
      // A multimap keeps a second answer for the same path as well, so the total matches the
      // number of requests and not of distinct paths.
      answers->kept_.emplace(path, std::move(response));
      answers->answered_.notify_all();
    };
  }
  bool wait(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so answers that came before the call count too.
    // The result is false if the limit passes with fewer than `count`.
    return answered_.wait_for(lock, limit, [&] { return kept_.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }
  std::size_t count(int status) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(kept_.begin(), kept_.end(),
                      [&](const auto& kept) { return kept.second.status == status; }));
  }
  // Returns a copy, so the caller reads it without the lock while other replies still arrive. No
  // value means that the path has not been answered yet.
  std::optional<Response> of(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(path);
    if (found == kept_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  std::multimap<std::string, Response> kept_;
};

// A launcher signed in on the in-process stand-in service.
class ImageFetches : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service has to run before its address is used below, and the device key has to be
    // registered to a user before `login` can succeed.
    ASSERT_TRUE(service.start());
    auto config = core::Config::system(service.base_url(), {service.publish_key()});
    ASSERT_TRUE(config) << config.error().text();
    config->data_folder = data;
    config->library_folder = folder.path() / "library";
    auto opened = core::Launcher::open(*config);
    ASSERT_TRUE(opened) << opened.error().text();
    launcher = *opened;
    uid = service.add_user("alice");
    service.add_device(uid, launcher->service_client->public_key(), "desk");
    ASSERT_TRUE(launcher->service_client->login());
  }

  // Fetches that still wait on the service end once it stops; the places they hold are
  // process-wide, so the next test must not find them taken.
  void TearDown() override {
    service.stop();
    EXPECT_TRUE(eventually([&] { return answers->count() == asked; }, std::chrono::seconds(60)));
  }

  void ask(const std::string& path, std::chrono::milliseconds time_limit = fetch_time_limit) {
    // Counted before the call, since the reply may come at once; `TearDown` waits until the
    // answers reach this number.
    ++asked;
    serve(path, launcher, Answers::keep(answers, path), time_limit);
  }

  // Installs a game that ends at once.
  void install_game(const std::string& game) {
    service.add_game(devservice::GameInfo{.id = game, .title = game});
    auto added = service.add_build(game, "1.0", "linux-x86_64",
                                   {{"bin/game.sh", "#!/bin/sh\nexit 0\n", true}},
                                   devservice::BuildOptions{.launch = "bin/game.sh"});
    ASSERT_TRUE(added) << added.error();
    ASSERT_TRUE(launcher->refresh_catalog());
    // Subscribed before the install begins, so its closing event can't be missed.
    auto events = launcher->subscribe();
    ASSERT_TRUE(launcher->install(game));
    ASSERT_TRUE(eventually(
        [&] {
          // Takes one event per poll and drops those with other names, so progress events ahead of
          // the awaited one only cost a few polls.
          auto event = events.try_recv();
          return event && event->name() == "installed";
        },
        std::chrono::seconds(30)))
        << "the game was not installed";
  }

  // Requests of the service under `prefix`, and those of them it has answered.
  std::size_t logged(const std::string& prefix, bool answered_only = false) const {
    const auto seen = service.requests("GET", prefix);
    // A status of 0 marks a request that has arrived but has no answer yet.
    return static_cast<std::size_t>(std::count_if(
        seen.begin(), seen.end(), [&](const auto& r) { return !answered_only || r.status != 0; }));
  }

  devservice::Service service;
  TempFolder folder;
  // Built from `folder`, so it must stay declared after it: members are initialised in the order
  // of declaration.
  const core::Paths data{folder.path() / "data"};
  std::shared_ptr<core::Launcher> launcher;
  std::string uid;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  std::size_t asked = 0;
};

// Lets held requests of the service go on when the test is done with them, or when it ends
// early, so no failed check leaves them waiting.
class Release {
 public:
  // May be called once per object, as a promise hands out its future only once; the shared form
  // lets many held requests wait on it.
  std::shared_future<void> future() { return released_.get_future().share(); }
  void now() {
    // Setting a promise twice throws, and the destructor calls this again after an explicit
    // release, hence the flag. As a local of the test body, the object is destroyed before
    // `TearDown` stops the service.
    if (!done_) released_.set_value();
    done_ = true;
  }
  ~Release() { now(); }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

// Many covers of a service that answers slowly: the fetches wait their turn without holding
// a thread or a connection each, while cached images, the session file written for a start
// and other work go on.
TEST_F(ImageFetches, ASlowServiceTakesBoundedThreadsAndFiles) {
  using namespace std::chrono_literals;
  constexpr std::size_t count = 1500;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i)
    names.push_back(service.add_asset("cover " + std::to_string(i), "png"));
  const std::string picture = service.add_picture("\x89PNG\r\n\x1A\npicture");
  service.set_user_picture(uid, picture);
  install_game("demo");
  const std::string cached_png = "\x89PNG\r\n\x1A\ncached";
  const std::string cached = proto::hash::sha256_hex(cached_png) + ".png";
  const auto assets = data.cache("assets");
  std::filesystem::create_directories(assets);
  // Written straight to disk and never added to the service, so a 200 for it can only come from
  // the cache.
  std::ofstream(assets / cached, std::ios::binary) << cached_png;
  (void)core::runtime::blocking([] { return 0; });  // the blocking pool's threads start once
  // The baseline is taken after the install and the pool's start, so that their threads and
  // descriptors aren't charged to the covers.
  const auto files_before = entries("/proc/self/fd");
  const auto threads_before = entries("/proc/self/task");

  // The covers that take the places wait until the checks below are done; each is given
  // longer than those checks may take.
  Release covers;
  // Only asset requests are held, and only as many as there are places; pictures, which the start
  // below needs, are answered normally.
  service.fault("GET", "/v1/assets/", fetches_at_once, devservice::Fault::hold(covers.future()));
  for (const auto& name : names) ask("/asset/" + name, 120s);
  ASSERT_TRUE(eventually([&] { return logged("/v1/assets/") == fetches_at_once; }, 10s));

  ask("/asset/" + cached);
  // Run on its own thread so that the wait can be bounded; called directly, a blocked start would
  // hang the test.
  auto playing = std::async(std::launch::async, [&] { return launcher->play("demo"); });
  const bool alone = playing.wait_for(10s) == std::future_status::ready;
  // The verdict is already stored in `alone`. Without this release, `get` below would block on a
  // start that waits for the covers.
  if (!alone) covers.now();  // lets the start end
  const auto played = playing.get();
  ASSERT_TRUE(alone) << "the start waited for the covers";
  ASSERT_TRUE(played) << played.error().text();
  // No cover has been answered yet, which shows that the start finished while all of them were
  // still held.
  EXPECT_EQ(logged("/v1/assets/", true), 0u);
  auto session = core::files::read_json<core::SessionFile>(data.session_file("demo"));
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->picture_file, core::paths::to_text(data.picture(picture)));
  EXPECT_TRUE(std::filesystem::is_regular_file(data.picture(picture)));
  EXPECT_TRUE(launcher->set_settings(core::Settings{}));
  EXPECT_TRUE(eventually(
      [&] {
        const auto served = answers->of("/asset/" + cached);
        return served && served->status == 200;
      },
      10s))
      << "a cached image is served while the covers wait";
  std::size_t most_files = 0, most_threads = 0;
  // Keeps the peak of samples taken every 20 ms, about 60 in all, since a single look could miss a
  // short burst.
  for (const auto sampling = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - sampling < 1200ms;) {
    most_files = std::max(most_files, entries("/proc/self/fd"));
    most_threads = std::max(most_threads, entries("/proc/self/task"));
    std::this_thread::sleep_for(20ms);
  }
  // Allows one thread for each running fetch and a few spare. A thread or a connection for each of
  // the 1500 covers would far exceed both bounds.
  EXPECT_LE(most_threads, threads_before + fetches_at_once + 8);
  EXPECT_LE(most_files, files_before + 64);
  EXPECT_EQ(logged("/v1/assets/"), fetches_at_once) << "the others wait their turn";

  covers.now();
  // The 1500 covers and the cached image make 1501 answers; the player's picture was not asked for
  // through `serve`.
  EXPECT_TRUE(answers->wait(count + 1, 120s)) << answers->count() << " answered";
  EXPECT_EQ(answers->count(200), count + 1);
}

// Images that the service trickles, a byte every 200 ms, keep their places for the time a
// fetch is given and then fail as a failed image does; the cover asked after them, waiting
// for a place meanwhile, still gets that whole time once it runs: its answer, held back for
// half of that time, would be too late on a clock started when it was asked.
TEST_F(ImageFetches, TrickledImagesGiveUpTheirPlaces) {
  using namespace std::chrono_literals;
  // At a byte every 200 ms, about 5 of the 4096 bytes arrive within this second and the whole
  // image would take some 819 s. Data keeps flowing, so only a limit on the whole fetch ends it,
  // not one on idle time.
  constexpr auto time_limit = 1s;
  const auto trickle = devservice::Fault::trickle(1, 200ms);
  std::vector<std::string> slow;
  // Makes one asset fewer than there are places; the picture below takes the last one, which shows
  // that both kinds share the same places. A different letter for each gives every asset its own
  // content.
  for (std::size_t i = 0; i + 1 < fetches_at_once; ++i) {
    const auto name = service.add_asset(std::string(4096, static_cast<char>('a' + i)), "png");
    service.fault("GET", "/v1/assets/" + name, 1, trickle);
    slow.push_back("/asset/" + name);
  }
  const auto picture = service.add_picture(std::string(4096, 'p'));
  service.fault("GET", "/v1/pictures/" + picture, 1, trickle);
  slow.push_back("/picture/" + picture);
  const std::string cover_png = "\x89PNG\r\n\x1A\ncover";
  const auto cover_name = service.add_asset(cover_png, "png");
  // Asked near 0 s, the cover gets a place near 1 s and its answer near 1.5 s: within its own
  // second, but past one counted from the asking.
  service.fault("GET", "/v1/assets/" + cover_name, 1, devservice::Fault::stall(500ms));
  const auto cover = "/asset/" + cover_name;

  const auto started = std::chrono::steady_clock::now();
  for (const auto& path : slow) ask(path, time_limit);
  // The cover may be asked only when every place is taken, or it could get one at once and never
  // have to wait.
  ASSERT_TRUE(eventually(
      [&] { return logged("/v1/assets/") + logged("/v1/pictures/") == fetches_at_once; }, 5s));
  ask(cover, time_limit);
  ASSERT_TRUE(answers->wait(slow.size() + 1, 20s)) << "a trickled image kept its place";

  const auto loaded = answers->of(cover);
  // The places come free only when the trickled fetches run out of time, so a shorter total would
  // mean that the cover had not waited for one.
  EXPECT_GE(std::chrono::steady_clock::now() - started, time_limit);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, 200);
  EXPECT_EQ(std::string(loaded->body.begin(), loaded->body.end()), cover_png);
  for (const auto& path : slow) {
    const auto failed = answers->of(path);
    ASSERT_TRUE(failed) << path;
    EXPECT_EQ(failed->status, 404) << path;
    EXPECT_TRUE(failed->headers.empty());
    EXPECT_TRUE(failed->body.empty());
  }
  // Fetches that were cut off must leave nothing in the cache, not even a partial file. The count
  // for the pictures is 0 whether their folder is empty or was never created.
  EXPECT_EQ(entries(data.cache("assets")), 1u) << "only the cover is kept";
  EXPECT_EQ(entries(data.root / "cache" / "pictures"), 0u);
}

}  // namespace
}  // namespace quarvel::app::images
