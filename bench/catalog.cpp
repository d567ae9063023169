// The catalog and statuses commands over a large held catalogue, answered the way the web
// interface asks for them.
//   bench-catalog make DATA GAMES  a data folder whose cached catalogue lists GAMES games;
//                                  also writes DATA/catalog.json, the same catalogue as the
//                                  service sends it, and prints its path
//   bench-catalog run DATA RUNS    the best of RUNS answers of each command in milliseconds:
//                                  lines "catalog-ms X" and "statuses-ms Y"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/app/commands.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/launcher.hpp"
#include "quarvel/proto/hash.hpp"
#include "quarvel/proto/json.hpp"

#include "launcher_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int make(const fs::path& data, int games) {
  proto::api::Catalog catalog;
  for (int g = 0; g < games; ++g) {
    const std::string id = "game-" + std::to_string(g);
    proto::api::Game game{.id = id,
                          .title = "Game number " + std::to_string(g),
                          .description = "A sample game of the benchmark catalogue, number " +
                                         std::to_string(g) + ".",
                          .sort = g,
                          .cover = proto::hash::sha256_hex(id) + ".webp",
                          .banner = "",
                          .icon = "",
                          .builds = {}};
    game.builds[proto::manifest::Platform::LinuxX86_64] = {
        "1." + std::to_string(g % 97), 1000000u + static_cast<unsigned>(g),
        "v1/manifests/" + id + "/linux-x86_64/1.json"};
    catalog.games.push_back(std::move(game));
  }
  const core::CachedCatalog cached{"\"bench\"", catalog};
  if (auto saved = core::files::write_json(data / "cache" / "catalog.json", cached); !saved)
    return fail(saved.error().text());
  const fs::path plain = data / "catalog.json";
  if (auto saved = core::files::write_atomic(plain, proto::json::compact(catalog)); !saved)
    return fail(saved.error().text());
  std::printf("%s\n", plain.c_str());
  return 0;
}

// The best time of `runs` answers of the command, in milliseconds.
double best_of(int runs, const app::commands::Core& launcher,
               app::commands::Answer (*command)(const app::commands::Core&,
                                                const app::commands::Args&),
               std::size_t& size) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto answer = command(launcher, app::commands::Args::object());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
    if (!answer) std::exit(fail("the command failed"));
    size = answer->size();
    best = i == 0 ? took.count() : std::min(best, took.count());
  }
  return best;
}

int run(const fs::path& data, int runs) {
  auto config = bench::launcher_config(data);
  config.build_platform = proto::manifest::Platform::LinuxX86_64;
  auto launcher = core::Launcher::open(config);
  if (!launcher) return fail(launcher.error().text());
  if (!(*launcher)->catalog()) return fail("no catalogue is held");
  std::size_t catalog_bytes = 0, statuses_bytes = 0;
  const double catalog = best_of(runs, *launcher, app::commands::catalog, catalog_bytes);
  const double statuses = best_of(runs, *launcher, app::commands::statuses, statuses_bytes);
  std::printf("catalog-ms %.1f %zu\nstatuses-ms %.1f %zu\n", catalog, catalog_bytes, statuses,
              statuses_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "make") return make(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 3 && args[0] == "run") return run(args[1], std::atoi(args[2].c_str()));
  std::fprintf(stderr, "usage: %s make DATA GAMES | run DATA RUNS\n", argv[0]);
  return 2;
}
