/*
 * Sorts failures and puts them into words: errno values become an IoError with a kind, and a
 * CoreError gives a sentence for people and a short code for programs. The kind is settled when
 * the error is built, while the system's own wording is fetched when text() runs. CoreError holds
 * one alternative of a variant, which text() visits and code() uses as a table index, so both must
 * follow any change to the variant.
 */
#include "quarvel/core/error.hpp"

#include <cerrno>
#include <cstring>

#include "quarvel/core/paths.hpp"
#include "quarvel/proto/json.hpp"

namespace quarvel::core {

namespace {

IoError::Kind kind_of(int code) {
  switch (code) {
    case ENOENT:
      return IoError::Kind::NotFound;
    case EEXIST:
      return IoError::Kind::AlreadyExists;
    case ENOSPC:
      return IoError::Kind::StorageFull;
    default:
      return IoError::Kind::Other;
  }
}

std::string describe_errno(int code) {
  char buffer[256];
  // The GNU strerror_r answers a pointer that need not be the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

// Inherits the call operator of each lambda, so std::visit picks one by the alternative's type.
// There is no catch-all, so an alternative added without a lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

IoError IoError::from_errno(int code) { return IoError(kind_of(code), code, {}); }

// errno must still belong to the failed call, so nothing that may change it can run in between.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(Kind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message));
}

std::string IoError::text() const {
  // An OS code takes precedence over the message: ENOENT gives "No such file or directory (os
  // error 2)".
  if (os_code_) return describe_errno(*os_code_) + " (os error " + std::to_string(*os_code_) + ")";
  return message_;
}

// A full disk arrives in two ways: as DiskFull with its byte counts, or as a failed call whose
// ENOSPC became StorageFull.
bool CoreError::is_disk_full() const {
  if (is<DiskFull>()) return true;
  const auto* io = get<Io>();
  return io && io->error.kind() == IoError::Kind::StorageFull;
}

std::string CoreError::text() const {
  using std::to_string;
  return std::visit(
      Overloaded{
          [](const Io& e) { return e.error.text(); },
          [](const BadFile& e) { return paths::to_text(e.path) + ": " + e.message; },
          [](const BadUrl& e) {
            return proto::json::quoted(e.url) + " is not an http or https URL";
          },
          [](const Offline& e) { return "cannot reach the Quarvel service: " + e.reason; },
          [](const Service& e) { return e.message + " (" + e.code + ")"; },
          [](const Cancelled&) { return std::string("stopped"); },
          [](const HashMismatch& e) { return "the download of " + e.expected + " is damaged"; },
          [](const PathTooLong& e) {
            return paths::to_text(e.path) + " is longer than " + to_string(e.max) +
                   " characters; choose a library folder with a shorter path";
          },
          [](const Unverified& e) {
            return "this update of " + e.game + " (" + e.version + ") could not be verified";
          },
          [](const DiskFull& e) {
            return "not enough disk space: " + to_string(e.needed) + " bytes needed, " +
                   to_string(e.free) + " free";
          },
          [](const BadName& e) { return proto::json::quoted(e.name) + " is not an image name"; },
          [](const NotInstalled& e) { return e.game + " is not installed"; },
          [](const Unavailable& e) { return e.game + " is not available for this computer"; },
          [](const Damaged& e) { return e.game + " is damaged; verify its files"; },
          [](const Busy& e) { return e.game + " is busy: its files are being checked or removed"; },
          [](const AlreadyRunning& e) { return e.game + " is running"; },
      },
      value_);
}

std::string CoreError::code() const {
  // Tested before the table, since an Io holding ENOSPC would otherwise be reported as "io".
  if (is_disk_full()) return "disk_full";
  if (const auto* service = get<Service>()) return service->code;
  // Indexed by the variant's position, so the order here must be that of its alternatives.
  static constexpr const char* codes[] = {
      "io",        "bad_file",      "bad_url",       "offline",    "",
      "cancelled", "hash_mismatch", "path_too_long", "unverified", "disk_full",
      "bad_name",  "not_installed", "unavailable",   "damaged",    "busy",
      "running",
  };
  // Catches a missing or surplus entry, but not two that are swapped.
  static_assert(std::size(codes) == std::variant_size_v<Variant>);
  return codes[value_.index()];
}

}  // namespace quarvel::core
