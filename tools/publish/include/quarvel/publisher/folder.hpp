// A folder of files made into a build: one zstd-compressed content per distinct file under
// v1/blobs/{sha256} and the signed format-1 manifest at its service path, as the stand-in
// service serves them from its data folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/devservice/crypto.hpp"

namespace quarvel::publisher {

struct Options {
  std::filesystem::path source;    // every regular file below it, in path order
  std::filesystem::path data_dir;  // where the service's paths start
  std::string game;
  std::string version;
  std::string platform = "linux-x86_64";
  std::optional<std::string> launch;  // default: the first executable file
  std::vector<std::string> args;
  std::string notes;
  std::int64_t published_at = 0;
  devservice::crypto::Seed seed{};  // of the publishing key
  int level = 3;                    // zstd compression level
};

// What the catalogue's build entry needs, and the key that checks the signature.
struct Published {
  std::string manifest_url;
  std::uint64_t size = 0;  // all files, uncompressed
  std::size_t files = 0;
  std::size_t contents = 0;  // distinct ones
  std::string publish_key;
};

// Publishes the folder. The build is checked as the launcher checks it before anything is
// written; contents already in the data folder are kept. A file is executable when any of
// its execute bits is set; symbolic links and other special files are refused.
std::expected<Published, std::string> publish_folder(const Options& options);

// A publishing key seed from a file holding its 64 hexadecimal digits.
std::expected<devservice::crypto::Seed, std::string> read_seed(const std::filesystem::path& file);

}  // namespace quarvel::publisher
