// The statuses of a big library, read the way the statuses command reads them: every
// installed game's status (state.json, staging.json, the installed manifest) and the answer
// written as compact JSON.
//   bench-statuses make DATA GAMES FILES  a data folder whose library holds GAMES installed
//                                          games of FILES files each; prints their state.json
//                                          paths, one a line
//   bench-statuses run DATA RUNS           the best of RUNS rounds in milliseconds: the first
//                                          answer of a launcher, then a second one with
//                                          nothing changed
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quarvel/core/files.hpp"
#include "quarvel/core/launcher.hpp"
#include "quarvel/proto/hash.hpp"
#include "quarvel/proto/json.hpp"

#include "launcher_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;

int fail(const core::CoreError& error) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  return 1;
}

int make(const fs::path& data, int games, int files) {
  const fs::path library = data / "library";
  core::Installs installs;
  for (int g = 0; g < games; ++g) {
    const std::string id = "game-" + std::to_string(g);
    proto::manifest::Manifest manifest{.format = 1,
                                       .game = id,
                                       .version = "1.0." + std::to_string(g),
                                       .platform = proto::manifest::Platform::LinuxX86_64,
                                       .launch = {.exe = "bin/game", .args = {"--fullscreen"}},
                                       .files = {},
                                       .published_at = 1700000000};
    manifest.files.push_back({"bin/game", 4096, proto::hash::sha256_hex(id), true});
    for (int f = 1; f < files; ++f) {
      const std::string path =
          "assets/pack" + std::to_string(f / 100) + "/file" + std::to_string(f) + ".dat";
      manifest.files.push_back(
          {path, 1000u + static_cast<unsigned>(f), proto::hash::sha256_hex(id + path), false});
    }
    const auto game = core::GameDir::make(library, id);
    auto saved = game.save_state({.game = id,
                                  .version = manifest.version,
                                  .build = {proto::json::pretty(manifest), "signature",
                                            "Release notes of " + id, 1700000000},
                                  .installed_at = 1700000000,
                                  .playtime = 3600,
                                  .last_played = 1700003600,
                                  .running = std::nullopt});
    if (!saved) return fail(saved.error());
    installs.emplace(id, library);
    std::printf("%s\n", game.state_file().c_str());
  }
  if (auto saved = core::files::write_json(data / "installs.json", installs); !saved)
    return fail(saved.error());
  return 0;
}

// One answer of the statuses command: every held id, its status, the whole as compact JSON.
core::Result<std::size_t> statuses(core::Launcher& launcher) {
  std::vector<std::string> ids;
  for (const auto& [id, root] : launcher.installs()) ids.push_back(id);
  proto::json::Value answer = proto::json::Value::object();
  for (const auto& id : ids) {
    auto status = launcher.status(id);
    if (!status) return std::unexpected(status.error());
    auto value = proto::json::to_value(*status);
    if (!value) return std::unexpected(core::CoreError::offline(value.error().message));
    answer[id] = *std::move(value);
  }
  auto text = proto::json::try_compact(answer);
  if (!text) return std::unexpected(core::CoreError::offline(text.error().message));
  return text->size();
}

int run(const fs::path& data, int runs) {
  const auto config = bench::launcher_config(data);
  // Each round opens the launcher afresh: its first answer reads every record, its second
  // finds nothing changed.
  double cold = 0, warm = 0;
  for (int i = 0; i < runs; ++i) {
    auto launcher = core::Launcher::open(config);
    if (!launcher) return fail(launcher.error());
    double took[2];
    for (double& ms : took) {
      const auto began = std::chrono::steady_clock::now();
      auto answered = statuses(**launcher);
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
      if (!answered) return fail(answered.error());
    }
    cold = i == 0 ? took[0] : std::min(cold, took[0]);
    warm = i == 0 ? took[1] : std::min(warm, took[1]);
  }
  std::printf("%.1f %.2f\n", cold, warm);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "make")
    return make(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
  if (args.size() == 3 && args[0] == "run") return run(args[1], std::atoi(args[2].c_str()));
  std::fprintf(stderr, "usage: %s make DATA GAMES FILES | run DATA RUNS\n", argv[0]);
  return 2;
}
