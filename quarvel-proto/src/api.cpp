/*
 * Converts between builds keyed by platform and their JSON object form. Reading takes two passes:
 * the entries are first collected as raw values, then those under known platform names are decoded
 * through the generic record code. Writing goes straight through, using the wire names as keys.
 */
#include "quarvel/proto/api.hpp"

#include <utility>

namespace quarvel::proto::api {

json::Result<Builds> known_platforms(json::Source& source) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Object) return std::unexpected(source.invalid_type("a map"));

  // Every entry is read whole first, so that the last of a repeated key wins and the
  // entries can be taken in byte order of their keys.
  std::map<std::string, json::Value> entries;
  if (auto r = source.enter_object(); !r) return std::unexpected(r.error());
  for (;;) {
    auto key = source.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    auto value = source.value();
    if (!value) return std::unexpected(value.error());
    entries.insert_or_assign(**std::move(key), *std::move(value));
  }
  if (auto r = source.leave_object(); !r) return std::unexpected(r.error());

  Builds builds;
  for (const auto& [key, value] : entries) {
    auto platform = manifest::parse_platform(key);
    // Skipped before decoding, so an entry for an unknown platform needs only to be well-formed
    // JSON, not a valid build.
    if (!platform) continue;
    auto build = json::from_value<Build>(value);
    // Decoding from a parsed value gives no position, so the message is passed through the outer
    // source, which by now stands past the map's closing brace.
    if (!build) return std::unexpected(source.error(std::move(build.error().message)));
    builds.emplace(*platform, *std::move(build));
  }
  return builds;
}

json::Result<json::Value> KnownPlatforms::write(const Builds& builds) {
  json::Value out = json::Value::object();
  for (const auto& [platform, build] : builds) {
    auto value = json::to_value(build);
    if (!value) return value;
    out[std::string(manifest::name(platform))] = *std::move(value);
  }
  return out;
}

// With no catalog the text is `null`.
std::string catalog_reply(const std::optional<Catalog>& catalog) { return json::compact(catalog); }

}  // namespace quarvel::proto::api
