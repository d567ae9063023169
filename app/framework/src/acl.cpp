/*
 * Decides whether a page may run a command and gathers the scope it runs with. authorize looks the
 * key up in the permission table, lets a matching denial win, and otherwise returns the grants
 * that fit the caller's origin and labels. scope_of then merges the scopes those grants refer to
 * with the plug-in's global scope. Both only read the tables that build_authority moved in.
 */
#include "quarvel/framework/acl.hpp"

namespace quarvel::framework {

std::optional<Glob> Glob::parse(std::string_view pattern) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  return glob;
}

// Iterative wildcard match: "*" takes any run, everything else matches itself.
bool Glob::matches(std::string_view text) const {
  std::string_view p = pattern_;
  // On a mismatch the last star takes one more character and matching resumes behind it. With
  // "a*c" on "abcc", the star first takes "b", then "bc", and the final "c" ends both strings.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < text.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == text[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

CommandAuthority::CommandAuthority(std::map<std::string, PluginManifest> manifests,
                                   PermissionTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)) {}

CommandAuthority build_authority(std::map<std::string, PluginManifest> manifests,
                                 PermissionTable table) {
  return CommandAuthority(std::move(manifests), std::move(table));
}

namespace {

bool context_matches(const ExecutionContext& context, const Origin& origin) {
  // A local context never covers a remote origin, nor the reverse; URL patterns count only when
  // both sides are remote.
  if (context.local || origin.local) return context.local && origin.local;
  return context.remote && context.remote->matches(origin.url);
}

bool any_matches(const std::vector<Glob>& patterns, std::string_view label) {
  for (const auto& pattern : patterns)
    if (pattern.matches(label)) return true;
  return false;
}

}  // namespace

std::optional<std::vector<CommandGrant>> CommandAuthority::authorize(std::string_view key,
                                                                     std::string_view window,
                                                                     std::string_view webview,
                                                                     const Origin& origin) const {
  if (auto denied = table_.denied.find(std::string(key)); denied != table_.denied.end()) {
    for (const auto& grant : denied->second) {
      // A denial looks at the origin alone, so it refuses the key for every window and webview.
      if (origin.local ? grant.context.local : context_matches(grant.context, origin))
        return std::nullopt;
    }
  }
  auto allowed = table_.allowed.find(std::string(key));
  if (allowed == table_.allowed.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const auto& grant : allowed->second) {
    if (!context_matches(grant.context, origin)) continue;
    // One fitting label is enough. A grant whose two pattern lists are both empty matches nothing.
    if (any_matches(grant.webviews, webview) || any_matches(grant.windows, window))
      kept.push_back(grant);
  }
  // A returned list is never empty, so having a value means permitted.
  if (kept.empty()) return std::nullopt;
  return kept;
}

Scope CommandAuthority::scope_of(std::string_view plugin,
                                 const std::vector<CommandGrant>& grants) const {
  Scope scope;
  auto add = [&](const Scope& from) {
    scope.allow.insert(scope.allow.end(), from.allow.begin(), from.allow.end());
    scope.deny.insert(scope.deny.end(), from.deny.begin(), from.deny.end());
  };
  for (const auto& grant : grants) {
    // A grant without a scope id, or with an id missing from the table, adds nothing.
    if (!grant.scope_id) continue;
    if (auto found = table_.command_scopes.find(*grant.scope_id); found != table_.command_scopes.end())
      add(found->second);
  }
  if (auto global = table_.global_scopes.find(std::string(plugin)); global != table_.global_scopes.end())
    add(global->second);
  return scope;
}

std::string not_allowed(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace quarvel::framework
