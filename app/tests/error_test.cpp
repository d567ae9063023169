/*
 * Checks that core and framework errors become a code and message pair, and that the pair has a
 * fixed JSON form.
 */
#include "quarvel/app/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quarvel::app {
namespace {

using core::CoreError;
using core::IoError;

TEST(CommandErrorFrom, CodeByVariant) {
  // Most variants have a fixed code, with two exceptions. An I/O error depends on errno: ENOSPC
  // becomes "disk_full", as the explicit variant does, while EACCES stays "io". A service error
  // keeps the service's own code unchanged, even when it is empty or equals a built-in one such as
  // "offline".
  const std::vector<std::pair<CoreError, std::string>> cases = {
      {CoreError::io(IoError::from_errno(EACCES)), "io"},
      {CoreError::io(IoError::from_errno(ENOSPC)), "disk_full"},
      {CoreError::bad_file("/data/settings.json", "expected value"), "bad_file"},
      {CoreError::bad_url("ftp://x"), "bad_url"},
      {CoreError::offline("refused"), "offline"},
      {CoreError::service("banned", "this profile is banned", 403), "banned"},
      {CoreError::service("", "no code", 500), ""},
      {CoreError::service("offline", "the service's own", 400), "offline"},
      {CoreError::cancelled(), "cancelled"},
      {CoreError::hash_mismatch(std::string(64, 'a')), "hash_mismatch"},
      {CoreError::path_too_long("/x", 4095), "path_too_long"},
      {CoreError::unverified("demo", "1.0"), "unverified"},
      {CoreError::disk_full(5, 2), "disk_full"},
      {CoreError::bad_name("X"), "bad_name"},
      {CoreError::not_installed("demo"), "not_installed"},
      {CoreError::unavailable("demo"), "unavailable"},
      {CoreError::damaged("demo"), "damaged"},
      {CoreError::busy("demo"), "busy"},
      {CoreError::already_running("demo"), "running"},
  };
  for (const auto& [error, code] : cases) {
    const CommandError converted = CommandError::from(error);
    EXPECT_EQ(converted.code, code) << error.text();
    EXPECT_EQ(converted.message, error.text());
  }
  // The loop compares the message with text() alone, so one wording is pinned here as well.
  EXPECT_EQ(CommandError::from(CoreError::disk_full(5, 2)).message,
            "not enough disk space: 5 bytes needed, 2 free");
}

// Framework errors carry no code of their own and share "app".
TEST(CommandErrorFrom, FrameworkErrorIsApp) {
  EXPECT_EQ(CommandError::from(FrameworkError{"no autostart folder"}),
            (CommandError{"app", "no autostart folder"}));
}

// Both ways of writing must agree, including the key order: code first.
TEST(CommandErrorJson, CompactCodeThenMessage) {
  const CommandError error{"io", "x"};
  EXPECT_EQ(proto::json::compact(error), R"({"code":"io","message":"x"})");
  EXPECT_EQ(proto::json::to_value(error)->dump(), R"({"code":"io","message":"x"})");
}

}  // namespace
}  // namespace quarvel::app
