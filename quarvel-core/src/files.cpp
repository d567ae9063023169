/*
 * Reads, replaces, creates and removes files, mostly through a System object that can be swapped
 * for the whole process. The writers fill a temporary beside the target, sync it, give it the
 * final name and then sync the folder, so that a crash leaves no half-written file under that
 * name. Low-level calls return IoError; the functions that return Result wrap it in a CoreError.
 */
#include "quarvel/core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "quarvel/core/paths.hpp"
#include "quarvel/proto/b64.hpp"
#include "quarvel/proto/random.hpp"

namespace quarvel::core::files {

namespace {

std::unexpected<IoError> os_error() { return std::unexpected(IoError::last_os_error()); }

// For calls that return 0 on success and set errno otherwise. It has to receive the call's result
// directly, before errno can change.
IoResult<void> check(int rc) {
  if (rc != 0) return os_error();
  return {};
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

IoResult<void> make_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  // Saved first, because the stat in is_folder may overwrite errno.
  int code = errno;
  // A folder that is already there counts as success, even if another process has just made it.
  // ENOENT is passed on because create_folders uses it as the sign that a parent is lacking.
  if (code != ENOENT && is_folder(folder)) return {};
  return std::unexpected(IoError::from_errno(code));
}

// Empties the folder open as `fd` (consumed), not following symbolic links.
IoResult<void> remove_contents(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // The error is taken before close, which may change errno. After a successful fdopendir the
    // stream owns the descriptor, and closedir closes it.
    auto error = os_error();
    ::close(fd);
    return error;
  }
  IoResult<void> result;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) result = os_error();
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    // Some file systems do not report entry types. The stat does not follow links, so a link to a
    // folder is unlinked like a file and its target is left alone.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry that has vanished since it was listed is already in the wanted state, here and
        // in the steps below.
        if (errno == ENOENT) continue;
        result = os_error();
        break;
      }
      folder = S_ISDIR(st.st_mode);
    }
    if (folder) {
      // Opened relative to the parent's descriptor and without following links, so an entry
      // replaced by a link after the listing cannot lead the removal outside the tree.
      int child = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOENT) continue;
        result = os_error();
        break;
      }
      // The recursion closes `child` whatever happens. One descriptor per level stays open, so
      // depth is bounded by the descriptor limit.
      if (result = remove_contents(child); !result) break;
    }
    if (::unlinkat(fd, entry->d_name, folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      result = os_error();
      break;
    }
  }
  ::closedir(dir);
  return result;
}

// A write may take only part of the bytes: if 4 of 10 are accepted, the next round offers the
// remaining 6.
IoResult<void> write_all(System& fs, int fd, std::string_view bytes) {
  auto rest = std::as_bytes(std::span(bytes.data(), bytes.size()));
  while (!rest.empty()) {
    auto n = fs.write(fd, rest);
    if (!n) return std::unexpected(n.error());
    // A write that takes nothing would be retried for ever.
    if (*n == 0)
      return std::unexpected(IoError::custom(IoError::Kind::Other, "failed to write whole buffer"));
    rest = rest.subspan(*n);
  }
  return {};
}

// A bare name such as "a.json" has an empty parent, which could not be opened for syncing; "."
// stands for it.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Steps of write_atomic; `flags` and `mode` are those of the temporary.
Result<void> replace(const std::filesystem::path& path, std::string_view bytes, int flags,
                     mode_t mode) {
  System& fs = system();
  if (auto made = fs.create_folders(folder_of(path)); !made)
    return std::unexpected(CoreError::io(made.error()));
  auto temp = temporary_for(path);
  auto fd = fs.open(temp, O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  // Each later step runs only if `step` still holds success, so *fd is not used after a failed
  // open and the first error is the one kept.
  IoResult<void> step = fd ? write_all(fs, *fd, bytes) : std::unexpected(fd.error());
  // The content must reach the disk before the rename, or a power cut could leave the final name
  // on an incomplete file.
  if (step) step = fs.sync(*fd);
  if (step) step = fs.rename(temp, path);
  if (fd) fs.close(*fd);
  if (!step) {
    (void)fs.remove_file(temp);
    return std::unexpected(CoreError::io(step.error()));
  }
  // Until the folder is synced a power cut can bring the old file back, which callers that
  // act on the new one (removing what the old one names) must not meet.
  return sync_folder(folder_of(path));
}

System real_system;
std::atomic<System*> current_system{&real_system};

}  // namespace

IoResult<void> System::create_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  // The deepest folder is tried first, so an existing path needs no walk. For a/b/c with only a
  // present, the first mkdir gives ENOENT, the recursion makes a/b, and c is then tried again.
  auto made = make_folder(folder);
  if (made || !made.error().is_not_found()) return made;
  auto parent = folder.parent_path();
  // Ends the recursion at the root, whose parent is itself, and at a bare relative name.
  if (parent.empty() || parent == folder) return made;
  if (auto up = create_folders(parent); !up) return up;
  return make_folder(folder);
}

IoResult<int> System::open(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return os_error();
  return fd;
}

// Retries when a signal interrupts the call, but may return fewer bytes than given; write_all
// loops over the rest.
IoResult<std::size_t> System::write(int fd, std::span<const std::byte> bytes) {
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error();
  }
}

IoResult<void> System::sync(int fd) { return check(::fsync(fd)); }

void System::close(int fd) { ::close(fd); }

IoResult<void> System::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return check(::rename(from.c_str(), to.c_str()));
}

IoResult<void> System::link(const std::filesystem::path& existing,
                            const std::filesystem::path& name) {
  return check(::link(existing.c_str(), name.c_str()));
}

IoResult<void> System::remove_file(const std::filesystem::path& path) {
  return check(::unlink(path.c_str()));
}

IoResult<void> System::remove_folder(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link to a folder is removed and the folder
  // behind it stays.
  if (::lstat(path.c_str(), &st) != 0) return os_error();
  if (S_ISLNK(st.st_mode)) return check(::unlink(path.c_str()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error();
  if (auto emptied = remove_contents(fd); !emptied) return emptied;
  return check(::rmdir(path.c_str()));
}

IoResult<std::string> System::read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation. The loop reads until the end, so a file that grows
  // or reports size 0 is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      auto error = os_error();
      ::close(fd);
      return error;
    }
  }
  ::close(fd);
  return out;
}

IoResult<struct statvfs> System::file_system_stats(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return os_error();
  return st;
}

System& system() { return *current_system.load(); }

// The replacement is borrowed and must outlive this object. Nested uses must end in reverse order,
// since each destructor puts back the pointer it found, and all threads see the change.
UseSystem::UseSystem(System& replacement) : previous_(current_system.exchange(&replacement)) {}

UseSystem::~UseSystem() { current_system.store(previous_); }

// Kept in the target's own folder because rename and link work only within one file system. For
// "a.json" the name is ".a.json.", a random part and ".tmp".
std::filesystem::path temporary_for(const std::filesystem::path& path) {
  auto random = proto::random::bytes<6>();
  std::string name =
      "." + paths::to_text(path.filename()) + "." + proto::b64::encode(random) + ".tmp";
  return folder_of(path) / name;
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return replace(path, bytes, O_TRUNC, 0666);
}

// The rename carries the temporary's 0600 mode to the target, whatever mode the replaced file had.
Result<void> write_atomic_private(const std::filesystem::path& path, std::string_view bytes) {
  // A fresh file, never one that another name already left with wider permissions.
  return replace(path, bytes, O_EXCL, 0600);
}

// Creates `path` but never replaces it: an existing target makes the link fail with EEXIST,
// reported as AlreadyExists. After a successful link the file has two names, and removing the
// temporary leaves the final one.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  System& fs = system();
  if (auto made = fs.create_folders(folder_of(path)); !made)
    return std::unexpected(CoreError::io(made.error()));
  auto temp = temporary_for(path);
  auto fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  IoResult<void> step = fd ? write_all(fs, *fd, bytes) : std::unexpected(fd.error());
  if (step) step = fs.sync(*fd);
  // A link, unlike a rename, fails when the target exists, so an existing file is kept.
  if (step) step = fs.link(temp, path);
  if (fd) fs.close(*fd);
  (void)fs.remove_file(temp);
  if (!step) return std::unexpected(CoreError::io(step.error()));
  // The new name must survive a power cut as the content does.
  return sync_folder(folder_of(path));
}

// Syncing a folder makes the names in it durable; syncing a file alone does not promise that for
// its name.
Result<void> sync_folder(const std::filesystem::path& folder) {
  System& fs = system();
  auto fd = fs.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!fd) return std::unexpected(CoreError::io(fd.error()));
  auto synced = fs.sync(*fd);
  fs.close(*fd);
  if (!synced) return std::unexpected(CoreError::io(synced.error()));
  return {};
}

// Removing the old name first gives a new file, so anyone who holds the old one open or
// hard-linked keeps its content. O_EXCL makes the call fail if the name reappears in between.
IoResult<int> create_new(const std::filesystem::path& path, mode_t mode) {
  System& fs = system();
  if (auto removed = fs.remove_file(path); !removed && !removed.error().is_not_found())
    return std::unexpected(removed.error());
  return fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

IoResult<int> open_regular(const std::filesystem::path& path) {
  System& fs = system();
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type is then
  // checked on the descriptor, so the file checked is the file returned.
  auto fd = fs.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (!fd) return fd;
  struct stat st {};
  int code = 0;
  if (::fstat(*fd, &st) != 0) {
    code = errno;
  } else if (!S_ISREG(st.st_mode)) {
    code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (code == 0) return fd;
  fs.close(*fd);
  return std::unexpected(IoError::from_errno(code));
}

// A missing file gives an empty optional, whereas an empty file gives an optional holding an empty
// string.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  auto bytes = system().read(path);
  if (bytes) return std::optional<std::string>{*std::move(bytes)};
  if (bytes.error().is_not_found()) return std::optional<std::string>{};
  return std::unexpected(CoreError::io(bytes.error()));
}

// Follows links, so it describes the target; a missing path gives an empty optional. The change
// time moves even when a program sets the modification time back.
IoResult<std::optional<Identity>> identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    auto error = IoError::last_os_error();
    if (error.is_not_found()) return std::optional<Identity>{};
    return std::unexpected(std::move(error));
  }
  return Identity{.device = static_cast<std::uint64_t>(st.st_dev),
                  .inode = static_cast<std::uint64_t>(st.st_ino),
                  .size = static_cast<std::int64_t>(st.st_size),
                  .modified_s = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                  .changed_s = static_cast<std::int64_t>(st.st_ctim.tv_sec),
                  .changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  auto stats = system().file_system_stats(path);
  if (!stats) return std::unexpected(CoreError::io(stats.error()));
  // f_bavail counts blocks of f_frsize bytes that unprivileged users may take; 1000 blocks of 4096
  // make 4,096,000 bytes.
  const std::uint64_t unit = stats->f_frsize != 0 ? stats->f_frsize : stats->f_bsize;
  return static_cast<std::uint64_t>(stats->f_bavail) * unit;
}

// "1.0-RC2" becomes "1.0-^r^c2", so versions that differ only in case keep separate folders on a
// file system that ignores case.
std::string version_folder(std::string_view version) {
  std::string out;
  out.reserve(version.size());
  for (char c : version) {
    if (c >= 'A' && c <= 'Z') {
      out += '^';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quarvel::core::files
