/*
 * Follows compressed content from a part file to its final place: decompress writes and proves a
 * decoded file, place moves it to its target with an exact mode, and Downloader::unpack joins
 * these steps for the targets of a job. A part file must lie at the path given by Downloader::part
 * before unpack is called. Failures are provoked with damaged input, blocked paths and a faulty
 * file system put in place for a single call. The last tests cover hash_file and what it refuses
 * to read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>

#include "engine_test_support.hpp"
#include "quarvel/core/download.hpp"
#include "quarvel/proto/panic.hpp"

namespace quarvel::core::testing {
namespace {

namespace fs = std::filesystem;
using download::decompress;
using download::Downloader;
using download::hash_file;
using download::Job;
using download::place;

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a signed char can give.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Restores the process's file-creation mask.
class Umask {
 public:
  // umask returns the mask it replaces, so one call both sets the new mask and saves the old one.
  // The mask belongs to the whole process, so other threads see the change too.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

struct DecodeCase {
  const char* name;
  std::string part;     // the compressed body
  std::string content;  // what the manifest says it holds
  std::string digest;   // empty: the content's digest
  bool ok;
};

// Success needs whole frames, the exact size and the exact digest. Every failing case here must
// give the same error, a hash mismatch that names the expected digest, whether the stream was cut,
// malformed or of the wrong length.
TEST(Decompress, ProvesSizeAndDigestOfTheWholeStream) {
  const std::string big = noise(3 * 1024 * 1024);
  const std::string text = "hello world";
  // The text is 11 bytes: "hello " gives 6 and "world" 5, while the wrong sizes decode to 10 and
  // 12. The empty part file fails although zero bytes are expected, because at least one frame is
  // required. The digest in capitals fails because the comparison respects case.
  const DecodeCase cases[] = {
      {"one frame", zstd_frame(text), text, "", true},
      {"two frames as one content", zstd_frame("hello ") + zstd_frame("world"), text, "", true},
      {"frames across many buffers",
       zstd_frame(big.substr(0, 1000000)) + zstd_frame(big.substr(1000000)), big, "", true},
      {"a legacy frame", legacy_frame(text), text, "", true},
      {"a legacy frame then a current one", legacy_frame("hello ") + zstd_frame("world"), text, "",
       true},
      {"an empty content in one frame", zstd_frame(""), "", "", true},
      {"an empty part file", "", "", "", false},
      {"a stream cut inside its frame", zstd_frame(big).substr(0, 5000), big, "", false},
      {"a stream cut inside its second frame",
       zstd_frame("hello ") + zstd_frame("world").substr(0, 6), text, "", false},
      {"bytes that are no frame after a frame", zstd_frame(text) + "junk", text, "", false},
      {"no frame at all", "this is plain text", "this is plain text", "", false},
      {"one byte short", zstd_frame("hello worl"), text, "", false},
      {"one byte too many", zstd_frame("hello world!"), text, "", false},
      {"another digest", zstd_frame(text), text, sha("hello there"), false},
      {"the digest in capitals", zstd_frame(text), text, upper(sha(text)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    put(tmp / "x.part", c.part);
    // The two size cases and the damaged ones use the true digest of the expected content.
    const std::string digest = c.digest.empty() ? sha(c.content) : c.digest;
    auto result = decompress(tmp / "x.part", tmp / "x.tmp", digest, c.content.size());
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(slurp(tmp / "x.tmp"), c.content);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CoreError::hash_mismatch(digest));
    }
  }
}

// The frame holds 4194304 bytes but only 1000 are allowed. One byte beyond the limit is enough to
// prove the content too long, so the decode need not fill the disk with the rest.
TEST(Decompress, StopsOneByteAfterTheSize) {
  TempFolder tmp;
  const std::string big = noise(4 * 1024 * 1024);
  put(tmp / "x.part", zstd_frame(big));
  auto result = decompress(tmp / "x.part", tmp / "x.tmp", sha(big.substr(0, 1000)), 1000);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<CoreError::HashMismatch>());
  // The destination is left for the caller and shows how far the decode went.
  EXPECT_EQ(fs::file_size(tmp / "x.tmp"), 1001u);
}

TEST(Decompress, MissingPartFileIsAnIoErrorAndCreatesNothing) {
  TempFolder tmp;
  // Size zero and the digest of nothing would suit an empty result, so the error must come from
  // the missing file itself.
  auto result = decompress(tmp / "x.part", tmp / "x.tmp", sha(""), 0);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<CoreError::Io>());
  EXPECT_TRUE(result.error().get<CoreError::Io>()->error.is_not_found());
  EXPECT_FALSE(fs::exists(tmp / "x.tmp"));
}

TEST(Place, GivesExactModesMakesFoldersAndReplaces) {
  // Mask 022 alone would turn the usual 0666 into 0644 and hide a missing chmod. Mask 077 would
  // give 0600 and mask 0 would leave 0666, so these show that the mode is set regardless of the
  // mask.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    Umask umask(mask);
    TempFolder tmp;
    put(tmp / "a", "program");
    put(tmp / "b", "data");
    put(tmp / "out/old", "old");
    ASSERT_TRUE(place(tmp / "a", tmp / "out/bin/deep/game", true));
    ASSERT_TRUE(place(tmp / "b", tmp / "out/old", false));
    EXPECT_EQ(mode_of(tmp / "out/bin/deep/game"), 0755u);
    EXPECT_EQ(mode_of(tmp / "out/old"), 0644u);
    EXPECT_EQ(slurp(tmp / "out/old"), "data");
    // The source is gone after place, so a second target needs a decoded file of its own.
    EXPECT_FALSE(fs::exists(tmp / "a"));
  }
}

TEST(Unpack, DecodesTheContentAfreshForEveryTarget) {
  TempFolder tmp;
  const std::string content = noise(700 * 1024);
  Downloader downloader{.work_dir = tmp / "work"};
  // Both targets share one content but differ in the executable flag, so the mode must be applied
  // per target.
  const Job job{
      sha(content), {{tmp / "v/bin/game", true}, {tmp / "v/copy/game.bak", false}}, content.size()};
  put(downloader.part(job.sha256), zstd_frame(content));

  ASSERT_TRUE(downloader.unpack(job));
  EXPECT_EQ(slurp(tmp / "v/bin/game"), content);
  EXPECT_EQ(slurp(tmp / "v/copy/game.bak"), content);
  EXPECT_EQ(mode_of(tmp / "v/bin/game"), 0755u);
  EXPECT_EQ(mode_of(tmp / "v/copy/game.bak"), 0644u);
  // Neither the part file nor the decode file is left.
  EXPECT_TRUE(names_in(tmp / "work").empty());
}

TEST(Unpack, FailureOnALaterTargetKeepsTheEarlierOneAndThePartFile) {
  TempFolder tmp;
  Downloader downloader{.work_dir = tmp / "work"};
  // A regular file at this path makes it impossible to create the parent folder of the second
  // target. The first target has been placed by then and stays.
  put(tmp / "v/blocked", "a file where a folder must go");
  const Job job{sha("data"), {{tmp / "v/first", false}, {tmp / "v/blocked/second", false}}, 4};
  put(downloader.part(job.sha256), zstd_frame("data"));

  auto result = downloader.unpack(job);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<CoreError::Io>());
  EXPECT_EQ(slurp(tmp / "v/first"), "data");
  // The part file is kept after a failure, so unpack can be tried again from it, while the decode
  // file is removed.
  EXPECT_EQ(names_in(tmp / "work"), std::vector<std::string>{job.sha256 + ".part"});
}

TEST(Unpack, DamagedContentLeavesNoTargetAndNoDecodeFile) {
  TempFolder tmp;
  Downloader downloader{.work_dir = tmp / "work"};
  const Job job{sha("data"), {{tmp / "v/file", false}}, 4};
  // "date" is as long as "data", so the size passes and only the digest gives the damage away.
  put(downloader.part(job.sha256), zstd_frame("date"));

  auto result = downloader.unpack(job);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::hash_mismatch(job.sha256));
  EXPECT_FALSE(fs::exists(tmp / "v/file"));
  EXPECT_EQ(names_in(tmp / "work"), std::vector<std::string>{job.sha256 + ".part"});
}

TEST(Unpack, FileSystemFailuresAreIoErrorsThatKeepThePartFile) {
  struct Case {
    Call call;
    int error;
  };
  // Each case fails a different step with its own errno, which must reach the caller unchanged.
  // Whatever the step, the target must be absent and only the part file may remain.
  for (const auto& c : {Case{Call::Write, ENOSPC}, Case{Call::Sync, EIO},
                        Case{Call::CreateFolders, EACCES}, Case{Call::Rename, EXDEV}}) {
    SCOPED_TRACE(static_cast<int>(c.call));
    TempFolder tmp;
    Downloader downloader{.work_dir = tmp / "work"};
    const Job job{sha("data"), {{tmp / "v/sub/file", false}}, 4};
    put(downloader.part(job.sha256), zstd_frame("data"));
    FaultySystem faulty;
    faulty.fail = c.call;
    faulty.error = c.error;
    // Declared outside the block so that it outlives the faulty system, which is in use only
    // during unpack.
    Result<void> result;
    {
      files::UseSystem use(faulty);
      result = downloader.unpack(job);
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::io(IoError::from_errno(c.error)));
    // Of these errors only ENOSPC counts as a full disk.
    EXPECT_EQ(result.error().is_disk_full(), c.error == ENOSPC);
    EXPECT_FALSE(fs::exists(tmp / "v/sub/file"));
    EXPECT_EQ(names_in(tmp / "work"), std::vector<std::string>{job.sha256 + ".part"});
  }
}

TEST(Unpack, TaskThatDoesNotRunToItsEndIsAnIoError) {
  TempFolder tmp;
  Downloader downloader{.work_dir = tmp / "work"};
  const Job job{sha("data"), {{tmp / "v/file", false}}, 4};
  put(downloader.part(job.sha256), zstd_frame("data"));
  FaultySystem faulty;
  faulty.before = [](Call call, const fs::path&) {
    // The panic strikes at the rename, after the content has been decoded. It must come back from
    // unpack as an ordinary error that carries the panic's text.
    if (call == Call::Rename) proto::panic("broken on purpose");
  };
  Result<void> result;
  {
    files::UseSystem use(faulty);
    result = downloader.unpack(job);
  }
  EXPECT_EQ(result, std::unexpected(
                        CoreError::io(IoError::custom(IoError::Kind::Other, "broken on purpose"))));
}

// With no targets there is nothing to place, yet the job succeeds and the part file is still
// cleared away.
TEST(Unpack, JobWithoutTargetsOnlyRemovesThePartFile) {
  TempFolder tmp;
  Downloader downloader{.work_dir = tmp / "work"};
  const Job job{sha("data"), {}, 4};
  put(downloader.part(job.sha256), zstd_frame("data"));
  ASSERT_TRUE(downloader.unpack(job));
  EXPECT_TRUE(names_in(tmp / "work").empty());
}

TEST(HashFile, HashesContentsAndReturnsReadFailures) {
  TempFolder tmp;
  const std::string big = noise(600 * 1024);
  put(tmp / "empty", "");
  put(tmp / "big", big);
  EXPECT_EQ(hash_file(tmp / "empty"), sha(""));
  EXPECT_EQ(hash_file(tmp / "big"), sha(big));

  auto missing = hash_file(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // On Linux a folder can be opened for reading, but reading from it fails with EISDIR, which must
  // be passed on as it is.
  auto folder = hash_file(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), IoError::from_errno(EISDIR));
}

TEST(HashFile, RefusesAtOnceWhatIsNoRegularFile) {
  TempFolder tmp;
  Fifo pipe(tmp / "pipe");
  // Reading /dev/null ends at once, so without a check of the file type it would pass for an empty
  // file.
  std::filesystem::create_symlink("/dev/null", tmp / "device");
  // The type that counts is that of the link's target, so a link to a pipe is refused like the
  // pipe.
  std::filesystem::create_symlink(tmp / "pipe", tmp / "to-pipe");
  put(tmp / "file", "content");
  std::filesystem::create_symlink(tmp / "file", tmp / "to-file");
  const auto start = std::chrono::steady_clock::now();
  for (const char* name : {"pipe", "device", "to-pipe"}) {
    EXPECT_EQ(hash_file(tmp / name), std::unexpected(IoError::from_errno(EINVAL))) << name;
  }
  // The limit covers the three refusals together; waiting for a writer on either pipe path would
  // break it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A link to a regular file is followed.
  EXPECT_EQ(hash_file(tmp / "to-file"), sha("content"));
}

}  // namespace
}  // namespace quarvel::core::testing
