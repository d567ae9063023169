/*
 * Fills a service with games to show. `load` registers three built-in games, with drawn artwork
 * and generated files that the service turns into builds; `load_published` reads a JSON list whose
 * builds are already described by version, size and manifest URL. In both, artwork becomes assets
 * first, because the game entry takes the results, and the game is added before its builds. Both
 * end by returning a new invite, and both stop at the first error they report, leaving the games
 * added so far in the service.
 */
#include "quarvel/devservice/sample.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>

#include <nlohmann/json.hpp>

#include "quarvel/devservice/images.hpp"

namespace quarvel::devservice::sample {
namespace {

struct Palette {
  images::Rgb top;
  images::Rgb bottom;
};

// A vertical gradient with faint diagonal bands and a light disc: recognisable, and small
// as a PNG.
std::string artwork(std::uint32_t width, std::uint32_t height, Palette colors) {
  return images::png(width, height, [&](std::uint32_t x, std::uint32_t y) {
    images::Rgb pixel{};
    // Bands are 24 pixels wide along x + y: sums 0 to 23 are lightened, 24 to 47 are not.
    bool band = ((x + y) / 24) % 2 == 0;
    // Signed arithmetic, since the distance from the centre is negative to the left of it and
    // above it. A 300 by 400 cover has its disc at (150, 160) with radius 75.
    long dx = long(x) - long(width) / 2;
    long dy = long(y) - long(height) * 2 / 5;
    long radius = long(std::min(width, height)) / 4;
    bool disc = dx * dx + dy * dy <= radius * radius;
    for (int c = 0; c < 3; ++c) {
      // Starfall's red runs from 24 to 120, so row 160 of 400 gives 24 + 96 * 160 / 400 = 62. The
      // band at x = 150 makes it 74 and the disc 164.
      int value = colors.top[c] + (colors.bottom[c] - colors.top[c]) * int(y) / int(height);
      value += band ? 12 : 0;
      value += disc ? 90 : 0;
      // The cap keeps the cast from wrapping: Emberline's red reaches 186 + 12 + 90 = 288 in the
      // disc and becomes 255.
      pixel[c] = static_cast<std::uint8_t>(std::min(value, 255));
    }
    return pixel;
  });
}

// Bytes that do not compress, so that a download takes visible time.
std::string noise(std::size_t size, std::uint64_t seed) {
  // The same seed gives the same bytes on each run. The seed must not be 0, since the shifts and
  // XORs would then yield only zeros.
  std::string out(size, '\0');
  for (auto& byte : out) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    byte = static_cast<char>(seed & 0xFF);
  }
  return out;
}

// The script sleeps for five minutes, so that the game stays running for a while. It prints "none"
// when the session variable is unset or empty.
std::string script(const std::string& title, const std::string& version) {
  return "#!/bin/sh\n"
         "echo \"" +
         title + " " + version +
         " is running\"\n"
         "echo \"session: ${QUARVEL_SESSION:-none}\"\n"
         "sleep 300\n"
         "echo \"" +
         title + " ends\"\n";
}

// `world_size` is the length of data/world.bin, which makes up nearly the whole download;
// `windows` asks for a second build.
struct SampleGame {
  std::string id;
  std::string title;
  std::string description;
  Palette colors;
  std::size_t world_size;
  bool windows;
};

}  // namespace

std::expected<std::string, std::string> load(Service& service) {
  const SampleGame games[] = {
      {"starfall",
       "Starfall",
       "Chart a course through a collapsing star field.",
       {{24, 28, 80}, {120, 60, 160}},
       3 * 1024 * 1024,
       false},
      {"tidepool",
       "Tide Pool",
       "A quiet puzzle game about the creatures of the shore.",
       {{20, 90, 110}, {90, 170, 120}},
       1024 * 1024,
       false},
      {"emberline",
       "Emberline",
       "Keep the last lantern burning through the night.",
       {{150, 40, 20}, {240, 160, 60}},
       512 * 1024,
       true},
  };
  std::int64_t sort = 10;
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (const auto& game : games) {
    auto cover = service.add_asset(artwork(300, 400, game.colors), "png");
    auto banner = service.add_asset(artwork(960, 320, game.colors), "png");
    auto icon = service.add_asset(artwork(64, 64, game.colors), "png");
    service.add_game({game.id, game.title, game.description, sort, cover, banner, icon});
    sort += 10;

    // The step gives each game a different world. `noise` works on a copy of the seed, so the
    // sequence here depends on the order of the games alone.
    auto world = noise(game.world_size, seed += 0x1234567);
    std::vector<publish::File> files = {
        {game.id + ".sh", script(game.title, "1.0.0"), true},
        {"data/world.bin", world, false},
        {"data/story.txt", game.title + "\n\n" + game.description + "\n", false},
        {"README.txt", "Run " + game.id + ".sh to play " + game.title + ".\n", false},
    };
    BuildOptions options;
    options.notes = "## " + game.title +
                    " 1.0.0\n\nThe first release.\n\n"
                    "- A **new** world to explore\n- Saves your progress\n";
    auto linux_build = service.add_build(game.id, "1.0.0", "linux-x86_64", files, options);
    if (!linux_build) return std::unexpected(linux_build.error());
    if (game.windows) {
      std::vector<publish::File> windows_files = {
          {game.id + ".exe", "MZ" + noise(4096, seed), false},
          {"data/world.bin", world, false},
      };
      // The notes are shared with the Linux build, and so is the world file, byte for byte.
      auto windows_build =
          service.add_build(game.id, "1.0.0", "windows-x86_64", windows_files, options);
      if (!windows_build) return std::unexpected(windows_build.error());
    }
  }
  return service.add_invite();
}

namespace {

// The artwork that a game entry names as a file (beside the list unless absolute), else one
// drawn here.
std::expected<std::string, std::string> entry_artwork(Service& service,
                                                      const std::filesystem::path& list,
                                                      const nlohmann::json& game, const char* key,
                                                      std::uint32_t width, std::uint32_t height,
                                                      Palette colors) {
  if (!game.contains(key)) return service.add_asset(artwork(width, height, colors), "png");
  // Joining with an absolute path yields that path alone. For a list at /srv/games.json,
  // "art/a.png" means /srv/art/a.png.
  const auto file = list.parent_path() / game[key].get<std::string>();
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A file that did not open has failed without reaching its end, and that is the case caught
  // here. An empty file passes and becomes an empty asset.
  if (!in && !in.eof()) return std::unexpected("cannot read " + file.string());
  const auto extension = file.extension().string();
  // The asset takes its extension without the dot: ".png" becomes "png".
  return service.add_asset(std::move(bytes), extension.empty() ? "" : extension.substr(1));
}

}  // namespace

// Makes no manifests or blobs: each build is registered just as the list describes it.
std::expected<std::string, std::string> load_published(Service& service,
                                                       const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::unexpected("cannot read " + file.string());
  // Parsing without exceptions gives a discarded value for broken JSON. That is no array either,
  // so the next check covers both cases.
  const auto list = nlohmann::json::parse(in, nullptr, false);
  if (!list.is_array()) return std::unexpected(file.string() + " holds no list of games");
  const Palette palettes[] = {{{24, 28, 80}, {120, 60, 160}},
                              {{20, 90, 110}, {90, 170, 120}},
                              {{150, 40, 20}, {240, 160, 60}}};
  std::int64_t sort = 10;
  std::size_t index = 0;
  for (const auto& game : list) {
    if (!game.is_object() || !game.contains("id") || !game.contains("builds"))
      return std::unexpected(file.string() + ": a game needs an id and builds");
    // The palettes repeat: the fourth game gets the colours of the first.
    const Palette& colors = palettes[index++ % std::size(palettes)];
    auto cover = entry_artwork(service, file, game, "cover", 300, 400, colors);
    auto banner = entry_artwork(service, file, game, "banner", 960, 320, colors);
    auto icon = entry_artwork(service, file, game, "icon", 64, 64, colors);
    // Checked before `info` is built, which dereferences all three.
    for (const auto* art : {&cover, &banner, &icon})
      if (!*art) return std::unexpected(art->error());
    GameInfo info{game["id"].get<std::string>(),
                  game.value("title", game["id"].get<std::string>()),
                  game.value("description", std::string()),
                  sort,
                  *cover,
                  *banner,
                  *icon};
    // The games keep the order of the list, at 10, 20, 30 and so on.
    sort += 10;
    service.add_game(info);
    // The keys of "builds" are the platform names.
    for (const auto& [platform, build] : game["builds"].items())
      service.set_build(info.id, platform,
                        {build["version"].get<std::string>(), build["size"].get<std::uint64_t>(),
                         build["manifest_url"].get<std::string>()});
  }
  return service.add_invite();
}

}  // namespace quarvel::devservice::sample
