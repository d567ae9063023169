// Publishing a build: the format-1 manifest of a set of files, its signature by the
// publishing key, and each distinct content compressed with zstd under its digest.
// Nothing is validated here, so tests can publish the broken builds they need.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/devservice/crypto.hpp"

namespace quarvel::devservice::publish {

struct File {
  std::string path;     // "/"-separated, inside the version folder
  std::string content;  // the uncompressed bytes
  bool exec = false;
};

struct Spec {
  std::string game;
  std::string version;
  std::string platform = "linux-x86_64";
  std::vector<File> files;            // in manifest order
  std::optional<std::string> launch;  // default: the first executable file, else the first file
  std::vector<std::string> args;
  std::string notes;
  std::int64_t published_at = 0;
};

// One distinct content: its digest and size uncompressed, its bytes compressed.
struct Blob {
  std::string sha256;
  std::uint64_t size = 0;
  std::string compressed;
};

struct Build {
  std::string game;
  std::string version;
  std::string platform;
  std::string manifest;  // the manifest text exactly as signed
  std::string signature;
  std::string signed_manifest;  // the JSON body of the manifest request
  std::string manifest_url;     // service path of `signed_manifest`
  std::uint64_t size = 0;       // sum of the file sizes
  std::vector<Blob> blobs;      // distinct contents, in first-use order
};

// The bytes a publisher signs for a manifest text.
std::string signing_message(std::string_view manifest);

// The manifest text of a draft: pretty JSON with the keys in format order.
std::string manifest_text(const Spec& draft);

// A file of a manifest whose content was digested elsewhere, such as a file read from disk.
struct Entry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool exec = false;
};

// The same for files given as entries; the draft's own files are not looked at.
std::string manifest_text(const Spec& draft, const std::vector<Entry>& entries);

// The signed manifest record {manifest, signature, notes, published_at} as JSON text.
std::string signed_manifest(const crypto::Signer& key, std::string_view manifest,
                            std::string_view notes, std::int64_t published_at);

// "v1/manifests/{game}/{platform}/{version}.json"
std::string manifest_url(std::string_view game, std::string_view platform,
                         std::string_view version);

std::expected<std::string, std::string> compress(std::string_view bytes, int level = 3);

std::expected<Build, std::string> make(const crypto::Signer& key, const Spec& draft);

// Lays a build out under a folder: `v1/blobs/{sha256}` and the manifest at its URL path.
// Contents already there are kept.
std::expected<void, std::string> write(const std::filesystem::path& dir, const Build& build);

// Replaces a file by a temporary one beside it, making the parent folders.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes);

}  // namespace quarvel::devservice::publish
