#include "quarvel/app/desktop.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "quarvel/app/context.hpp"
#include "quarvel/core/paths.hpp"
#include "quarvel/proto/hash.hpp"

namespace quarvel::app::desktop {

namespace {
constexpr const char* marker_name = "show-on-start";
constexpr const char* lock_name = "launcher.lock";
}

std::optional<std::string> instance_id(const std::optional<std::string>& folder) {
  if (!folder || folder->empty()) return std::nullopt;
  std::error_code failed;
  const auto canonical = std::filesystem::canonical(*folder, failed);
  // A folder that cannot be resolved (it was not created) is named by its text as given.
  const std::string text = failed ? *folder : core::paths::to_text(canonical);
  return std::string(builtin::identifier) + ".d" + proto::hash::sha256_hex(text).substr(0, 16);
}

void mark_shown(const std::filesystem::path& folder) {
  const int fd = ::open((folder / marker_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

bool take_shown(const std::filesystem::path& folder) {
  return ::unlink((folder / marker_name).c_str()) == 0;
}

bool hold_data_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // Close-on-exec: a restart to update runs the program again in this process.
  const int fd = ::open((folder / lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A folder that cannot be used is reported by opening the core.
  if (fd < 0) return true;
  // The descriptor stays open, and the lock held, for the life of the process.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const bool taken = errno == EWOULDBLOCK;
  ::close(fd);
  return !taken;
}

}  // namespace quarvel::app::desktop
