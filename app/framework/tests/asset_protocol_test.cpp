/*
 * Checks how request paths become embedded files, MIME types and content policies. serve_asset
 * runs against Files, a small source held in memory, while prepare_csp and percent_decode_lossy
 * are called directly with their edge cases.
 */
#include <gtest/gtest.h>

#include "quarvel/framework/asset_protocol.hpp"

namespace quarvel::framework {
namespace {

class Files final : public AssetSource {
 public:
  void setup() override {}
  std::optional<Bytes> get(std::string_view key) const override {
    for (const auto& [k, v] : files)
      if (k == key) return Bytes(v.begin(), v.end());
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const override { return {}; }
  // Gives the same script hash for every key, so a missing policy in a result is due to the file's
  // type and not to missing hashes.
  std::vector<PolicyHash> policy_hashes(std::string_view) const override {
    return {{PolicyHash::Kind::Script, "'sha256-abc='"}};
  }
  // The index page must stay first, because the test removes it with erase(begin()). Keys start
  // with a slash.
  std::vector<std::pair<std::string, std::string>> files = {
      {"/index.html", "<!doctype html><p>page</p>"},
      {"/assets/app.js", "console.log(1)"},
      {"/docs.html", "<p>docs</p>"},
      {"/guide/index.html", "<p>guide</p>"},
      {"/a b.css", "p{}"},
  };
};

TEST(AssetProtocol, PathsAndFallbacks) {
  Files files;
  ApplicationConfig config;
  config.app.security.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'";
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
    bool policy;
  };
  // "/docs" finds /docs.html and "/guide" finds /guide/index.html, while "/settings" matches no
  // file and falls back to /index.html. Escapes are decoded before the lookup, a trailing slash is
  // ignored, and just the HTML results carry a policy.
  const Case cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"index.html", "/index.html", "text/html", true},
      {"/settings", "/index.html", "text/html", true},
      {"/assets/app.js", "/assets/app.js", "text/javascript", false},
      {"/assets/app.js/", "/assets/app.js", "text/javascript", false},
      {"/assets%2Fapp.js", "/assets/app.js", "text/javascript", false},
      {"/a%20b.css", "/a b.css", "text/css", false},
      {"/docs", "/docs.html", "text/html", true},
      {"/guide", "/guide/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(files, config, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->mime, c.mime) << c.path;
    EXPECT_EQ(served->csp.has_value(), c.policy) << c.path;
  }
  auto page = serve_asset(files, config, "/");
  // The configuration has no script-src, so one is made from default-src and the hash is added;
  // style-src stays as it was.
  EXPECT_EQ(*page->csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-abc='");
  // Without the index page the fallback has no target, and an unknown path becomes a 404.
  files.files.erase(files.files.begin());
  auto missing = serve_asset(files, config, "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
}

TEST(AssetProtocol, PolicyGainsHashesWithoutTouchingStyles) {
  const std::vector<PolicyHash> script{{PolicyHash::Kind::Script, "'sha256-x'"}};
  // A new script-src starts from the sources of default-src, and repeated spaces shrink to one.
  EXPECT_EQ(prepare_csp("default-src 'self';  img-src 'self' qvrl:  data:", script),
            "default-src 'self'; img-src 'self' qvrl: data:; script-src 'self' 'sha256-x'");
  // An existing script-src keeps its sources and gains 'self' if it lacks it; the next case shows
  // that 'self' is not doubled.
  EXPECT_EQ(prepare_csp("script-src https://a", script), "script-src https://a 'self' 'sha256-x'");
  EXPECT_EQ(prepare_csp("script-src 'self'", script), "script-src 'self' 'sha256-x'");
  EXPECT_EQ(prepare_csp("style-src 'self' 'unsafe-inline'", {}), "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(prepare_csp("style-src 'self'", {{PolicyHash::Kind::Style, "'sha256-s'"}}), "style-src 'self' 'sha256-s'");
}

TEST(AssetProtocol, PercentDecoding) {
  EXPECT_EQ(percent_decode_lossy("/picture%2Fab"), "/picture/ab");
  // Incomplete or invalid escapes stay in the text as written.
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
  // The byte FF is not valid UTF-8 and turns into the replacement character. The literal is split
  // because "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(percent_decode_lossy("a%FFb"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace quarvel::framework
