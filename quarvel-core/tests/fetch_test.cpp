// One content through Downloader::run against the stand-in service: resumption, the three
// kinds of answer to a range, retries, damaged bodies and cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "quarvel/core/download.hpp"
#include "quarvel/core/runtime.hpp"
#include "staging_test_support.hpp"

namespace quarvel::core::testing {
namespace {

using devservice::Fault;

// Fixture for a single content: the service holds it compressed, and each test arranges a part
// file or a scripted fault, runs the job and looks at the output, the part file, the requests and
// the reported progress.
class DownloaderTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto digest = service.put_content(content);
    ASSERT_TRUE(digest);
    sha256 = *digest;
    // Compressed here as well, so that tests can write a true prefix of the served body as a part
    // file.
    body = *devservice::publish::compress(content);
    // The tests cut and resume at offsets such as 100,000 and 120,000, which have to lie well
    // inside the body.
    ASSERT_GT(body.size(), 200'000u);
  }

  // No retries by default, so that a test sees the first failure itself. The short delay keeps the
  // retrying tests quick. The client is borrowed from the engine and must not outlive it.
  download::Downloader downloader(std::uint32_t retries = 0) const {
    return {folder / "work", 5ms, retries, engine.service_client.get(), cancel};
  }
  download::Job job() const { return {sha256, {{out, false}}, content.size()}; }
  std::filesystem::path part() const { return folder / "work" / (sha256 + ".part"); }

  // Reports pile up over several runs in one test unless they are cleared in between.
  Result<void> run(std::uint32_t retries = 0) {
    return downloader(retries).run(job(), [this](std::uint64_t done) { reports.push_back(done); });
  }

  // Runs the job without retries and checks that the content arrived.
  void run_to_the_end() {
    auto ran = run();
    ASSERT_TRUE(ran) << text(ran);
    EXPECT_EQ(slurp(out), content);
  }

  // An absent request and a request without a range both answer nullopt; the expectation tells
  // them apart.
  std::optional<std::string> range_of(std::size_t request) {
    auto requests = blob_requests();
    EXPECT_GT(requests.size(), request);
    return requests.size() > request ? requests[request].range : std::nullopt;
  }

  const std::string content = noise(300 * 1024, 7);
  std::string sha256;
  std::string body;
  runtime::CancelToken cancel;
  // The folder belongs to the base class and so exists before this initializer uses it.
  std::filesystem::path out = folder / "out" / "file.bin";
  std::vector<std::uint64_t> reports;
};

TEST_F(DownloaderTest, FetchesPlacesAndRemovesThePartFile) {
  ASSERT_NO_FATAL_FAILURE(run_to_the_end());
  EXPECT_EQ(mode_of(out), 0644u);
  EXPECT_FALSE(std::filesystem::exists(part()));
  ASSERT_EQ(blob_requests().size(), 1u);
  EXPECT_EQ(range_of(0), std::nullopt);
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_LE(reports[reports.size() - 2], content.size());
  EXPECT_EQ(reports.back(), content.size());
}

TEST_F(DownloaderTest, ResumesAPartFileFromItsLength) {
  put(part(), body.substr(0, 100'000));
  ASSERT_NO_FATAL_FAILURE(run_to_the_end());
  EXPECT_EQ(range_of(0), "bytes=100000-");
  ASSERT_FALSE(reports.empty());
  // The bytes already there count: the first report is beyond their share.
  EXPECT_GE(reports.front(), 100'000u * content.size() / body.size());
}

TEST_F(DownloaderTest, AWholePartFileIsDecodedWithoutABody) {
  put(part(), body);
  ASSERT_NO_FATAL_FAILURE(run_to_the_end());
  // The range starts right at the end of the body, so the service has nothing to send and answers
  // 416. Here that means the part file is complete.
  EXPECT_EQ(range_of(0), "bytes=" + std::to_string(body.size()) + "-");
  EXPECT_EQ(blob_requests()[0].status, 416);
  // No bytes are transferred, so the placed content is the one report.
  EXPECT_EQ(reports, std::vector<std::uint64_t>{content.size()});
}

TEST_F(DownloaderTest, AWholeBodyForARangeRewritesThePartFile) {
  put(part(), body.substr(0, 250'000));
  // The service answers 200 with the whole body. Appending that to the 250,000 bytes already there
  // would damage the file, so it must be written from the start.
  service.fault("GET", "/v1/blobs/", 1, Fault::ignore_range());
  ASSERT_NO_FATAL_FAILURE(run_to_the_end());
  EXPECT_EQ(blob_requests()[0].range, "bytes=250000-");
  EXPECT_EQ(blob_requests()[0].status, 200);
  // Counted from byte 0 again.
  EXPECT_LT(reports.front(), 250'000u * content.size() / body.size());
}

TEST_F(DownloaderTest, ACutTransferKeepsWhatArrivedAndTheNextRunResumes) {
  service.fault("GET", "/v1/blobs/", 1, Fault::cut(120'000));
  auto cut = run();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is<CoreError::Offline>()) << cut.error().text();
  // All that arrived before the cut stays on disk for the next run.
  EXPECT_EQ(std::filesystem::file_size(part()), 120'000u);
  EXPECT_FALSE(std::filesystem::exists(out));

  ASSERT_NO_FATAL_FAILURE(run_to_the_end());
  EXPECT_EQ(range_of(1), "bytes=120000-");
}

TEST_F(DownloaderTest, FailuresThatMayPassAreRetriedAndTheOthersAreNot) {
  // What one scripted failure should lead to when three retries are allowed.
  struct Case {
    std::string name;
    Fault fault;
    bool retried;
    std::optional<std::string> second_range;  // of the retry
    bool progress_falls;  // the retry starts over from byte 0 after bytes were reported
  };
  // A cut leaves good bytes, so the retry asks for the rest. A 500 or 503 wrote nothing, so there
  // is no range and no progress to lose. Corrupt and short bodies are found out after bytes were
  // reported; their part file is dropped and the count starts over. The 404 and 403 are final
  // answers.
  const std::vector<Case> cases = {
      {"cut", Fault::cut(120'000), true, "bytes=120000-", false},
      {"500", Fault::answer(500, "broken", "inside"), true, std::nullopt, false},
      {"503", Fault::answer(503), true, std::nullopt, false},
      {"corrupt", Fault::corrupt(), true, std::nullopt, true},
      {"short", Fault::short_body(10), true, std::nullopt, true},
      {"404", Fault::answer(404, "not_found"), false, std::nullopt, false},
      {"403", Fault::answer(403, "forbidden"), false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the requests, files and reports of the case before have to
    // go first.
    service.clear_requests();
    std::filesystem::remove_all(folder / "work");
    std::filesystem::remove_all(folder / "out");
    reports.clear();
    service.fault("GET", "/v1/blobs/", 1, c.fault);
    auto ran = run(3);
    auto requests = blob_requests();
    if (c.retried) {
      EXPECT_TRUE(ran) << text(ran);
      EXPECT_EQ(slurp(out), content);
      // The fault is used up by the first request, so the second one succeeds and no more follow.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].range, c.second_range);
      // Unsorted reports mean that the count fell back, which is expected just where the transfer
      // restarted.
      EXPECT_EQ(!std::is_sorted(reports.begin(), reports.end()), c.progress_falls);
      EXPECT_EQ(reports.back(), content.size());
    } else {
      ASSERT_FALSE(ran);
      const auto* refused = ran.error().get<CoreError::Service>();
      ASSERT_NE(refused, nullptr) << ran.error().text();
      EXPECT_EQ(refused->status, requests[0].status);
      EXPECT_EQ(requests.size(), 1u);
    }
  }
}

// Answers meant for a resumed request, given to a first one: a 206 is written from byte 0
// (an empty one is a damaged download, retried) and a 416 is the service's error.
TEST_F(DownloaderTest, RangeAnswersToAFirstRequest) {
  {
    service.fault("GET", "/v1/blobs/", 1, Fault::answer(206));
    auto ran = run(3);
    EXPECT_TRUE(ran) << text(ran);
    auto requests = blob_requests();
    ASSERT_EQ(requests.size(), ran ? 2u : 1u);
    EXPECT_EQ(requests[0].status, 206);
    if (ran) {
      EXPECT_EQ(slurp(out), content);
      // The retry carries no range, since the empty answer left nothing to resume from.
      EXPECT_EQ(requests[1].range, std::nullopt);
    }
  }
  service.clear_requests();
  std::filesystem::remove_all(folder / "work");
  std::filesystem::remove_all(folder / "out");
  // Without a range in the request, a 416 cannot mean that the part file is complete, so it must
  // not lead to decoding.
  service.fault("GET", "/v1/blobs/", 1, Fault::answer(416));
  auto ran = run(3);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), CoreError::service("bad_response", "the service answered HTTP 416", 416))
      << ran.error().text();
  EXPECT_EQ(blob_requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(DownloaderTest, AnErrorStatusLeavesThePartFileAlone) {
  put(part(), body.substr(0, 50'000));
  service.fault("GET", "/v1/blobs/", 1, Fault::answer(404, "not_found"));
  auto ran = run(3);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), CoreError::service("not_found", "scripted failure", 404));
  // The body of an error answer is not content and must not be added to the part file; the 50,000
  // bytes remain good for a later run.
  EXPECT_EQ(slurp(part()), body.substr(0, 50'000));
}

TEST_F(DownloaderTest, ADamagedDownloadRemovesItsPartFile) {
  for (auto fault : {Fault::corrupt(), Fault::short_body(10)}) {
    service.fault("GET", "/v1/blobs/", 1, fault);
    auto ran = run(0);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), CoreError::hash_mismatch(sha256));
    EXPECT_EQ(ran.error().text(), "the download of " + sha256 + " is damaged");
    // Kept, the damaged bytes would be resumed by the next run and spoil that one too.
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(names_in(folder / "work").empty());
  }
}

TEST_F(DownloaderTest, ABodyLongerThanAnyEncodingOfItsContentIsDamaged) {
  // Five bytes in a frame, then a skippable frame of 1 MiB: it would decode, but no encoder
  // makes a body this long for five bytes, and one that never ends must not fill the disk.
  const std::string small = "hello";
  const auto digest = *service.put_content(small);
  // This body hides the fixture's member of the same name for the rest of the test.
  std::string body = zstd_frame(small);
  const std::uint32_t skipped = 1 << 20;
  body += std::string("\x50\x2a\x4d\x18", 4);
  // The frame's length follows as four bytes, lowest first: 1 << 20 gives 00 00 10 00.
  for (int shift = 0; shift < 32; shift += 8) body += static_cast<char>((skipped >> shift) & 0xff);
  body += std::string(skipped, '\0');
  // Stored under the digest of the five bytes, so the job asks for it as if it were their ordinary
  // encoding.
  ASSERT_TRUE(service.put_blob(digest, body));

  const download::Job oversized{digest, {{out, false}}, small.size()};
  auto ran = downloader(1).run(oversized, [](std::uint64_t) {});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), CoreError::hash_mismatch(digest));
  EXPECT_EQ(blob_requests().size(), 2u) << "retried as a damaged download";
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(names_in(folder / "work").empty());
}

TEST_F(DownloaderTest, ADamagedPartFileThatCannotBeRemovedEndsTheJob) {
  FaultySystem system;
  system.before = [&](Call call, const std::filesystem::path& path) {
    // Decided anew before each call: removing this part file fails, and every other call goes
    // through.
    system.fail =
        call == Call::RemoveFile && path == part() ? std::optional(Call::RemoveFile) : std::nullopt;
  };
  system.error = EACCES;
  files::UseSystem use(system);
  service.fault("GET", "/v1/blobs/", 1, Fault::corrupt());
  auto ran = run(3);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().is<CoreError::Io>()) << ran.error().text();
  // With the damaged file still there, another attempt would resume from bad bytes, so the three
  // allowed retries are not used.
  EXPECT_EQ(blob_requests().size(), 1u);
}

TEST_F(DownloaderTest, RetriesAreLimitedAndEachWaitDoubles) {
  service.fault("GET", "/v1/blobs/", 10, Fault::answer(503));
  auto patient = downloader(3);
  patient.retry_delay = 40ms;
  const auto started = std::chrono::steady_clock::now();
  auto ran = patient.run(job(), [](std::uint64_t) {});
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().is<CoreError::Offline>()) << ran.error().text();
  // The first attempt and three retries.
  EXPECT_EQ(blob_requests().size(), 4u);
  // 40 + 80 + 160 ms; without the doubling it would be 120.
  EXPECT_GE(waited, 280ms);
  // A loose upper limit, to leave room for a slow machine.
  EXPECT_LT(waited, 5s);
}

TEST_F(DownloaderTest, WithoutAnnouncedLengthOnlyThePlacedContentIsReported) {
  // Without a total, received bytes cannot be turned into a share of the content, so nothing is
  // reported until the content is in place.
  service.fault("GET", "/v1/blobs/", 1, Fault::no_length());
  ASSERT_NO_FATAL_FAILURE(run_to_the_end());
  EXPECT_EQ(reports, std::vector<std::uint64_t>{content.size()});
}

TEST_F(DownloaderTest, WithoutAnnouncedLengthAResumedTransferReportsTheWholeSize) {
  put(part(), body.substr(0, 100'000));
  service.fault("GET", "/v1/blobs/", 1, Fault::no_length());
  ASSERT_NO_FATAL_FAILURE(run_to_the_end());
  ASSERT_EQ(blob_requests()[0].status, 206);
  // A partial share, such as that of the 100,000 bytes already there, must not appear.
  for (auto done : reports) EXPECT_EQ(done, content.size());
}

TEST_F(DownloaderTest, AHugeSizeSaturatesTheReportedShare) {
  // This is 2^63 - 1. Scaling multiplies the bytes received by it, which passes 64 bits from the
  // third byte on, so the product has to stop at the maximum before it is divided by the body's
  // size.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2;
  auto ran = downloader().run({sha256, {{out, false}}, huge},
                              [this](std::uint64_t done) { reports.push_back(done); });
  // The real content is far shorter than the announced size, so the run ends as a damaged
  // download.
  EXPECT_EQ(ran.error(), CoreError::hash_mismatch(sha256));
  ASSERT_FALSE(reports.empty());
  for (auto done : reports)
    EXPECT_LE(done, std::numeric_limits<std::uint64_t>::max() / body.size());
}

TEST_F(DownloaderTest, CancellationEndsARetryWait) {
  service.fault("GET", "/v1/blobs/", 1, Fault::answer(503));
  auto slow = downloader(3);
  // Longer than the 20 seconds allowed below, so the test passes only if the cancellation breaks
  // off the wait.
  slow.retry_delay = 30s;
  // Into the wait: once the failed request was answered (a slow machine may take a while).
  std::jthread canceller([this] {
    for (int i = 0; i < 500; ++i) {
      const auto answered = blob_requests();
      if (!answered.empty() && answered[0].status != 0) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto ran = slow.run(job(), [](std::uint64_t) {});
  EXPECT_EQ(ran.error(), CoreError::cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // No retry may go out after the cancellation.
  EXPECT_EQ(blob_requests().size(), 1u);
}

TEST_F(DownloaderTest, CancellationDuringTheBodyKeepsWhatArrived) {
  // At 4 KiB per 20 ms a body of some 300,000 bytes takes about 1.5 seconds, which leaves time to
  // cancel midway.
  service.fault("GET", "/v1/blobs/", 1, Fault::trickle(4 * 1024, 20ms));
  // Cancelled once part of the body arrived, however slowly the machine runs the transfer.
  std::jthread canceller([this] {
    const auto arrived = [this] {
      std::error_code missing;
      // The overload with an error code is needed, as the part file does not exist at first and
      // the other one would throw in this thread.
      const auto size = std::filesystem::file_size(part(), missing);
      return !missing && size > 0;
    };
    // Ends the polling even if no byte arrives.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!arrived() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  auto ran = run(3);
  EXPECT_EQ(ran.error(), CoreError::cancelled());
  const auto kept = std::filesystem::file_size(part());
  EXPECT_GT(kept, 0u);
  // Shorter than the whole body, which proves that the transfer was stopped and did not just
  // finish.
  EXPECT_LT(kept, body.size());
  EXPECT_EQ(slurp(part()), body.substr(0, kept));
}

TEST_F(DownloaderTest, AWorkFolderThatCannotBeMadeIsNotRetried) {
  // A plain file under the folder's name makes creating the folder fail.
  put(folder / "work", "a file in the folder's place");
  auto ran = run(3);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().is<CoreError::Io>()) << ran.error().text();
  // The folder is needed before anything is asked of the service, so a local failure costs no
  // request.
  EXPECT_TRUE(blob_requests().empty());
}

}  // namespace
}  // namespace quarvel::core::testing
