/*
 * Exercises copy_checked, which stages a file from an old folder at a new path if its contents
 * match the given entry. The result has two levels: an error means staging cannot go on, while a
 * value of false means only that the source cannot serve. Each test works in its own temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine_test_support.hpp"
#include "quarvel/core/engine.hpp"

namespace quarvel::core::testing {
namespace {

namespace fs = std::filesystem;
using engine::copy_checked;

// The test folders lie on a file system without clones (ext4 or tmpfs here), so these also
// cover the fall-back to an ordinary copy.
TEST(CopyChecked, ReusesAFileWhoseCopyMatches) {
  TempFolder tmp;
  const std::string content = noise(2 * 1024 * 1024);
  put(tmp / "old/bin/game", content);
  auto reused = copy_checked(tmp / "old/bin/game", tmp / "new/bin/sub/game", tmp / "work",
                             entry("bin/sub/game", content, true));
  // The assertion guards the dereferences below: reading the value of a failed result is
  // undefined.
  ASSERT_TRUE(reused) << reused.error().text();
  EXPECT_TRUE(*reused);
  EXPECT_EQ(slurp(tmp / "new/bin/sub/game"), content);
  EXPECT_EQ(mode_of(tmp / "new/bin/sub/game"), 0755u);
  // The source must survive, since the file is copied and not moved.
  EXPECT_EQ(slurp(tmp / "old/bin/game"), content);
  EXPECT_TRUE(names_in(tmp / "work").empty());
}

TEST(CopyChecked, RefusesAFileThatCannotServe) {
  struct Case {
    const char* name;
    const char* on_disk;  // null: no source file
  };
  // "datA" has the same four bytes of length as "data", so a size check alone would accept it.
  for (const Case& c : {Case{"altered on disk", "datA"}, Case{"missing", nullptr}}) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    if (c.on_disk) put(tmp / "old/file", c.on_disk);
    auto reused =
        copy_checked(tmp / "old/file", tmp / "new/file", tmp / "work", entry("file", "data"));
    ASSERT_TRUE(reused) << reused.error().text();
    EXPECT_FALSE(*reused);
    EXPECT_FALSE(fs::exists(tmp / "new/file"));
    EXPECT_TRUE(names_in(tmp / "work").empty());
  }
}

TEST(CopyChecked, APipeInPlaceOfTheFileIsNotWaitedFor) {
  TempFolder tmp;
  Fifo pipe(tmp / "old/file");
  const auto start = std::chrono::steady_clock::now();
  auto reused =
      copy_checked(tmp / "old/file", tmp / "new/file", tmp / "work", entry("file", "data"));
  // Opening a pipe for reading normally blocks until a writer appears, and none does here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(reused) << reused.error().text();
  EXPECT_FALSE(*reused);
  EXPECT_FALSE(fs::exists(tmp / "new/file"));
}

TEST(CopyChecked, WorkFolderThatCannotBeMadeStopsTheStaging) {
  TempFolder tmp;
  put(tmp / "old/file", "data");
  // The source itself is good, so the error can come only from the work folder.
  put(tmp / "work", "a file where the work folder must go");
  auto reused =
      copy_checked(tmp / "old/file", tmp / "new/file", tmp / "work", entry("file", "data"));
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().is<CoreError::Io>());
}

}  // namespace
}  // namespace quarvel::core::testing
