/*
 * Answers requests for stored assets. serve_asset decodes the requested path, tries a fixed order
 * of keys in the AssetSource and returns the first body it gets, with a MIME type from mime_for
 * and, for an HTML key, a policy from prepare_csp. A request that cannot be met comes back as an
 * AssetFailure value holding a 404 or 500 status. Nothing here keeps mutable state between calls.
 */
#include "quarvel/framework/asset_protocol.hpp"

#include <glib.h>

#include <algorithm>

namespace quarvel::framework {

namespace {

// Gives -1 for a character that is no hex digit; decode_bytes tests for that before it combines
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape counts only with two hex digits behind it, so "100%" and "%zz" pass through
    // unchanged, while "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded bytes are not scanned again:
    // "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  auto bytes = decode_bytes(text);
  // The decoded bytes need not be UTF-8. Invalid ones are replaced by U+FFFD rather than refused,
  // and the result is a new allocation that must be freed after the copy.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string prepare_csp(std::string_view policy, const std::vector<PolicyHash>& hashes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  // The bound includes the size itself: after a trailing ';' start equals it, substr yields an
  // empty piece, and a piece without words adds no directive.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    auto piece = policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < piece.size()) {
      while (i < piece.size() && g_ascii_isspace(piece[i])) ++i;
      auto j = i;
      while (j < piece.size() && !g_ascii_isspace(piece[j])) ++j;
      if (j > i) words.emplace_back(piece.substr(i, j - i));
      i = j;
    }
    if (!words.empty())
      directives.emplace_back(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Merges the hashes of one kind into the first directive of that name. With one script hash H,
  // "script-src https:" becomes "script-src https: 'self' H", and a policy without script-src
  // gains "script-src 'self' H". With no hash of the kind the policy stays as it was, since a new
  // directive would take over from default-src.
  auto add = [&](std::string_view name, PolicyHash::Kind kind) {
    std::vector<std::string> sources;
    for (const auto& hash : hashes)
      if (hash.kind == kind) sources.emplace_back(hash.source);
    if (sources.empty()) return;
    auto found = std::find_if(directives.begin(), directives.end(),
                              [&](const auto& d) { return d.first == name; });
    if (found == directives.end()) {
      directives.emplace_back(std::string(name), std::vector<std::string>{});
      // emplace_back may have moved the vector's storage, so the iterator is taken anew.
      found = directives.end() - 1;
    }
    auto& list = found->second;
    if (std::find(list.begin(), list.end(), "'self'") == list.end()) list.emplace_back("'self'");
    list.insert(list.end(), sources.begin(), sources.end());
  };
  add("script-src", PolicyHash::Kind::Script);
  add("style-src", PolicyHash::Kind::Style);
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) out += " " + source;
  }
  return out;
}

std::string mime_for(std::string_view path, std::span<const std::uint8_t> body) {
  static const std::pair<std::string_view, std::string_view> by_extension[] = {
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
      {"svg", "image/svg+xml"},    {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  };
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last path segment is searched, so the dot in "v1.2/readme" does not start an
  // extension.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    auto extension = name.substr(dot + 1);
    for (const auto& [ext, mime] : by_extension)
      if (g_ascii_strncasecmp(ext.data(), extension.data(), std::max(ext.size(), extension.size())) == 0 &&
          ext.size() == extension.size())
        return std::string(mime);
  }
  // Without a known extension the body decides: a first non-blank byte of '<' means HTML, and an
  // empty body ends as octet-stream.
  std::size_t i = 0;
  while (i < body.size() && g_ascii_isspace(static_cast<char>(body[i]))) ++i;
  if (i < body.size() && body[i] == '<') return "text/html";
  return "application/octet-stream";
}

std::expected<ServedAsset, AssetFailure> serve_asset(const AssetSource& assets,
                                                    const ApplicationConfig& config,
                                                    std::string_view raw_path) {
  // One trailing slash goes before decoding, so "/docs/" and "/docs" look up the same keys, and
  // "/" ends up as index.html.
  if (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
  std::string path = percent_decode_lossy(raw_path);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  auto key_of = [](const std::string& p) { return p.starts_with('/') ? p : "/" + p; };
  // For "docs" the order is /docs, /docs.html, /docs/index.html, then /index.html, so an unknown
  // path gets the start page if there is one.
  const std::string candidates[] = {key_of(path), key_of(path + ".html"), key_of(path + "/index.html"),
                                    "/index.html"};
  auto stored = assets.entries();
  for (const auto& key : candidates) {
    auto body = assets.get(key);
    if (!body) {
      // A stored asset that gives nothing is damaged: that request fails.
      for (const auto& [name, bytes] : stored)
        if (name == key) return std::unexpected(AssetFailure{500, "the asset " + key + " cannot be decoded"});
      continue;
    }
    ServedAsset served{key, std::move(*body), {}, {}};
    // The type follows the requested path, not the key that matched: "about" served from
    // /about.html has no extension and is recognised by its leading '<'.
    served.mime = mime_for(path, served.body);
    if (key.ends_with(".html") && config.app.security.csp)
      served.csp = prepare_csp(*config.app.security.csp, assets.policy_hashes(key));
    return served;
  }
  return std::unexpected(AssetFailure{404, "asset not found: " + path});
}

}  // namespace quarvel::framework
