// Engine::download: one transfer per distinct content, three at a time in digest order, one
// combined progress, and the first real failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "quarvel/core/runtime.hpp"
#include "quarvel/proto/panic.hpp"
#include "staging_test_support.hpp"

namespace quarvel::core::testing {
namespace {

using devservice::Fault;
using proto::manifest::FileEntry;

// Fixture for whole downloads: contents are put into the service with stored, fetched into dest
// through work, and the progress calls are logged. The compressed bodies are kept so that a part
// file can be compared with what the service sends.
class EngineDownloadTest : public EngineTest {
 protected:
  // Stores the content and answers its file entry.
  FileEntry stored(const std::string& path, const std::string& content, bool exec = false) {
    auto digest = service.put_content(content);
    EXPECT_TRUE(digest);
    // Keyed by digest, so storing the same content twice leaves one body.
    bodies[*digest] = *devservice::publish::compress(content);
    return {path, content.size(), *digest, exec};
  }

  Result<void> download(const std::vector<FileEntry>& entries) {
    // The engine takes pointers to the entries, so they must stay alive and unmoved until the call
    // returns.
    std::vector<const FileEntry*> files;
    for (const auto& entry : entries) files.push_back(&entry);
    return engine.download(files, folder / "dest", folder / "work", cancel, progress.callback());
  }

  // Part files are named by digest and not by path, which lets several paths share one transfer.
  std::filesystem::path part(const std::string& sha256) const {
    return folder / "work" / (sha256 + ".part");
  }

  std::map<std::string, std::string> bodies;  // compressed, by digest
  runtime::CancelToken cancel;
  ProgressLog progress;
};

TEST_F(EngineDownloadTest, SharedContentIsFetchedOnceForEveryPath) {
  const auto shared = noise(70'000, 1);
  const auto other = noise(50'000, 2);
  const std::vector<FileEntry> entries = {stored("a.bin", shared), stored("sub/dir/b.bin", shared),
                                          stored("tool", other, true)};
  auto done = download(entries);
  ASSERT_TRUE(done) << text(done);

  EXPECT_EQ(slurp(folder / "dest" / "a.bin"), shared);
  EXPECT_EQ(slurp(folder / "dest" / "sub" / "dir" / "b.bin"), shared);
  EXPECT_EQ(slurp(folder / "dest" / "tool"), other);
  EXPECT_EQ(mode_of(folder / "dest" / "tool"), 0755u);
  EXPECT_EQ(mode_of(folder / "dest" / "a.bin"), 0644u);
  // Three entries but two distinct digests, hence two requests.
  EXPECT_EQ(blob_requests().size(), 2u);
  EXPECT_TRUE(names_in(folder / "work").empty());

  const auto calls = progress.calls();
  // The shared content counts once: 70,000 + 50,000 = 120,000 bytes, not 190,000.
  const std::uint64_t total = shared.size() + other.size();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), Report(0, total));
  EXPECT_EQ(calls.back(), Report(total, total));
  for (const auto& [done, all] : calls) {
    EXPECT_EQ(all, total);
    EXPECT_LE(done, total);
  }
}

TEST_F(EngineDownloadTest, AContentTakesTheSizeOfItsFirstEntry) {
  const auto content = noise(40'000, 3);
  auto first = stored("one", content);
  auto second = first;
  second.path = "two";
  // A false size for the same digest. Were it used, the total would be 1 or the two sizes added
  // up; the expected total is the first entry's 40,000.
  second.size = 1;
  ASSERT_TRUE(download({first, second}));
  EXPECT_EQ(slurp(folder / "dest" / "two"), content);
  EXPECT_EQ(progress.calls().front().second, content.size());
  EXPECT_EQ(blob_requests().size(), 1u);
}

TEST_F(EngineDownloadTest, AnEmptyListReportsNothingToDo) {
  ASSERT_TRUE(download({}));
  EXPECT_EQ(progress.calls(), std::vector<Report>{Report(0, 0)});
  // With nothing to fetch, not even the work folder is made.
  EXPECT_FALSE(std::filesystem::exists(folder / "work"));
  EXPECT_TRUE(blob_requests().empty());
}

TEST_F(EngineDownloadTest, ThreeTransfersRunAtOnceInDigestOrder) {
  std::vector<FileEntry> entries;
  for (int i = 0; i < 7; ++i)
    entries.push_back(stored("f" + std::to_string(i), noise(20'000, 10 + i)));
  // A stalled request is logged with status 0 until its stall ends.
  service.fault("GET", "/v1/blobs/", 7, Fault::stall(300ms));
  std::atomic<bool> finished{false};
  std::size_t most = 0;
  std::jthread watcher([&] {
    while (!finished) {
      auto requests = blob_requests();
      // Requests still at status 0 are the ones in flight; the highest count seen is the number of
      // transfers at once.
      most = std::max<std::size_t>(most, std::count_if(requests.begin(), requests.end(),
                                                       [](auto& r) { return r.status == 0; }));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto done = download(entries);
  // Set before any assertion can leave the test: the watcher ignores stop requests, so the
  // jthread's destructor would otherwise wait for it without end. The join also makes it valid to
  // read most, which is not atomic.
  finished = true;
  watcher.join();
  ASSERT_TRUE(done) << text(done);
  EXPECT_EQ(most, 3u);

  std::vector<std::string> digests;
  for (const auto& entry : entries) digests.push_back(entry.sha256);
  std::sort(digests.begin(), digests.end());
  auto requests = blob_requests();
  ASSERT_EQ(requests.size(), 7u);
  // Compared as a set, because the first three start together and may be logged in any order.
  std::set<std::string> first_three;
  for (int i = 0; i < 3; ++i)
    first_three.insert(requests[i].path.substr(std::string("/v1/blobs/").size()));
  EXPECT_EQ(first_three, std::set<std::string>(digests.begin(), digests.begin() + 3));
}

TEST_F(EngineDownloadTest, AFinalFailureStopsTheOthers) {
  std::vector<FileEntry> entries;
  for (int i = 0; i < 5; ++i)
    entries.push_back(stored("f" + std::to_string(i), noise(300'000, 20 + i)));
  // The lowest digest starts in the first group, so its failure meets transfers that are still
  // running.
  auto missing = std::min_element(entries.begin(), entries.end(),
                                  [](auto& a, auto& b) { return a.sha256 < b.sha256; });
  service.remove_blob(missing->sha256);
  // The others trickle, so that they are still running when the first one fails.
  service.fault("GET", "/v1/blobs/", 10, Fault::trickle(8 * 1024, 10ms));
  auto done = download(entries);
  ASSERT_FALSE(done);
  const auto* refused = done.error().get<CoreError::Service>();
  ASSERT_NE(refused, nullptr) << done.error().text();
  // The 404 is reported, not the cancellation that it causes in the other jobs.
  EXPECT_EQ(refused->status, 404);
  EXPECT_FALSE(std::filesystem::exists(folder / "dest" / missing->path));
  // The jobs after the failure started in turn and ended before anything arrived.
  EXPECT_LE(blob_requests().size(), 3u);
  // The others are stopped without touching the caller's token, which the caller may still want to
  // use.
  EXPECT_FALSE(cancel.is_cancelled());
}

TEST_F(EngineDownloadTest, CancellingStopsEveryTransferAndKeepsWhatArrived) {
  std::vector<FileEntry> entries;
  for (int i = 0; i < 4; ++i)
    entries.push_back(stored("f" + std::to_string(i), noise(600'000, 30 + i)));
  // Bodies of about 600,000 bytes at 4 KiB per 10 ms take some 1.5 seconds, so the cancellation
  // after 500 ms lands in the middle.
  service.fault("GET", "/v1/blobs/", 10, Fault::trickle(4 * 1024, 10ms));
  std::jthread canceller([this] {
    std::this_thread::sleep_for(500ms);
    cancel.cancel();
  });
  auto done = download(entries);
  EXPECT_EQ(done.error(), CoreError::cancelled());
  std::size_t kept = 0;
  for (const auto& [digest, body] : bodies) {
    if (!std::filesystem::exists(part(digest))) continue;
    const auto partial = slurp(part(digest));
    // What was kept must be an exact prefix of the compressed body, or a later run could not
    // resume from it.
    EXPECT_EQ(partial, body.substr(0, partial.size()));
    kept += partial.empty() ? 0 : 1;
  }
  // Three of the four had a transfer; the fourth was still waiting for its turn.
  EXPECT_EQ(kept, 3u);
}

TEST_F(EngineDownloadTest, ARealFailureReplacesAnEarlierCancellation) {
  const auto slow = stored("slow", noise(400'000, 40));
  const auto broken = stored("broken", noise(40'000, 41));
  service.fault("GET", "/v1/blobs/" + slow.sha256, 1, Fault::trickle(4 * 1024, 10ms));
  // The broken job's part file cannot be opened, and it learns so only after the slow job
  // ended with the caller's cancellation (closing its part file on the way out).
  FaultySystem system;
  // Atomic, since one job's thread sets it while another's waits for it.
  std::atomic<bool> slow_closed{false};
  system.before = [&](Call call, const std::filesystem::path& path) {
    // A close after the cancellation is taken as the slow job's way out.
    if (call == Call::Close && cancel.is_cancelled()) slow_closed = true;
    if (call != Call::Open || path != part(broken.sha256)) return;
    while (!slow_closed) std::this_thread::sleep_for(1ms);
    // The close comes slightly before the job's result is recorded, so the broken job waits a
    // little longer to be surely second.
    std::this_thread::sleep_for(100ms);
    // A folder at the part file's path makes the open that follows fail with an I/O error.
    std::filesystem::create_directories(path);
  };
  files::UseSystem use(system);
  // Cancelled once the broken job's request was answered, however slow the machine.
  std::jthread canceller([&] {
    // Gives up after about 10 seconds, so a request that is not answered cannot hang the test
    // here.
    for (int i = 0; i < 1000; ++i) {
      const auto asked = service.requests("GET", "/v1/blobs/" + broken.sha256);
      if (!asked.empty() && asked[0].status != 0) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  auto done = download({slow, broken});
  ASSERT_FALSE(done);
  // The cancellation came first in time, yet the I/O error is what the caller gets.
  EXPECT_TRUE(done.error().is<CoreError::Io>()) << done.error().text();
}

TEST_F(EngineDownloadTest, ABrokenInvariantInOneJobStopsTheOthers) {
  std::vector<FileEntry> entries;
  for (int i = 0; i < 6; ++i)
    entries.push_back(stored("f" + std::to_string(i), noise(300'000, 50 + i)));
  service.fault("GET", "/v1/blobs/", 10, Fault::trickle(8 * 1024, 10ms));
  // Built by hand because the fixture's download passes its own progress log.
  std::vector<const FileEntry*> files;
  for (const auto& entry : entries) files.push_back(&entry);
  std::atomic<int> calls{0};
  const engine::Progress breaks_once = [&](std::uint64_t, std::uint64_t) {
    // The first call is the opening report of 0 bytes, so the second comes from a running job.
    // Comparing with exactly 2 makes one call panic and lets later ones pass; the counter is
    // atomic because jobs may report from different threads.
    if (++calls == 2) proto::panic("a progress report broke");
  };
  // The panic has to come out of download as the same exception, not as an error result.
  EXPECT_THROW(engine.download(files, folder / "dest", folder / "work", cancel, breaks_once),
               proto::Panic);
  // The jobs after the broken one never started a transfer.
  EXPECT_LE(blob_requests().size(), 3u);
}

}  // namespace
}  // namespace quarvel::core::testing
