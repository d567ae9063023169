/*
 * Checks the launcher's ties to the desktop: the id that tells instances apart, the autostart
 * entry and the marker that asks for a window at the next start. The id and marker tests work on
 * real folders, because symlinks and missing paths decide the result; autostart goes through a
 * fake that records its calls.
 */
#include "quarvel/app/desktop.hpp"

#include <gtest/gtest.h>

#include "quarvel/app/config.hpp"
#include "quarvel/app/context.hpp"
#include "temp_folder.hpp"

namespace quarvel::app::desktop {
namespace {

using testing::TempFolder;

// An existing folder is resolved first, so a trailing slash, a symlink and "sub/.." all give the
// same id. No folder, or an empty one, gives no id.
TEST(Desktop, InstanceIdFollowsTheCanonicalFolder) {
  TempFolder temp;
  const auto folder = temp.path() / "data";
  std::filesystem::create_directories(folder / "sub");
  std::filesystem::create_directory_symlink(folder, temp.path() / "link");
  const auto id = instance_id(folder.string());
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with(std::string(builtin::identifier) + ".d"));
  // The two are the characters of ".d"; 16 more follow.
  EXPECT_EQ(id->size(), builtin::identifier.size() + 2 + 16);
  for (const auto& spelling : {folder.string() + "/", (temp.path() / "link").string(),
                               (folder / "sub" / "..").string()})
    EXPECT_EQ(instance_id(spelling), id) << spelling;
  EXPECT_NE(instance_id((folder / "sub").string()), id);
  EXPECT_EQ(instance_id(std::nullopt), std::nullopt);
  EXPECT_EQ(instance_id(std::string()), std::nullopt);
  // A folder that does not exist is named by its text.
  EXPECT_EQ(instance_id("/no/such/folder"), instance_id("/no/such/folder"));
  // With nothing on disk to resolve, the trailing slash stays and changes the id.
  EXPECT_NE(instance_id("/no/such/folder"), instance_id("/no/such/folder/"));
}

struct FakeAutostart {
  std::expected<bool, std::string> enabled = false;
  bool fail_change = false;
  // Mutable because the calls it records are const.
  mutable std::vector<std::string> calls;

  std::expected<bool, std::string> is_enabled() const {
    calls.push_back("ask");
    return enabled;
  }
  std::expected<void, std::string> enable() const {
    calls.push_back("enable");
    if (fail_change) return std::unexpected("cannot write");
    return {};
  }
  std::expected<void, std::string> disable() const {
    calls.push_back("disable");
    if (fail_change) return std::unexpected("cannot remove");
    return {};
  }
};

// Turning on enables even when the entry already exists; turning off disables only after a "yes".
// A failed question counts as "not enabled" and is no error, while a failed change is one.
TEST(Desktop, AutostartFollowsTheSetting) {
  const struct {
    std::expected<bool, std::string> enabled;
    bool on;
    bool fail;
    std::vector<std::string> calls;
    bool ok;
  } cases[] = {
      {false, true, false, {"ask", "enable"}, true},
      {true, true, false, {"ask", "enable"}, true},
      {true, false, false, {"ask", "disable"}, true},
      {false, false, false, {"ask"}, true},
      {std::unexpected("no"), false, false, {"ask"}, true},
      {std::unexpected("no"), true, false, {"ask", "enable"}, true},
      {false, true, true, {"ask", "enable"}, false},
      {true, false, true, {"ask", "disable"}, false},
  };
  for (const auto& c : cases) {
    FakeAutostart fake{c.enabled, c.fail, {}};
    auto applied = apply_autostart(fake, c.on);
    EXPECT_EQ(applied.has_value(), c.ok);
    EXPECT_EQ(fake.calls, c.calls);
    if (!applied) {
      EXPECT_FALSE(applied.error().message.empty());
    }
  }
}

// Taking the marker removes it, so the second take finds nothing.
TEST(Desktop, MarkerIsWrittenOnceAndTakenOnce) {
  TempFolder temp;
  EXPECT_FALSE(take_shown(temp.path()));
  mark_shown(temp.path());
  EXPECT_TRUE(std::filesystem::is_regular_file(temp.path() / "show-on-start"));
  EXPECT_EQ(std::filesystem::file_size(temp.path() / "show-on-start"), 0u);
  EXPECT_TRUE(take_shown(temp.path()));
  EXPECT_FALSE(take_shown(temp.path()));
  // Marking in a missing folder fails quietly and does not create the folder.
  mark_shown(temp.path() / "missing");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "missing"));
}

}  // namespace
}  // namespace quarvel::app::desktop
