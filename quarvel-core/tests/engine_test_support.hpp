// Compressed contents, builds and game folders for the engine's tests.
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvel/core/library.hpp"
#include "quarvel/proto/hash.hpp"
#include "quarvel/proto/json.hpp"
#include "quarvel/proto/manifest.hpp"
#include "storage_test_support.hpp"

namespace quarvel::core::testing {

using proto::manifest::FileEntry;
using proto::manifest::Manifest;
using proto::manifest::SignedManifest;

// One current zstd frame holding `content`.
inline std::string zstd_frame(std::string_view content) {
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n =
      ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  return frame;
}

// One frame of the older v0.7 format holding `content` (under 256 bytes) as a raw block.
inline std::string legacy_frame(std::string_view content) {
  EXPECT_LT(content.size(), 256u);
  std::string frame = "\x27\xb5\x2f\xfd";  // the v0.7 magic number, little-endian
  // Frame header: one segment whose content size takes one byte.
  frame += '\x20';
  frame += static_cast<char>(content.size());
  // A raw block (type 1) and the end block (type 3), each with a three-byte header.
  frame += '\x40';
  frame += '\x00';
  frame += static_cast<char>(content.size());
  frame += content;
  frame += std::string("\xc0\x00\x00", 3);
  return frame;
}

// Bytes that do not repeat much, so that compressed contents take several buffers.
inline std::string noise(std::size_t size, std::uint32_t seed = 1) {
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

inline std::string sha(std::string_view content) { return proto::hash::sha256_hex(content); }

inline FileEntry entry(std::string path, std::string_view content, bool exec = false) {
  return FileEntry{std::move(path), content.size(), sha(content), exec};
}

// A signed record of a build of `game`; the launch program is the first executable, which a
// valid build must have.
inline SignedManifest build(std::string game, std::string version, std::vector<FileEntry> files) {
  Manifest manifest{.format = 1,
                    .game = std::move(game),
                    .version = std::move(version),
                    .platform = proto::manifest::Platform::LinuxX86_64,
                    .launch = {},
                    .files = std::move(files),
                    .published_at = 1700000000};
  for (const auto& file : manifest.files) {
    if (file.exec) {
      manifest.launch.exe = file.path;
      break;
    }
  }
  return SignedManifest{proto::json::compact(manifest), "signature", "notes", 1700000000};
}

// The record of `version` of `game` installed with `files`, never played.
inline GameState installed_state(const std::string& game, const std::string& version,
                                 std::vector<FileEntry> files) {
  return GameState{.game = game,
                   .version = version,
                   .build = build(game, version, std::move(files)),
                   .installed_at = 1000,
                   .playtime = 0,
                   .last_played = std::nullopt,
                   .running = std::nullopt};
}

// Writes `files` with the given contents below `folder`.
inline void write_files(const std::filesystem::path& folder,
                        const std::vector<std::pair<FileEntry, std::string>>& files) {
  for (const auto& [file, content] : files) put(folder / file.path, content);
}

}  // namespace quarvel::core::testing
