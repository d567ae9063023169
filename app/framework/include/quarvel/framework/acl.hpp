// The permission gate's data: which framework commands a page may invoke, from which
// window and kind of page, and the scopes of the commands that a scope limits.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvel::framework {

// A glob of plain text and "*" (any run of characters, "/" included).
class Glob {
 public:
  static std::optional<Glob> parse(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

// Where the calling page comes from: the application's own (local) or any other address.
struct Origin {
  bool local = true;
  std::string url;  // the page's address when remote
  static Origin Local() { return {}; }
  static Origin Remote(std::string url) { return {false, std::move(url)}; }
};

struct ExecutionContext {
  bool local = true;
  std::optional<Glob> remote;  // for a remote grant: the page addresses it admits
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct Scope {
  std::vector<nlohmann::ordered_json> allow;
  std::vector<nlohmann::ordered_json> deny;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::vector<nlohmann::ordered_json> scope_allow;
  std::vector<nlohmann::ordered_json> scope_deny;
};

struct PluginManifest {
  std::map<std::string, Permission> permissions;
  std::vector<std::string> default_set;  // references, "allow-version" or "core:app:default"
};

struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool has_app_manifest = false;
};

class CommandAuthority {
 public:
  CommandAuthority() = default;
  CommandAuthority(std::map<std::string, PluginManifest> manifests, PermissionTable table);

  // The grants that admit the call, or none.
  std::optional<std::vector<CommandGrant>> authorize(std::string_view key, std::string_view window,
                                                     std::string_view webview,
                                                     const Origin& origin) const;
  // What a scoped command may use: its grants' command scopes and its plugin's global scope.
  Scope scope_of(std::string_view plugin, const std::vector<CommandGrant>& grants) const;

  const PermissionTable& table() const { return table_; }
  const std::map<std::string, PluginManifest>& manifests() const { return manifests_; }

 private:
  std::map<std::string, PluginManifest> manifests_;
  PermissionTable table_;
};

CommandAuthority build_authority(std::map<std::string, PluginManifest> manifests,
                                 PermissionTable table);

// "Command {} not allowed by ACL".
std::string not_allowed(std::string_view key);

}  // namespace quarvel::framework
