// The one error type of the core, and the operating system's error value it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarvel::core {

// The platform I/O error: an error number from a system call, or a kind with a message
// of its own. Only NotFound (absence) and StorageFull (the disk-full rule) are ever tested.
class IoError {
 public:
  enum class Kind { NotFound, AlreadyExists, StorageFull, InvalidData, Other };

  static IoError from_errno(int code);
  static IoError last_os_error();  // from errno as it stands
  static IoError custom(Kind kind, std::string message);

  Kind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  bool is_not_found() const { return kind_ == Kind::NotFound; }
  // "{description} (os error {n})" for an error number, else the message.
  std::string text() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(Kind kind, std::optional<int> os_code, std::string message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}
  Kind kind_;
  std::optional<int> os_code_;
  std::string message_;
};

class CoreError {
 public:
  // The variants, in their fixed order.
  struct Io {
    IoError error;
    bool operator==(const Io&) const = default;
  };
  struct BadFile {
    std::filesystem::path path;
    std::string message;
    bool operator==(const BadFile&) const = default;
  };
  struct BadUrl {
    std::string url;
    bool operator==(const BadUrl&) const = default;
  };
  struct Offline {
    std::string reason;
    bool operator==(const Offline&) const = default;
  };
  struct Service {
    std::string code;
    std::string message;
    std::uint16_t status = 0;
    bool operator==(const Service&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct HashMismatch {
    std::string expected;
    bool operator==(const HashMismatch&) const = default;
  };
  struct PathTooLong {
    std::filesystem::path path;
    std::size_t max = 0;
    bool operator==(const PathTooLong&) const = default;
  };
  struct Unverified {
    std::string game;
    std::string version;
    bool operator==(const Unverified&) const = default;
  };
  struct DiskFull {
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
    bool operator==(const DiskFull&) const = default;
  };
  struct BadName {
    std::string name;
    bool operator==(const BadName&) const = default;
  };
  struct NotInstalled {
    std::string game;
    bool operator==(const NotInstalled&) const = default;
  };
  struct Unavailable {
    std::string game;
    bool operator==(const Unavailable&) const = default;
  };
  struct Damaged {
    std::string game;
    bool operator==(const Damaged&) const = default;
  };
  struct Busy {
    std::string game;
    bool operator==(const Busy&) const = default;
  };
  struct AlreadyRunning {
    std::string game;
    bool operator==(const AlreadyRunning&) const = default;
  };

  using Variant = std::variant<Io, BadFile, BadUrl, Offline, Service, Cancelled, HashMismatch,
                               PathTooLong, Unverified, DiskFull, BadName, NotInstalled,
                               Unavailable, Damaged, Busy, AlreadyRunning>;

  // Every I/O error converts into CoreError::Io unchanged.
  CoreError(IoError error) : value_(Io{std::move(error)}) {}
  // clang-format off
  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, CoreError>)
  CoreError(V&& variant) : value_(std::forward<V>(variant)) {}
  // clang-format on

  static CoreError io(IoError error) { return Io{std::move(error)}; }
  static CoreError last_os_error() { return io(IoError::last_os_error()); }
  static CoreError bad_file(std::filesystem::path path, std::string message) {
    return BadFile{std::move(path), std::move(message)};
  }
  static CoreError bad_url(std::string url) { return BadUrl{std::move(url)}; }
  static CoreError offline(std::string reason) { return Offline{std::move(reason)}; }
  static CoreError service(std::string code, std::string message, std::uint16_t status) {
    return Service{std::move(code), std::move(message), status};
  }
  static CoreError cancelled() { return Cancelled{}; }
  static CoreError hash_mismatch(std::string expected) { return HashMismatch{std::move(expected)}; }
  static CoreError path_too_long(std::filesystem::path path, std::size_t max) {
    return PathTooLong{std::move(path), max};
  }
  static CoreError unverified(std::string game, std::string version) {
    return Unverified{std::move(game), std::move(version)};
  }
  static CoreError disk_full(std::uint64_t needed, std::uint64_t free) {
    return DiskFull{needed, free};
  }
  static CoreError bad_name(std::string name) { return BadName{std::move(name)}; }
  static CoreError not_installed(std::string game) { return NotInstalled{std::move(game)}; }
  static CoreError unavailable(std::string game) { return Unavailable{std::move(game)}; }
  static CoreError damaged(std::string game) { return Damaged{std::move(game)}; }
  static CoreError busy(std::string game) { return Busy{std::move(game)}; }
  static CoreError already_running(std::string game) { return AlreadyRunning{std::move(game)}; }

  const Variant& variant() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }

  // DiskFull, or an I/O error of the kind storage full (ENOSPC; EDQUOT is not).
  bool is_disk_full() const;
  // The English text for the user.
  std::string text() const;
  // The web interface's code: "disk_full" when is_disk_full, else the variant's code
  // (the service's own code for Service).
  std::string code() const;

  bool operator==(const CoreError&) const = default;

 private:
  Variant value_;
};

template <class T>
using Result = std::expected<T, CoreError>;

}  // namespace quarvel::core
