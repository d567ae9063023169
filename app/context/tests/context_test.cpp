/*
 * Checks the built context against literal values and the embedded assets against the fixture
 * files they must reproduce. Helpers read a fixture as raw bytes and compute a script's policy
 * source, so the expected bodies and hashes do not come from the code under test. Later cases send
 * the assets through serve_asset to cover lookup, policy and failure together.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "quarvel/app/context.hpp"
#include "quarvel/framework/asset_protocol.hpp"

namespace quarvel::app {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUARVEL_FIXTURE_DIST) + "/" + name, std::ios::binary);
  // A missing file gives an empty string, which then shows up as a failed comparison. Binary mode
  // keeps the bytes unchanged, as the script's hash depends on them.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The marker keeps a missing asset distinct from an empty one, also in the failure output.
std::string text_of(const std::optional<framework::Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns the 32 digest bytes into 44 characters and EVP_EncodeBlock adds a closing zero,
  // so 45 bytes are written; the returned length leaves the zero out.
  unsigned char encoded[64] = {};
  int n = EVP_EncodeBlock(encoded, digest, int(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), std::size_t(n)) + "'";
}

TEST(Configuration, Values) {
  auto config = application_config();
  EXPECT_EQ(config.product_name, "Quarvel");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, "net.quarvel.launcher");
  ASSERT_EQ(config.app.windows.size(), 1u);
  const auto& w = config.app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quarvel");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  // application_config sets neither a maximum size nor resizable, so these checks pin the
  // framework's defaults.
  EXPECT_FALSE(w.max_width || w.max_height);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.resizable);
  ASSERT_TRUE(config.app.security.csp);
  EXPECT_EQ(*config.app.security.csp,
            "default-src 'self'; img-src 'self' qvrl: http://qvrl.localhost data:; style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(config.app.security.csp->size(), 102u);
  EXPECT_FALSE(config.app.security.dev_csp);
  EXPECT_FALSE(config.app.security.freeze_prototype);
  EXPECT_FALSE(config.app.security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(config.app.with_global_interface);
  EXPECT_EQ(config.build.frontend_dist, "../dist");
  EXPECT_EQ(config.build.dev_url, "http://localhost:1420/");
  EXPECT_TRUE(config.bundle.active);
  EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  ASSERT_EQ(config.plugins.size(), 1u);
  const auto& updater = config.plugins.at("updater");
  EXPECT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater["pubkey"], std::string(builtin::updater_key));
  EXPECT_EQ(builtin::updater_key.size(), 152u);
  // A 32-byte key takes 43 base64 characters once the padding sign is dropped.
  EXPECT_EQ(builtin::publishing_key.size(), 43u);
  EXPECT_EQ(updater["requireSignedVersion"], true);
}

TEST(Context, BuiltAlikeEveryTime) {
  // Building twice shows that the moves made during the first build take nothing from the second.
  auto a = build_context(embedded_assets());
  auto b = build_context(embedded_assets());
  EXPECT_EQ(a.package.name, "Quarvel");
  EXPECT_EQ(a.package.version.text(), "0.1.0");
  EXPECT_EQ(a.package.authors, "");
  EXPECT_EQ(a.package.description, "The Quarvel launcher: a window and a tray over quarvel-core");
  EXPECT_EQ(a.package.package_name, "quarvel-app");
  EXPECT_EQ(*a.configuration.app.security.csp, *b.configuration.app.security.csp);
  EXPECT_EQ(a.command_authority.table().allowed.size(), b.command_authority.table().allowed.size());
  EXPECT_FALSE(a.application_icon);
  EXPECT_FALSE(a.tray_image);
  EXPECT_FALSE(a.global_interface_scripts);
  ASSERT_TRUE(a.window_icon);
  EXPECT_EQ(a.window_icon->rgba().data(), b.window_icon->rgba().data());  // borrowed, never copied
  a.web_assets->setup();
  EXPECT_EQ(a.web_assets->entries().size(), 3u);
}

TEST(Context, BuiltOnItsOwnThread) {
  auto context = build_context_on_thread(embedded_assets());
  // The message is evaluated only when the assertion fails, so error() is not called on a result
  // that holds a context.
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->configuration.product_name, "Quarvel");
}

TEST(WindowIcon, DarkSquareWithTransparentCorners) {
  auto icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  auto pixels = icon.rgba();
  ASSERT_EQ(pixels.size(), 4096u);
  // Pixels take four bytes with alpha last. The corners are pixels 0, 31, 992 and 1023, so the
  // last alpha is byte 4095, the end of the buffer.
  for (std::size_t corner : {0u, 31u, 32u * 31u, 32u * 32u - 1u}) EXPECT_EQ(pixels[corner * 4 + 3], 0) << corner;
  // Row 16, column 3 is pixel 515, which starts at byte 2060.
  std::size_t centre_left = (16 * 32 + 3) * 4;
  EXPECT_EQ(pixels[centre_left], 0x16);
  EXPECT_EQ(pixels[centre_left + 1], 0x19);
  EXPECT_EQ(pixels[centre_left + 2], 0x20);
  EXPECT_EQ(pixels[centre_left + 3], 255);
}

TEST(Assets, TableOfTheEmbeddedBuild) {
  auto table = embedded_assets();
  auto keys = table.entries();
  std::vector<std::string> names;
  for (const auto& [key, stored] : keys) names.emplace_back(key);
  // Sorting keeps the check independent of the order in which the table lists its entries.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"/assets/index-Fixture1.js", "/assets/index-Fixture2.css", "/index.html"}));
  auto script = fixture("assets/index-Fixture1.js");
  EXPECT_EQ(text_of(table.get("/index.html")), fixture("index.html"));
  EXPECT_EQ(text_of(table.get("/assets/index-Fixture1.js")), script);
  EXPECT_EQ(text_of(table.get("/assets/index-Fixture2.css")), fixture("assets/index-Fixture2.css"));
  // The lookup compares keys exactly; serve_asset is what accepts a path without the leading
  // slash, as the next test shows.
  EXPECT_FALSE(table.get("index.html"));
  auto hashes = table.policy_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, framework::PolicyHash::Kind::Script);
  EXPECT_EQ(hashes[0].source, sha256_source(script));
  // Eight characters of prefix, 44 of base64 and the closing quote.
  EXPECT_EQ(hashes[0].source.size(), 53u);
}

TEST(Assets, ServedWithThePolicyAndFallbacks) {
  auto context = build_context(embedded_assets());
  // The configured policy has no script-src, so the served one must gain it, with 'self' and the
  // hash of the page's script.
  auto page_policy = "default-src 'self'; img-src 'self' qvrl: http://qvrl.localhost data:; style-src 'self' "
                     "'unsafe-inline'; script-src 'self' " +
                     sha256_source(fixture("assets/index-Fixture1.js"));
  // The empty path, a missing leading slash, routes that name no asset and a percent-encoded i
  // (%69) must end at the same page and policy.
  for (const char* path : {"/", "", "index.html", "/index.html", "/library", "/game/abc/", "/%69ndex.html"}) {
    auto served = framework::serve_asset(*context.web_assets, context.configuration, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_EQ(served->mime, "text/html") << path;
    EXPECT_EQ(served->csp, page_policy) << path;
    EXPECT_EQ(std::string(served->body.begin(), served->body.end()), fixture("index.html"));
  }
  auto script = framework::serve_asset(*context.web_assets, context.configuration, "/assets/index-Fixture1.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime, "text/javascript");
  EXPECT_FALSE(script->csp);
  // The trailing slash must not keep the stylesheet from being found.
  auto style = framework::serve_asset(*context.web_assets, context.configuration, "/assets/index-Fixture2.css/");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->mime, "text/css");
  EXPECT_FALSE(style->csp);
}

TEST(Assets, DamagedStreamGivesNothing) {
  static const std::uint8_t broken[] = {0x1b, 0x03, 0x00, 0xf8};
  static const StoredAsset assets[] = {{"/index.html", broken}};
  AssetTable table(assets, {}, {});
  EXPECT_FALSE(table.get("/index.html"));
  auto served = framework::serve_asset(table, application_config(), "/index.html");
  ASSERT_FALSE(served);
  // The key is in the table, so the failed decoding is reported as a server error and not as a
  // missing asset.
  EXPECT_EQ(served.error().status, 500);
  EXPECT_EQ(served.error().message, "the asset /index.html cannot be decoded");
}

}  // namespace
}  // namespace quarvel::app
