// Temporary folders and a file system that fails or stops at a chosen call.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quarvel/core/files.hpp"

namespace quarvel::core::testing {

// A fresh folder under the test's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "/quarvel-XXXXXX";
    ensure_made(::mkdtemp(pattern.data()));
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  static void ensure_made(const char* made) { ASSERT_NE(made, nullptr); }
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void put(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A named pipe at `path`. A reader that would wait on it for ever is let go after a few
// seconds (the writing end opened and closed, again and again), so a test fails instead of
// hanging.
class Fifo {
 public:
  explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    EXPECT_EQ(::mkfifo(path_.c_str(), 0644), 0);
    watchdog_ = std::jthread([this](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        struct stat st {};
        if (i < 60 || ::lstat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
        if (int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
          ::close(fd);
      }
    });
  }

 private:
  std::filesystem::path path_;
  std::jthread watchdog_;
};

// The calls a test can make fail.
enum class Call {
  CreateFolders,
  Open,
  Write,
  Sync,
  Close,
  Rename,
  Link,
  RemoveFile,
  RemoveFolder,
  Read,
  FreeSpace
};

// Fails the chosen call with an error number, or runs a hook before each call.
class FaultySystem : public files::System {
 public:
  std::optional<Call> fail;
  int error = EIO;
  // Called before every call with the call and its first path (empty for fd calls).
  std::function<void(Call, const std::filesystem::path&)> before;
  // Largest number of bytes one write takes (short writes).
  std::size_t write_limit = static_cast<std::size_t>(-1);
  std::vector<std::filesystem::path> removed;  // read once the calls are over

  files::IoResult<void> create_folders(const std::filesystem::path& f) override {
    if (auto e = hit(Call::CreateFolders, f)) return std::unexpected(*e);
    return System::create_folders(f);
  }
  files::IoResult<int> open(const std::filesystem::path& p, int flags, mode_t mode) override {
    if (auto e = hit(Call::Open, p)) return std::unexpected(*e);
    return System::open(p, flags, mode);
  }
  files::IoResult<std::size_t> write(int fd, std::span<const std::byte> bytes) override {
    if (auto e = hit(Call::Write, {})) return std::unexpected(*e);
    return System::write(fd, bytes.first(std::min(bytes.size(), write_limit)));
  }
  files::IoResult<void> sync(int fd) override {
    if (auto e = hit(Call::Sync, {})) return std::unexpected(*e);
    return System::sync(fd);
  }
  void close(int fd) override {
    (void)hit(Call::Close, {});
    System::close(fd);
  }
  files::IoResult<void> rename(const std::filesystem::path& a,
                               const std::filesystem::path& b) override {
    if (auto e = hit(Call::Rename, a)) return std::unexpected(*e);
    return System::rename(a, b);
  }
  files::IoResult<void> link(const std::filesystem::path& a,
                             const std::filesystem::path& b) override {
    if (auto e = hit(Call::Link, a)) return std::unexpected(*e);
    return System::link(a, b);
  }
  files::IoResult<void> remove_file(const std::filesystem::path& p) override {
    {
      // Concurrent download jobs remove their work files at once.
      std::lock_guard lock(removed_mutex_);
      removed.push_back(p);
    }
    if (auto e = hit(Call::RemoveFile, p)) return std::unexpected(*e);
    return System::remove_file(p);
  }
  files::IoResult<void> remove_folder(const std::filesystem::path& p) override {
    if (auto e = hit(Call::RemoveFolder, p)) return std::unexpected(*e);
    return System::remove_folder(p);
  }
  files::IoResult<std::string> read(const std::filesystem::path& p) override {
    if (auto e = hit(Call::Read, p)) return std::unexpected(*e);
    return System::read(p);
  }
  files::IoResult<struct statvfs> file_system_stats(const std::filesystem::path& p) override {
    if (auto e = hit(Call::FreeSpace, p)) return std::unexpected(*e);
    return System::file_system_stats(p);
  }

 private:
  std::mutex removed_mutex_;

  std::optional<IoError> hit(Call call, const std::filesystem::path& path) {
    if (before) before(call, path);
    if (fail == call) return IoError::from_errno(error);
    return std::nullopt;
  }
};

// File-system calls with their first paths, in order.
using CallLog = std::vector<std::pair<Call, std::filesystem::path>>;

// Makes `fs` log into `log` every call after the first one of kind `mark`.
inline void log_calls_after(FaultySystem& fs, Call mark, CallLog& log) {
  fs.before = [&log, mark, seen = false](Call call, const std::filesystem::path& path) mutable {
    if (seen) log.emplace_back(call, path);
    if (call == mark) seen = true;
  };
}

}  // namespace quarvel::core::testing
