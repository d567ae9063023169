// The catalogue refresh, its cache file and entity tag, the offline / online bookkeeping and
// the catalogue timer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher_test_support.hpp"
#include "quarvel/core/launcher.hpp"

namespace quarvel::core::testing {
namespace {

using namespace std::chrono_literals;
using devservice::Fault;

// Adds to the launcher fixture a count of catalogue requests as the service logged them, which
// lets the tests see refreshes made by the timer as well as their own.
class CatalogRefresh : public LauncherTest {
 protected:
  std::size_t catalog_requests() const { return service.requests("GET", "/v1/catalog").size(); }

  // Waits until the stand-in has seen `count` catalogue requests.
  bool until_requests(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
    // Polls a clock that does not jump with the system time. More requests than `count` also end
    // the wait with true.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (catalog_requests() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

TEST_F(CatalogRefresh, EntityTagCacheAnd304) {
  service.add_game(devservice::GameInfo{.id = "demo", .title = "Demo"});
  auto launcher = open();
  ASSERT_TRUE(launcher);
  enrol(*launcher);
  auto events = launcher->subscribe();
  // The result tells whether the catalogue changed: true after a full answer, false after a 304.
  ASSERT_EQ(launcher->refresh_catalog(), true);
  auto first = service.requests("GET", "/v1/catalog");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].if_none_match) << "no tag held yet";
  auto cached = files::read_json<CachedCatalog>(data().cache("catalog.json"));
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->etag, service.catalog_etag());
  EXPECT_EQ((*cached)->catalog.games.size(), 1u);
  EXPECT_EQ(launcher->catalog(), (*cached)->catalog);
  EXPECT_EQ(launcher->account().state_name(), "signed_in") << "signed in after the fetch";
  // The first fetch also signs the account in, which is why "account" comes before "catalog".
  EXPECT_EQ(drain(events), (std::vector<std::string>{"account", "catalog"}));

  const std::string before = slurp(data().cache("catalog.json"));
  ASSERT_EQ(launcher->refresh_catalog(), false);
  EXPECT_EQ(service.requests("GET", "/v1/catalog").back().if_none_match, service.catalog_etag());
  // A 304 leaves the cache file byte for byte as it was and raises no event.
  EXPECT_EQ(slurp(data().cache("catalog.json")), before);
  EXPECT_TRUE(drain(events).empty());

  service.set_catalog_body(R"({"games":[]})");
  ASSERT_EQ(launcher->refresh_catalog(), true);
  EXPECT_EQ(drain(events), std::vector<std::string>{"catalog"});
  EXPECT_EQ(launcher->catalog()->games.size(), 0u);
}

// "Unchanged" needs a tag that was sent: a 304 to a request without one is an error.
TEST_F(CatalogRefresh, NotModifiedWithoutATagIsAnError) {
  service.add_game(devservice::GameInfo{.id = "demo", .title = "Demo"});
  auto launcher = open();
  ASSERT_TRUE(launcher);
  enrol(*launcher);
  auto events = launcher->subscribe();
  service.fault("GET", "/v1/catalog", 1, Fault::answer(304));
  auto refreshed = launcher->refresh_catalog();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(),
            CoreError::service("bad_response", "the service answered HTTP 304", 304));
  EXPECT_FALSE(launcher->catalog());
  EXPECT_FALSE(std::filesystem::exists(data().cache("catalog.json")));
  EXPECT_EQ(drain(events), std::vector<std::string>{}) << "no catalogue event";
  // The 304 was set up for one request, so this one gets the real catalogue; the earlier error
  // left nothing behind that blocks it.
  ASSERT_EQ(launcher->refresh_catalog(), true);
}

// A hand-edited cache whose tag cannot be sent as a header: the refresh goes out without
// one, instead of failing as offline every time.
TEST_F(CatalogRefresh, CachedTagThatIsNoHeaderValueCountsAsNone) {
  // The three tags hold a line break, a DEL and bytes outside ASCII.
  for (const std::string tag : {"\"a\nb\"", "\"\x7f\"", "caf\xc3\xa9"}) {
    CachedCatalog cached{tag, proto::api::Catalog{}};
    ASSERT_TRUE(files::write_json(data().cache("catalog.json"), cached));
    auto launcher = open();
    ASSERT_TRUE(launcher);
    enrol(*launcher);
    auto events = launcher->subscribe();
    service.clear_requests();
    auto refreshed = launcher->refresh_catalog();
    ASSERT_TRUE(refreshed) << refreshed.error().text();
    // A full answer counts as changed even though no game was added on either side.
    EXPECT_EQ(*refreshed, true);
    EXPECT_FALSE(service.requests("GET", "/v1/catalog").at(0).if_none_match);
    auto names = drain(events);
    // Other events may come with the refresh; only "offline" would mean that the tag had spoilt
    // the request.
    EXPECT_EQ(std::count(names.begin(), names.end(), "offline"), 0);
    close(launcher);
  }
  // A tag that is a header value still goes out unchanged.
  ASSERT_TRUE(files::write_json(data().cache("catalog.json"),
                                CachedCatalog{"W/\"x\ty\"", proto::api::Catalog{}}));
  auto launcher = open();
  ASSERT_TRUE(launcher);
  enrol(*launcher);
  ASSERT_TRUE(launcher->refresh_catalog());
  EXPECT_EQ(service.requests("GET", "/v1/catalog").back().if_none_match, "W/\"x\ty\"");
}

TEST_F(CatalogRefresh, OfflineCountAndOnline) {
  auto launcher = open();
  ASSERT_TRUE(launcher);
  enrol(*launcher);
  auto events = launcher->subscribe();
  // One refresh: the answer forced on it (none lets the service answer normally), the events it
  // must raise and the wait until the timer's next refresh.
  struct Step {
    std::optional<Fault> fault;
    std::vector<std::string> events;
    std::chrono::seconds wait;
  };
  // Offline answers double the wait, 5 s, 10 s, 20 s, and a success puts it back to 600 s, so the
  // next 503 starts at 5 s again. A 500 shows that the service is reachable: the refresh fails,
  // but without an offline event or a back-off.
  const std::vector<Step> steps = {
      {Fault::answer(503), {"offline"}, 5s},
      {Fault::answer(502), {"offline"}, 10s},
      {Fault::answer(504), {"offline"}, 20s},
      {std::nullopt, {"account", "online", "catalog"}, 600s},
      {Fault::answer(503), {"offline"}, 5s},
      {Fault::answer(500, "boom", "it broke"), {}, 600s},
      {std::nullopt, {}, 600s},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (step.fault) service.fault("GET", "/v1/catalog", 1, *step.fault);
    auto refreshed = launcher->refresh_catalog();
    EXPECT_EQ(refreshed.has_value(), !step.fault) << i;
    EXPECT_EQ(drain(events), step.events) << i;
    EXPECT_EQ(launcher->catalog_wait(), step.wait) << i;
  }
}

TEST_F(CatalogRefresh, FailedCacheWriteKeepsTheHeldCatalogue) {
  auto launcher = open();
  ASSERT_TRUE(launcher);
  enrol(*launcher);
  ASSERT_TRUE(launcher->refresh_catalog());
  const auto held = launcher->catalog();
  // Added after the first fetch, so the next refresh gets a new catalogue and has something to
  // write.
  service.add_game(devservice::GameInfo{.id = "demo", .title = "Demo"});
  auto events = launcher->subscribe();
  FaultySystem faulty;
  // With the rename failing, the new cache file cannot take the old one's place. The refresh must
  // then report an I/O error and keep the held catalogue, so that memory and disk do not drift
  // apart.
  faulty.fail = Call::Rename;
  {
    files::UseSystem use(faulty);
    auto failed = launcher->refresh_catalog();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<CoreError::Io>());
  }
  EXPECT_EQ(launcher->catalog(), held);
  EXPECT_TRUE(drain(events).empty());
  // The old tag goes out again, so the whole catalogue comes again.
  ASSERT_EQ(launcher->refresh_catalog(), true);
  EXPECT_EQ(launcher->catalog()->games.size(), 1u);
}

TEST_F(CatalogRefresh, TimerWaitsFirstAndBacksOffWhenWoken) {
  auto made = quick();
  made.catalog_interval = 300ms;
  made.backoff_start = 30ms;
  auto launcher = open(made);
  ASSERT_TRUE(launcher);
  enrol(*launcher);
  // 100 ms is well inside the 300 ms interval, so a request seen by now would mean that the timer
  // fired at once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(catalog_requests(), 0u) << "the timer waits before its first refresh";
  ASSERT_TRUE(until_requests(1));

  // An offline refresh of another caller wakes the timer into its back-off.
  made.catalog_interval = 10min;
  close(launcher);
  launcher = open(made);
  ASSERT_TRUE(launcher);
  service.clear_requests();
  service.fault("GET", "/v1/catalog", 1, Fault::answer(503));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(launcher->refresh_catalog());
  // The first request is the failed call above, the second the timer's. With an interval of 10
  // min, a second request within 2 s can only come from the 30 ms back-off.
  ASSERT_TRUE(until_requests(2, 2s)) << "refreshed after the back-off, not after 10 min";
  EXPECT_GE(std::chrono::steady_clock::now() - began, 30ms);
  close(launcher);
}

TEST_F(CatalogRefresh, TimerEndsWithTheLauncher) {
  auto made = quick();
  made.catalog_interval = 50ms;
  auto launcher = open(made);
  ASSERT_TRUE(launcher);
  close(launcher);
  // Counted after the close, since a refresh may have gone out before it. The 200 ms that follow
  // would fit four intervals of 50 ms.
  const auto seen = catalog_requests();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(catalog_requests(), seen);
}

}  // namespace
}  // namespace quarvel::core::testing
