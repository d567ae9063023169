// Self-update of the application image: whether it is possible in this run, the feed
// address, one check at a time with throttled progress, the downloaded package held in
// memory, and its installation on request or at exit.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarvel/proto/json.hpp"

namespace quarvel::app::updates {

// The self-update state as the web interface sees it.
struct UpdateStatus {
  struct Off {
    std::string reason;
    bool operator==(const Off&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  struct Current {
    bool operator==(const Current&) const = default;
  };
  struct Downloading {
    std::string version;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const Downloading&) const = default;
  };
  struct Ready {
    std::string version;
    std::string notes;
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  using Variant = std::variant<Off, Idle, Checking, Current, Downloading, Ready, Failed>;

  // clang-format off
  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, UpdateStatus>)
  UpdateStatus(V&& variant) : value(std::forward<V>(variant)) {}
  // clang-format on

  std::string_view state() const;  // "off", "idle", ...
  bool operator==(const UpdateStatus&) const = default;

  Variant value;
};

// The running executable's package kind, as recorded at packaging time.
enum class PackageKind { AppImage, Deb, Rpm, Msi, Nsis };

// The folder in which the program may replace itself, or none. Touches no file.
std::optional<std::filesystem::path> install_folder(std::string_view os,
                                                    std::optional<PackageKind> kind,
                                                    const std::optional<std::filesystem::path>& appimage,
                                                    const std::filesystem::path& executable);

// The update-feed address, or the text of why self-update is off.
using Feed = std::expected<std::string, std::string>;

inline constexpr std::string_view feed_path = "/v1/launcher/update/{{target}}/{{arch}}/{{current_version}}";

// Checks in order: a key, an install folder, a write probe in it, an address that parses.
Feed feed(const std::optional<std::string>& key, std::string_view service,
          const std::optional<std::filesystem::path>& folder);

using Bytes = std::vector<std::uint8_t>;

// What the framework's self-update component does for one check, behind a seam.
class Component {
 public:
  struct Offer {
    std::string version;
    std::optional<std::string> notes;
    std::any detail;  // the component's own description of the update
  };
  using Progress = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

  virtual ~Component() = default;
  // Builds an updater for the one endpoint `feed` and asks it; none when nothing is newer.
  virtual std::expected<std::optional<Offer>, std::string> check(const std::string& feed) = 0;
  // The package, after its signature verified.
  virtual std::expected<Bytes, std::string> download(const Offer& offer, const Progress& progress) = 0;
  virtual std::expected<void, std::string> install(const Offer& offer, const Bytes& package) = 0;
};

// What Updates needs of the application: its component and the event "update".
struct Host {
  Component* component = nullptr;
  std::function<void(const UpdateStatus&)> emit;
};

class Updates {
 public:
  Updates(Feed feed, std::optional<std::filesystem::path> marker_folder);

  // Replaces the status, then emits it (outside the lock).
  void set(const Host& host, UpdateStatus status);
  UpdateStatus status() const;
  // One check; a check already running or a package already waiting answer the current
  // status at once. Never fails: a failure is the status "failed".
  UpdateStatus check(const Host& host);
  // Installs the waiting package: true when installed, false with none waiting, else the
  // failure text. The package is used up either way.
  std::expected<bool, std::string> install(const Host& host, bool on_exit);

  const Feed& feed() const { return feed_; }

 private:
  std::expected<std::optional<std::pair<Component::Offer, Bytes>>, std::string> fetch(const Host& host);

  const Feed feed_;
  const std::optional<std::filesystem::path> marker_folder_;
  // Plain mutexes: a holder that failed leaves a value that is still whole.
  mutable std::mutex status_mutex_;
  UpdateStatus status_;
  std::mutex pending_mutex_;
  std::optional<std::pair<Component::Offer, Bytes>> pending_;
  std::binary_semaphore check_permit_{1};
};

// Checks at once, then again `interval` after the end of each check, for ever.
[[noreturn]] void loop(Updates& updates, const Host& host,
                       std::chrono::seconds interval = std::chrono::seconds(3600));

}  // namespace quarvel::app::updates

template <>
struct quarvel::proto::json::Codec<quarvel::app::updates::UpdateStatus> {
  static Result<Value> write(const quarvel::app::updates::UpdateStatus& status);
};
