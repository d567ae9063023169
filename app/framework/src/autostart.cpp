/*
 * Turns starting at login on and off by writing or removing a desktop entry in the user's
 * autostart folder. The file is the only state: is_enabled looks for it, enable replaces it and
 * disable deletes it, each starting from checked_entry_path so that a missing configuration folder
 * is an error, not a relative path. Failures are returned as text.
 */
#include "quarvel/framework/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarvel::framework {

namespace {

// A desktop entry's Exec field: arguments with reserved characters go in double quotes.
std::string exec_argument(const std::string& arg) {
  // Two layers of unescaping apply when the entry is read, first for the string value and then for
  // the quoted argument, so one backslash is written as four and a double quote gets two in front.
  // A percent sign is doubled because a single one starts a field code. For example, 5% "x"
  // becomes "5%% \\"x\\"".
  std::string escaped;
  // An empty argument must be quoted, or it would vanish from the command line.
  bool quote = arg.empty();
  for (char c : arg) {
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c)) quote = true;
    if (c == '%') {
      escaped += "%%";
      continue;
    }
    if (c == '\\') {
      escaped += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') escaped += "\\\\";
    escaped += c;
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

std::string os_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

Autostart::Autostart(std::string name, std::filesystem::path program, std::vector<std::string> args)
    : name_(std::move(name)), program_(std::move(program)), args_(std::move(args)) {}

std::filesystem::path Autostart::entry_path() const {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) config = std::filesystem::path(home) / ".config";
  if (config.empty()) return {};
  return config / "autostart" / (name_ + ".desktop");
}

std::expected<std::filesystem::path, std::string> Autostart::checked_entry_path() const {
  auto path = entry_path();
  // Without either variable the entry would land relative to the working folder.
  if (path.empty()) return std::unexpected("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  return path;
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  auto path = checked_entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  bool present = std::filesystem::is_regular_file(*path, error);
  // A missing entry means false; other errors, such as a folder that cannot be searched, are
  // reported.
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected("cannot read " + path->string() + ": " + error.message());
  return present;
}

std::expected<void, std::string> Autostart::enable() const {
  auto checked = checked_entry_path();
  if (!checked) return std::unexpected(checked.error());
  const auto& path = *checked;
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected("cannot create " + path.parent_path().string() + ": " + error.message());
  std::string exec = exec_argument(program_.string());
  for (const auto& arg : args_) exec += " " + exec_argument(arg);
  std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ + "\nComment=" + name_ +
                      " startup script\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\n";
  // The entry is written beside its target and renamed over it, so a reader finds the old file or
  // the whole new one. The process id keeps two programs from sharing a temporary file.
  auto temporary = path;
  temporary += ".tmp" + std::to_string(getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error("cannot write " + temporary.string(), errno));
  bool written = ::write(fd, entry.data(), entry.size()) == ssize_t(entry.size()) && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may change errno before the message is built.
  int write_error = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (written) write_error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(os_error("cannot write " + path.string(), write_error));
  }
  return {};
}

std::expected<void, std::string> Autostart::disable() const {
  auto checked = checked_entry_path();
  if (!checked) return std::unexpected(checked.error());
  const auto& path = *checked;
  // An entry that is already gone counts as success, so disable can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(os_error("cannot remove " + path.string(), errno));
  return {};
}

}  // namespace quarvel::framework
