// Verifies an installed game the way the launcher does (Engine::verify): every file hashed,
// one after another.
//   bench-verify make LIBRARY COUNT MIB  installs a game of COUNT random files of MIB MiB each
//                                         and writes LIBRARY/sums.txt for sha256sum -c
//   bench-verify run LIBRARY             verifies it and prints the number of damaged files
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarvel/core/client.hpp"
#include "quarvel/core/engine.hpp"
#include "quarvel/core/library.hpp"
#include "quarvel/proto/hash.hpp"
#include "quarvel/proto/json.hpp"
#include "quarvel/proto/random.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;

core::GameDir game_in(const fs::path& library) { return core::GameDir{library / "bench-game"}; }

int make(const fs::path& library, int count, std::size_t mib) {
  const auto game = game_in(library);
  const auto folder = game.version("1.0");
  proto::manifest::Manifest manifest{.format = 1,
                                     .game = "bench-game",
                                     .version = "1.0",
                                     .platform = proto::manifest::Platform::LinuxX86_64,
                                     .launch = {.exe = "file0", .args = {}},
                                     .files = {},
                                     .published_at = 0};
  fs::create_directories(folder);
  std::ofstream sums(library / "sums.txt");
  std::string content(mib << 20, '\0');
  for (int i = 0; i < count; ++i) {
    const std::string path = "file" + std::to_string(i);
    proto::random::bytes(
        std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
    std::ofstream(folder / path, std::ios::binary) << content;
    const auto digest = proto::hash::sha256_hex(content);
    manifest.files.push_back({path, content.size(), digest, i == 0});
    sums << digest << "  " << (folder / path).string() << '\n';
  }
  auto saved = game.save_state({.game = "bench-game",
                                .version = "1.0",
                                .build = {proto::json::compact(manifest), "", "", 0},
                                .installed_at = 0,
                                .playtime = 0,
                                .last_played = std::nullopt,
                                .running = std::nullopt});
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().text().c_str());
    return 1;
  }
  return 0;
}

int run(const fs::path& library) {
  // Nothing is damaged, so the repair fetches nothing; were something damaged, the download
  // would meet no service at this address and fail.
  auto api = core::client::Api::make("http://127.0.0.1:9", proto::KeyPair::generate());
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().text().c_str());
    return 1;
  }
  core::Engine engine;
  engine.service_client = *api;
  engine.retry_limit = 0;
  auto damaged = engine.verify(game_in(library), core::runtime::CancelToken(),
                               [](std::uint64_t, std::uint64_t) {});
  if (!damaged) {
    std::fprintf(stderr, "%s\n", damaged.error().text().c_str());
    return 1;
  }
  std::printf("%zu\n", *damaged);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "make")
    return make(args[1], std::atoi(args[2].c_str()), std::strtoull(args[3].c_str(), nullptr, 10));
  if (args.size() == 2 && args[0] == "run") return run(args[1]);
  std::fprintf(stderr, "usage: %s make LIBRARY COUNT MIB | run LIBRARY\n", argv[0]);
  return 2;
}
