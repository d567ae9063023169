/*
 * Pins what each kind of CoreError shows to the outside: its sentence, its short code and whether
 * it counts as a full disk. A table drives the first test, with some errors converted straight
 * from an IoError and the others built by CoreError's factories. The second test checks that a
 * wrapped IoError can be taken out again intact and that the variant keeps its order.
 */
#include "quarvel/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quarvel::core::testing {

namespace {

// One error and the three answers expected of it.
struct Case {
  CoreError error;
  std::string text;
  std::string code;
  bool disk_full;
};

TEST(CoreError, TextsAndCodes) {
  // Texts have to stay printable for odd input. In a path, the bytes ff fe become two replacement
  // characters, while the cut-off sequence e2 82 becomes one. Quotes and tabs in URLs and image
  // names are escaped. A service error hands on the service's own code, even an empty one.
  const Case cases[] = {
      {IoError::from_errno(ENOSPC), "No space left on device (os error 28)", "disk_full", true},
      {IoError::from_errno(EDQUOT), "Disk quota exceeded (os error 122)", "io", false},
      {IoError::from_errno(ENOENT), "No such file or directory (os error 2)", "io", false},
      {IoError::custom(IoError::Kind::Other, "path contains invalid UTF-8 characters"),
       "path contains invalid UTF-8 characters", "io", false},
      {CoreError::bad_file("/d/settings.json", "expected value at line 1 column 1"),
       "/d/settings.json: expected value at line 1 column 1", "bad_file", false},
      {CoreError::bad_file(std::string("/d/a\xff\xfe.json"), "m"), "/d/a\uFFFD\uFFFD.json: m",
       "bad_file", false},
      {CoreError::bad_file(std::string("/d/\xe2\x82.json"), "m"), "/d/\uFFFD.json: m", "bad_file",
       false},
      {CoreError::bad_url("ftp://x/\"y"), "\"ftp://x/\\\"y\" is not an http or https URL",
       "bad_url", false},
      {CoreError::offline("timed out"), "cannot reach the Quarvel service: timed out", "offline",
       false},
      {CoreError::service("banned", "this account is banned", 403),
       "this account is banned (banned)", "banned", false},
      {CoreError::service("", "odd", 500), "odd ()", "", false},
      {CoreError::cancelled(), "stopped", "cancelled", false},
      {CoreError::hash_mismatch("abc"), "the download of abc is damaged", "hash_mismatch", false},
      {CoreError::path_too_long("/l/g/x", 4095),
       "/l/g/x is longer than 4095 characters; choose a library folder with a shorter path",
       "path_too_long", false},
      {CoreError::unverified("arena", "1.0"), "this update of arena (1.0) could not be verified",
       "unverified", false},
      {CoreError::disk_full(1100, 1000), "not enough disk space: 1100 bytes needed, 1000 free",
       "disk_full", true},
      {CoreError::bad_name("a\tb"), "\"a\\tb\" is not an image name", "bad_name", false},
      {CoreError::not_installed("arena"), "arena is not installed", "not_installed", false},
      {CoreError::unavailable("arena"), "arena is not available for this computer", "unavailable",
       false},
      {CoreError::damaged("arena"), "arena is damaged; verify its files", "damaged", false},
      {CoreError::busy("arena"), "arena is busy: its files are being checked or removed", "busy",
       false},
      {CoreError::already_running("arena"), "arena is running", "running", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    // True for ENOSPC and for the error with byte counts, but not for an exceeded quota, which
    // keeps the plain io code.
    EXPECT_EQ(c.error.is_disk_full(), c.disk_full) << c.text;
  }
}

// The conversion from IoError is implicit, so the kind and the errno must both survive it.
TEST(CoreError, CarriesTheIoErrorUnchanged) {
  CoreError error = IoError::from_errno(ENOENT);
  ASSERT_TRUE(error.is<CoreError::Io>());
  EXPECT_TRUE(error.get<CoreError::Io>()->error.is_not_found());
  EXPECT_EQ(error.get<CoreError::Io>()->error.os_code(), ENOENT);
  // Positions in the variant are fixed at both ends of this range; inserting or moving an
  // alternative between them shifts the second number.
  EXPECT_EQ(error.variant().index(), 0u);
  EXPECT_EQ(CoreError::already_running("g").variant().index(), 15u);
}

}  // namespace

}  // namespace quarvel::core::testing
