#include "quarvel/app/images.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "quarvel/proto/hash.hpp"
#include "temp_folder.hpp"

namespace quarvel::app::images {
namespace {

using testing::TempFolder;

const std::string digest(64, 'a');

TEST(Images, ParsePaths) {
  using A = ImageRef::Asset;
  using P = ImageRef::Picture;
  const struct {
    std::string_view path;
    std::optional<ImageRef> ref;
  } cases[] = {
      {"/asset/x.png", ImageRef{A{"x.png"}}},
      {"/picture/abc", ImageRef{P{"abc"}}},
      {"/asset%2Fx.png", ImageRef{A{"x.png"}}},
      {"/picture%2F", ImageRef{P{""}}},
      {"/asset/", ImageRef{A{""}}},
      {"/asset/a/b", ImageRef{A{"a/b"}}},
      {"/asset", std::nullopt},
      {"/picture", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"asset/x.png", std::nullopt},
      {"//asset/x.png", std::nullopt},
      {"/Asset/x.png", std::nullopt},
      {"/asset/%FF", std::nullopt},
      {"/asset/%zz", ImageRef{A{"%zz"}}},
      {"/asset/%4", ImageRef{A{"%4"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.path), c.ref) << c.path;
}

TEST(Images, TypeFromTheBytes) {
  using B = std::vector<std::uint8_t>;
  const struct {
    B bytes;
    std::string_view type;
  } cases[] = {
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "image/png"},
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, "application/octet-stream"},
      {{0xFF, 0xD8, 0xFF}, "image/jpeg"},
      {{0xFF, 0xD8}, "application/octet-stream"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, "image/webp"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "application/octet-stream"},
      {{}, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.bytes), c.type);
}

class ImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Config config;
    config.service_url = "http://127.0.0.1:1";
    config.data_folder = core::Paths{folder.path() / "data"};
    config.library_folder = folder.path() / "library";
    auto opened = core::Launcher::open(config);
    ASSERT_TRUE(opened) << opened.error().text();
    launcher = *opened;
    std::filesystem::create_directories(folder.path() / "data" / "cache" / "assets");
    std::filesystem::create_directories(folder.path() / "data" / "cache" / "pictures");
  }
  void put(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  TempFolder folder;
  std::shared_ptr<core::Launcher> launcher;
};

TEST_F(ImagesTest, CachedFilesAreServedOffline) {
  const std::string jpeg = "\xFF\xD8\xFFjpeg";
  put(folder.path() / "data" / "cache" / "pictures" / (digest + ".png"), jpeg);
  const std::string png = "\x89PNG\r\n\x1A\npng";
  const std::string asset = proto::hash::sha256_hex(png) + ".png";
  put(folder.path() / "data" / "cache" / "assets" / asset, png);

  auto picture = respond("/picture%2F" + digest, launcher);
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", "image/jpeg"},
                                 {"Cache-Control", "max-age=31536000, immutable"}}));
  EXPECT_EQ(std::string(picture.body.begin(), picture.body.end()), jpeg);

  auto art = respond("/asset/" + asset, launcher);
  EXPECT_EQ(art.status, 200);
  EXPECT_EQ(art.headers.front().second, "image/png");
  EXPECT_EQ(art.body.size(), png.size());
}

TEST_F(ImagesTest, EverythingElseIs404) {
  const std::string png = "\x89PNG\r\n\x1A\npng";
  const std::string good = proto::hash::sha256_hex(png);
  put(folder.path() / "data" / "cache" / "assets" / (good + ".png"), png);
  const std::string upper = "A" + good.substr(1);
  for (const std::string& path :
       {"/asset/" + good + ".PNG", "/asset/" + good + ".gif", "/asset/" + good + ".jpeg",
        "/asset/" + good, "/asset/" + good + ".png.png", "/asset/" + upper + ".png",
        "/asset/" + std::string(64, 'b') + ".png", "/picture/" + digest, std::string("/asset"),
        std::string("/")}) {
    auto response = respond(path, launcher);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
  }
  EXPECT_EQ(respond("/asset/" + good + ".png", nullptr).status, 404);
}

}  // namespace
}  // namespace quarvel::app::images
