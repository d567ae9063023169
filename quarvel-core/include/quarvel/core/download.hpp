// Fetching the contents of a build by digest, and turning a fetched, zstd-compressed body into
// installed files whose size and SHA-256 were proven on the way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/core/error.hpp"
#include "quarvel/core/runtime.hpp"

namespace quarvel::core::client {
class Api;
}

namespace quarvel::core::download {

// Decode buffer and file-reading piece.
inline constexpr std::size_t buffer_size = 256 * 1024;

// One place a content goes to.
struct Target {
  std::filesystem::path path;
  bool exec = false;
  bool operator==(const Target&) const = default;
};

// One distinct content of a download call.
struct Job {
  std::string sha256;           // 64 lower-case hexadecimal digits, as the manifest checked it
  std::vector<Target> targets;  // every file with this digest, in file-list order
  std::uint64_t size = 0;       // uncompressed bytes, of the first file with this digest
  bool operator==(const Job&) const = default;
};

// Takes the bytes done of one job, counted in its uncompressed size.
using JobProgress = std::function<void(std::uint64_t done)>;

// Brings contents into a work folder and places them. Shared, read-only, by the jobs of one
// download call.
struct Downloader {
  std::filesystem::path work_dir;
  std::chrono::milliseconds retry_delay{2000};
  std::uint32_t retry_limit = 3;
  client::Api* service_client = nullptr;  // borrowed for the call
  runtime::CancelToken cancel{};

  // work_dir/{sha256}.part: the compressed body as the service sends it.
  std::filesystem::path part(std::string_view sha256) const;

  // Decodes the finished part file afresh for every target, proving each copy before one
  // rename puts it in place with its mode, then removes the part file. Runs as one task on
  // the blocking pool. A damaged content is CoreError::HashMismatch and leaves the part file
  // for the caller to drop; a task that does not run to its end is CoreError::Io.
  Result<void> unpack(const Job& job) const;

  // ---- Transfers: resumption, retries, cancellation ----

  // The whole life of one job: makes the work folder, then fetches and unpacks, retrying
  // what may pass by itself (offline, the service failing on its side, a damaged download)
  // after retry_delay, doubled after every wait. Reports `size` once the content is placed.
  Result<void> run(const Job& job, const JobProgress& progress) const;

  // One transfer into the part file, resumed from its length with a byte range (only a
  // regular file is resumed; anything else in its place is replaced by a new file). The body
  // streams to disk as it arrives; what was received stays there when the transfer breaks
  // or is cancelled. The part file is synced once, when the body ends. A body longer than
  // ZSTD_COMPRESSBOUND(size) plus 128 KiB is a damaged download (CoreError::HashMismatch).
  Result<void> fetch(const Job& job, const JobProgress& progress) const;
};

// Decodes the zstd stream of `part` (one frame or several in a row) into `destination`, a
// new regular file in place of whatever was there (a link there is removed, not followed),
// hashing on the way. At most size + 1 decoded bytes are read. Succeeds,
// with the destination synced, only when exactly `size` bytes with digest `sha256` came out;
// a stream that is broken, cut short, empty or off in size or digest is
// CoreError::HashMismatch. Never removes the destination. Blocking.
Result<void> decompress(const std::filesystem::path& part, const std::filesystem::path& destination,
                        std::string_view sha256, std::uint64_t size);

// Gives `source` the mode 0755 (exec) or 0644, whatever the umask, makes the destination's
// folders and renames it over `destination`. A link at `source` is refused. Blocking.
Result<void> place(const std::filesystem::path& source, const std::filesystem::path& destination,
                   bool exec);

// The SHA-256 of a file's content as 64 lower-case hexadecimal digits. Every failure, an
// interrupted read included, is returned; so is a path that holds no regular file (a pipe
// or a device would never end), which callers therefore count as damaged. Blocking.
std::expected<std::string, IoError> hash_file(const std::filesystem::path& path);

}  // namespace quarvel::core::download
