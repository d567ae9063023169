// The only ways the core writes its own files, and JSON files of records.
#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarvel/core/error.hpp"
#include "quarvel/proto/json.hpp"

namespace quarvel::core::files {

template <class T>
using IoResult = std::expected<T, IoError>;

// The file-system calls behind the writers, readers and removers. The default one calls the
// system; tests put one in place that fails or stops at a chosen step.
class System {
 public:
  virtual ~System() = default;

  // Creates the folder and every missing ancestor with mode 0777 (umask applies).
  virtual IoResult<void> create_folders(const std::filesystem::path& folder);
  virtual IoResult<int> open(const std::filesystem::path& path, int flags, mode_t mode);
  // One write(2): answers how many bytes were taken.
  virtual IoResult<std::size_t> write(int fd, std::span<const std::byte> bytes);
  virtual IoResult<void> sync(int fd);
  virtual void close(int fd);
  virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual IoResult<void> link(const std::filesystem::path& existing,
                              const std::filesystem::path& name);
  // unlink(2): a folder in the file's place fails, a symbolic link is removed as a link.
  virtual IoResult<void> remove_file(const std::filesystem::path& path);
  // Removes a folder and everything in it without following symbolic links; a symbolic
  // link in the folder's place is removed as a link, a file there fails with ENOTDIR.
  virtual IoResult<void> remove_folder(const std::filesystem::path& path);
  virtual IoResult<std::string> read(const std::filesystem::path& path);
  // statvfs(2) of the file system that holds `path`.
  virtual IoResult<struct statvfs> file_system_stats(const std::filesystem::path& path);
};

// The file system in use.
System& system();

// Puts `replacement` in place of the file system for the guard's lifetime (tests only; not
// to be used while other threads touch files).
class UseSystem {
 public:
  explicit UseSystem(System& replacement);
  ~UseSystem();
  UseSystem(const UseSystem&) = delete;
  UseSystem& operator=(const UseSystem&) = delete;

 private:
  System* previous_;
};

// Replaces or creates the file with exactly `bytes`: a temporary ".{name}.{random}.tmp" in
// the same folder, synced and renamed over the target, so a reader sees the old file or the
// new one; the folder is synced after the rename, so the new file also outlasts a power cut
// (a failure of that sync is returned, with the new content in place). On failure before the
// rename the temporary is removed and the target keeps its old content.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// As write_atomic, but the temporary has mode 0600 from the start: for files that hold a
// secret and are replaced while they live (a game's session file).
Result<void> write_atomic_private(const std::filesystem::path& path, std::string_view bytes);

// Creates the file with exactly `bytes` and mode 0600, its folder synced; fails (EEXIST) when
// it exists, so an existing file is never replaced.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// Syncs a folder, so that a rename inside it survives a power cut.
Result<void> sync_folder(const std::filesystem::path& folder);

// The name of the temporary file for `path`, with fresh random characters.
std::filesystem::path temporary_for(const std::filesystem::path& path);

// Removes whatever is at `path` (a symbolic link as a link, never what it points to) and
// creates a new, empty regular file there for writing, exclusively and without following a
// link: a work file always starts as a file of our own. The descriptor is the caller's.
IoResult<int> create_new(const std::filesystem::path& path, mode_t mode);

// Opens a file for reading without waiting on a pipe or a device (links are followed, so a
// game folder moved elsewhere still works): a folder fails with EISDIR, anything else that
// is not a regular file (a pipe, a device) with EINVAL.
// The descriptor is the caller's.
IoResult<int> open_regular(const std::filesystem::path& path);

// The whole file; none when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// What tells one content of a file from another without reading it: a replacement changes
// the inode, any write or change of its times the change time.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const Identity&) const = default;
};

// The identity of the file at `path` (links followed); none when it does not exist.
IoResult<std::optional<Identity>> identity(const std::filesystem::path& path);

// Bytes available to this user on the file system that holds `path`: blocks available to
// unprivileged users times the fragment size (the block size when the fragment size is 0).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// A record's JSON file form: pretty, two-space indent, one final newline. A writer failure
// (a path that is not UTF-8) is CoreError::Io of the kind other with the writer's message.
template <class T>
Result<std::string> json_text(const T& value) {
  auto text = proto::json::try_pretty(value);
  if (!text)
    return std::unexpected(
        CoreError::io(IoError::custom(IoError::Kind::Other, text.error().message)));
  *text += '\n';
  return *std::move(text);
}

// Records that hold a credential; their files are written with write_atomic_private.
template <class T>
inline constexpr bool holds_secret = false;

template <class T>
Result<void> write_json(const std::filesystem::path& path, const T& value) {
  auto text = json_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if constexpr (holds_secret<T>) return write_atomic_private(path, *text);
  return write_atomic(path, *text);
}

// The record from its JSON file; none when the file does not exist; CoreError::BadFile with
// `path` and the reader's message when it does not read.
template <class T>
Result<std::optional<T>> read_json(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<T>{};
  auto record = proto::json::from_text<T>(**bytes);
  if (!record) return std::unexpected(CoreError::bad_file(path, std::move(record.error().message)));
  return std::optional<T>{*std::move(record)};
}

// The folder name of a version: each capital A-Z becomes "^" and its lower-case letter.
std::string version_folder(std::string_view version);

}  // namespace quarvel::core::files
