// Staging a build from the stand-in service the way the launcher does: the signed manifest
// checked, unchanged files reused from the installed version, every other content fetched
// (three at a time), decoded, hashed and placed.
//   bench-download make SOURCE COUNT MIB     a folder of COUNT files of mixed sizes and kinds,
//                                            MIB MiB in all; the first one is executable
//   bench-download change SOURCE PERCENT     rewrites PERCENT % of its files (at least one)
//   bench-download sign-in URL INVITE KEYFILE
//                                            signs the device of KEYFILE in and prints a session
//                                            token; without KEYFILE, first registers a new
//                                            device with the invite and keeps its seed there
//   bench-download stage URL KEYFILE PUBLISH_KEY LIBRARY GAME VERSION MANIFEST_URL
//                                            stages that build of the game
//   bench-download apply LIBRARY GAME        makes the staged version the installed one
//   bench-download contents MANIFEST_FILE    prints the distinct content digests of a signed
//                                            manifest file
//   bench-download reused OLD_FILE NEW_FILE  prints the installed path of every file that an
//                                            update from the old signed manifest file to the
//                                            new one reuses, in the order staging copies them
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "quarvel/core/client.hpp"
#include "quarvel/core/engine.hpp"
#include "quarvel/core/library.hpp"
#include "quarvel/proto/b64.hpp"
#include "quarvel/proto/ed.hpp"
#include "quarvel/proto/json.hpp"
#include "quarvel/proto/manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;

// Bytes from a seeded generator: the same folder every time.
class Bytes {
 public:
  explicit Bytes(std::uint64_t seed) : state_(seed * 2 + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Incompressible, like packed media.
  void noise(std::string& out) {
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t word = next();
      std::memcpy(out.data() + i, &word, 8);
    }
  }
  // Words of a small vocabulary: compresses to about a third, like scripts and tables.
  void text(std::string& out) {
    static constexpr std::string_view words[] = {"launch ", "vertex ", "shader ", "level\n",
                                                 "0.25 ",   "sprite ", "12 ",     "enemy ",
                                                 "{ ",      "} ",      "sound ",  "door\n"};
    for (std::size_t i = 0; i < out.size();) {
      const auto word = words[next() % std::size(words)];
      const auto n = std::min(word.size(), out.size() - i);
      std::memcpy(out.data() + i, word.data(), n);
      i += n;
    }
  }

 private:
  std::uint64_t state_;
};

void write_file(const fs::path& path, const std::string& content, bool exec) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, exec ? fs::perms(0755) : fs::perms(0644));
}

void fill(Bytes& bytes, std::string& content, std::size_t index) {
  if (index % 3 == 2) {
    bytes.text(content);
  } else {
    bytes.noise(content);
  }
}

int make(const fs::path& source, std::size_t count, std::uint64_t mib) {
  // Sizes spread evenly on a log scale from 4 KiB up, then scaled to the total.
  Bytes bytes(count);
  std::vector<double> weights(count);
  double sum = 0;
  for (auto& weight : weights) {
    weight = std::pow(2.0, 12 + static_cast<double>(bytes.next() % 1300) / 100.0);
    sum += weight;
  }
  const double total = static_cast<double>(mib << 20);
  for (std::size_t i = 0; i < count; ++i) {
    std::string content(static_cast<std::size_t>(weights[i] / sum * total), '\0');
    fill(bytes, content, i);
    const auto name = i == 0 ? fs::path("bin/game")
                             : fs::path("data") / ("pack" + std::to_string(i / 40)) /
                                   ("file" + std::to_string(i) + ".dat");
    write_file(source / name, content, i == 0);
  }
  return 0;
}

int change(const fs::path& source, double percent) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(source))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  const auto changed = std::max<std::size_t>(
      1, static_cast<std::size_t>(static_cast<double>(files.size()) * percent / 100));
  Bytes bytes(7);
  const std::size_t step = files.size() / changed;
  for (std::size_t i = 0; i < changed; ++i) {
    const auto& file = files[1 + i * step % (files.size() - 1)];
    std::string content(fs::file_size(file), '\0');
    fill(bytes, content, i);
    write_file(file, content, false);
  }
  std::printf("%zu of %zu files changed\n", changed, files.size());
  return 0;
}

core::Result<std::shared_ptr<core::client::Api>> client(const std::string& url,
                                                        const fs::path& key_file) {
  std::ifstream in(key_file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto seed = proto::b64::decode(text);
  if (!seed || seed->size() != 32)
    return std::unexpected(core::CoreError::bad_file(key_file, "not a device key"));
  return core::client::Api::make(
      url, proto::KeyPair::from_secret(std::span<const std::uint8_t, 32>(seed->data(), 32)));
}

int fail(const core::CoreError& error) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  return 1;
}

// The stand-in keeps its accounts in its data folder, so a later start on the same folder
// already knows the device (and the profile name): that start signs in instead.
int sign_in(const std::string& url, const std::string& invite, const fs::path& key_file) {
  const bool known = fs::exists(key_file);
  if (!known) {
    const auto key = proto::KeyPair::generate();
    std::ofstream(key_file) << proto::b64::encode(key.secret());
  }
  auto api = client(url, key_file);
  if (!api) return fail(api.error());
  auto session = known ? (*api)->login() : (*api)->register_profile(invite, "bench", "bench");
  if (!session) return fail(session.error());
  std::printf("%s\n", session->token.c_str());
  return 0;
}

int stage(const std::string& url, const fs::path& key_file, const std::string& publish_key,
          const fs::path& library, const std::string& game, const std::string& version,
          const std::string& manifest_url) {
  auto api = client(url, key_file);
  if (!api) return fail(api.error());
  core::Engine engine;
  engine.publish_keys = {publish_key};
  engine.service_client = *api;
  auto build = engine.fetch_verified(game, {version, 0, manifest_url});
  if (!build) return fail(build.error());
  const auto folder = core::GameDir::make(library, game);
  auto staged = engine.stage(folder, *build, {}, [](std::uint64_t, std::uint64_t) {});
  if (!staged) return fail(staged.error());
  return 0;
}

int apply_staged(const fs::path& library, const std::string& game) {
  auto applied = core::engine::apply(core::GameDir::make(library, game), 0);
  if (!applied) return fail(applied.error());
  return 0;
}

core::Result<proto::manifest::Manifest> read_manifest(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto record = proto::json::from_text<proto::manifest::SignedManifest>(text);
  if (!record) return std::unexpected(core::CoreError::bad_file(file, record.error().message));
  return core::library::parse_manifest(record->manifest);
}

int contents(const fs::path& file) {
  auto manifest = read_manifest(file);
  if (!manifest) return fail(manifest.error());
  std::set<std::string> printed;
  for (const auto& entry : manifest->files)
    if (printed.insert(entry.sha256).second) std::printf("%s\n", entry.sha256.c_str());
  return 0;
}

int reused(const fs::path& old_file, const fs::path& new_file) {
  auto old_manifest = read_manifest(old_file);
  if (!old_manifest) return fail(old_manifest.error());
  auto new_manifest = read_manifest(new_file);
  if (!new_manifest) return fail(new_manifest.error());
  for (const auto& pair : proto::manifest::diff(&*old_manifest, *new_manifest).reuse)
    std::printf("%s\n", pair.from->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "make")
    return make(args[1], std::strtoull(args[2].c_str(), nullptr, 10),
                std::strtoull(args[3].c_str(), nullptr, 10));
  if (args.size() == 3 && args[0] == "change") return change(args[1], std::atof(args[2].c_str()));
  if (args.size() == 4 && args[0] == "sign-in") return sign_in(args[1], args[2], args[3]);
  if (args.size() == 8 && args[0] == "stage")
    return stage(args[1], args[2], args[3], args[4], args[5], args[6], args[7]);
  if (args.size() == 3 && args[0] == "apply") return apply_staged(args[1], args[2]);
  if (args.size() == 2 && args[0] == "contents") return contents(args[1]);
  if (args.size() == 3 && args[0] == "reused") return reused(args[1], args[2]);
  std::fprintf(
      stderr,
      "usage: %s make SOURCE COUNT MIB | change SOURCE PERCENT |"
      " sign-in URL INVITE KEYFILE |"
      " stage URL KEYFILE PUBLISH_KEY LIBRARY GAME VERSION MANIFEST_URL | apply LIBRARY GAME |"
      " contents MANIFEST_FILE | reused OLD_FILE NEW_FILE\n",
      argv[0]);
  return 2;
}
