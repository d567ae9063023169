/*
 * Checks which commands the access table admits. Glob patterns are tested alone, then the
 * authority built from the application's manifests and table, and last a small table made by hand.
 * The exact counts and names follow the application's manifests, so a permission added or granted
 * there has to be matched here.
 */
#include <gtest/gtest.h>

#include "quarvel/app/context.hpp"
#include "quarvel/framework/acl.hpp"

namespace quarvel::framework {
namespace {

// Patterns cover the whole text and respect case: "main" does not match "main2" or "Main". A star
// may stand for nothing, as in "mailto:*" with "mailto:", and it also runs across slashes.
TEST(Glob, PlainTextAndStars) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},          {"main", "Main", false},         {"main", "main2", false},
      {"http://*", "http://a/b/c", true}, {"http://*", "https://a", false}, {"*", "", true},
      {"a*b*c", "aXbYc", true},        {"a*b*c", "aXbY", false},        {"mailto:*", "mailto:", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Glob::parse(c.pattern)->matches(c.text), c.matches) << c.pattern << " / " << c.text;
}

CommandAuthority authority() {
  auto manifests = app::permission_manifests();
  // The table is derived before the manifests are moved away in the next statement.
  auto table = app::permission_table(manifests);
  return build_authority(std::move(manifests), std::move(table));
}

TEST(Authority, TheTableGrantsExactlyTheDefaultSetsToMain) {
  // auto makes a table of its own, which outlives the temporary authority.
  auto table = authority().table();
  EXPECT_EQ(table.allowed.size(), 97u);
  for (const auto& [key, grants] : table.allowed) {
    // Must be fatal, because the following lines index the first grant.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].context.local);
    ASSERT_EQ(grants[0].windows.size(), 1u);
    EXPECT_EQ(grants[0].windows[0].pattern(), "main");
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scope_id);
  }
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  ASSERT_EQ(table.global_scopes.size(), 1u);
  const auto& opener = table.global_scopes.at("opener");
  // These patterns decide which addresses may be opened; a file URL matches none of them.
  EXPECT_EQ(Json(opener.allow), Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(opener.deny.empty());
  EXPECT_FALSE(table.has_app_manifest);
  std::map<std::string, int> per_plugin;
  // Cuts the plugin name out of the key: in "plugin:app|version" the bar is at 10, so 10 - 7 = 3
  // characters from position 7 give "app". The counts below add up to the 97 keys checked above.
  for (const auto& [key, grants] : table.allowed) per_plugin[key.substr(7, key.find('|') - 7)]++;
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"dialog", 3}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                    {"opener", 2}, {"path", 8}, {"resources", 1}, {"tray", 12},
                                                    {"webview", 4}, {"window", 28}}));
}

TEST(Authority, ManifestsHoldEveryPermission) {
  auto manifests = app::permission_manifests();
  EXPECT_EQ(manifests.size(), 14u);
  std::size_t permissions = 0;
  // A set of manifest key and command, so a command allowed by several permissions counts once,
  // while equal names in two manifests count separately.
  std::set<std::string> commands;
  for (const auto& [key, manifest] : manifests) {
    permissions += manifest.permissions.size();
    for (const auto& [id, p] : manifest.permissions)
      for (const auto& c : p.allow) commands.insert(key + "|" + c);
  }
  EXPECT_EQ(permissions, 361u);
  EXPECT_EQ(commands.size(), 178u);
  EXPECT_EQ(manifests.at("core:window").permissions.size(), 158u);
  EXPECT_EQ(manifests.at("core").default_set.size(), 9u);
  EXPECT_EQ(manifests.at("core:app").permissions.at("allow-bundle-type").allow, std::vector<std::string>{"bundle_type"});
  // A permission need not be named after its command: allow-ask admits message.
  EXPECT_EQ(manifests.at("dialog").permissions.at("allow-ask").allow, std::vector<std::string>{"message"});
}

TEST(Authority, AuthorizeByKeyWindowAndOrigin) {
  auto a = authority();
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool admitted;
  };
  // The rows vary one thing at a time: window label, origin, letter case of the key, and commands
  // that are not granted. The last key has no plugin prefix and is refused too.
  const Case cases[] = {
      {"plugin:app|version", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:app|version", "other", true, false},
      {"plugin:app|version", "main", false, false},
      {"plugin:App|version", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:app|exit", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"account", "main", true, false},
  };
  for (const auto& c : cases) {
    // The grants are for local pages, so the same command from a remote origin has to fail.
    auto origin = c.local ? Origin::Local() : Origin::Remote("https://example.com/");
    EXPECT_EQ(a.authorize(c.key, c.window, c.window, origin).has_value(), c.admitted) << c.key << " " << c.window;
  }
  EXPECT_EQ(not_allowed("plugin:updater|check"), "Command plugin:updater|check not allowed by ACL");
}

TEST(Authority, DeniedWinsForItsContext) {
  PermissionTable table;
  CommandGrant local;
  local.windows = {*Glob::parse("main")};
  // The same grant stands on both sides, so the refusal below can only come from the denial taking
  // precedence.
  table.allowed["plugin:x|y"] = {local};
  table.denied["plugin:x|y"] = {local};
  CommandAuthority a({}, table);
  EXPECT_FALSE(a.authorize("plugin:x|y", "main", "main", Origin::Local()));
}

}  // namespace
}  // namespace quarvel::framework
