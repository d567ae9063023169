/*
 * Finds, downloads and installs updates of the program. loop() calls check() again and again;
 * check() fetches an offer and its package through the host's component and keeps them in pending_
 * until install() takes them. Progress is published as an UpdateStatus, stored under a mutex and
 * emitted to the host. A permit keeps checks from overlapping, and a feed() that failed leaves the
 * status Off for good, with its error as the reason. The codec at the end writes a status as JSON.
 */
#include "quarvel/app/updates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "quarvel/app/desktop.hpp"
#include "quarvel/core/runtime.hpp"
#include "quarvel/core/url.hpp"

namespace quarvel::app::updates {

std::string_view UpdateStatus::state() const {
  // Indexed by the variant's position, so the names must stay in the order of its alternatives. A
  // missing name would compile and leave an empty text at the end.
  static constexpr std::array<std::string_view, std::variant_size_v<Variant>> names = {
      "off", "idle", "checking", "current", "downloading", "ready", "failed"};
  return names[value.index()];
}

std::optional<std::filesystem::path> install_folder(std::string_view os,
                                                    std::optional<PackageKind> kind,
                                                    const std::optional<std::filesystem::path>& appimage,
                                                    const std::filesystem::path& executable) {
  if (os == "linux") {
    if (kind != PackageKind::AppImage || !appimage) return std::nullopt;
    // A bare root such as "/" names no file, so there is no image whose folder could be given.
    if (appimage->empty() || *appimage == appimage->root_path()) return std::nullopt;
    return appimage->parent_path();
  }
  if (os == "windows") {
    if (kind != PackageKind::Nsis) return std::nullopt;
    return executable.parent_path();
  }
  if (os == "macos") {
    const auto folder = executable.parent_path();
    // The executable must sit inside a bundle: "/Applications/Q.app/Contents/MacOS/q" passes both
    // checks and gives "/Applications", the folder that holds the bundle. Any other layout gives
    // nullopt.
    if (folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents")
      return std::nullopt;
    const auto bundle = folder.parent_path().parent_path();
    if (bundle.extension() != ".app") return std::nullopt;
    return bundle.parent_path();
  }
  return std::nullopt;
}

Feed feed(const std::optional<std::string>& key, std::string_view service,
          const std::optional<std::filesystem::path>& folder) {
  if (!key || key->empty()) return std::unexpected("this build of Quarvel has no updater key");
  if (!folder) return std::unexpected("Quarvel updates itself only when it runs as an AppImage");

  // Whether this run may write beside the image: a file of its own, made new and removed.
  const auto probe = *folder / (".quarvel-update-check-" + std::to_string(::getpid()));
  // O_EXCL makes the open succeed only by creating the file, which proves that the folder itself
  // is writable. The process id in the name keeps two running copies apart.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  if (fd < 0)
    return std::unexpected("Quarvel cannot update itself in " + folder->string() +
                           ": move it to a folder you can write to");

  // Slashes at the end of the service are dropped, so it gives the same address with or without
  // them once feed_path is added.
  std::string address(service);
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += feed_path;
  auto parsed = core::url::Url::parse(address);
  if (!parsed) return std::unexpected("the service " + proto::json::quoted(service) + " is not a URL");
  return parsed->text();
}

// The starting status reads feed_, so feed_ must be declared before status_ in the class; members
// are initialised in declaration order.
Updates::Updates(Feed feed, std::optional<std::filesystem::path> marker_folder)
    : feed_(std::move(feed)),
      marker_folder_(std::move(marker_folder)),
      status_(feed_ ? UpdateStatus(UpdateStatus::Idle{}) : UpdateStatus(UpdateStatus::Off{feed_.error()})) {}

void Updates::set(const Host& host, UpdateStatus status) {
  UpdateStatus copy = status;
  {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(copy);
  }
  // Emitted after the lock is released, so a handler that calls status() does not block on the
  // mutex.
  if (host.emit) host.emit(status);
}

UpdateStatus Updates::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

UpdateStatus Updates::check(const Host& host) {
  if (!feed_) return status();
  // A second check does not wait for the running one; it returns the status of the moment. From
  // here on each return must release the permit, or no later check would run.
  if (!check_permit_.try_acquire()) return status();
  bool waiting;
  {
    // A package that waits to be installed is kept and not fetched again, so checks do nothing
    // until install() has taken it.
    std::lock_guard lock(pending_mutex_);
    waiting = pending_.has_value();
  }
  if (waiting) {
    check_permit_.release();
    return status();
  }

  set(host, UpdateStatus::Checking{});
  auto fetched = fetch(host);
  UpdateStatus final_status = UpdateStatus::Current{};
  if (!fetched) {
    final_status = UpdateStatus::Failed{fetched.error()};
  } else if (*fetched) {
    // Built before the move below, which may empty the offer's version and notes. The package is
    // stored before Ready is published, so an install asked for on seeing Ready finds it.
    UpdateStatus::Ready ready{(*fetched)->first.version, (*fetched)->first.notes.value_or("")};
    {
      std::lock_guard lock(pending_mutex_);
      pending_ = *std::move(*fetched);
    }
    final_status = std::move(ready);
  }
  set(host, final_status);
  check_permit_.release();
  return final_status;
}

std::expected<std::optional<std::pair<Component::Offer, Bytes>>, std::string> Updates::fetch(
    const Host& host) {
  auto offered = host.component->check(*feed_);
  if (!offered) return std::unexpected(std::move(offered.error()));
  if (!*offered) return std::nullopt;
  Component::Offer offer = **std::move(offered);

  const std::string version = offer.version;
  std::uint64_t done = 0;
  std::uint64_t last = 0;
  set(host, UpdateStatus::Downloading{version, 0, std::nullopt});
  auto package = host.component->download(
      offer, [&](std::size_t piece, std::optional<std::uint64_t> total) {
        done += piece;
        // Limits how often progress is published: every hundredth of a known total, so every 500
        // bytes of 50,000, and every 1 MiB when the total is unknown. The minimum of 1 keeps
        // totals under 100 bytes from giving a step of zero.
        const std::uint64_t step = total ? std::max<std::uint64_t>(*total / 100, 1) : 1 << 20;
        if (done - last >= step) {
          last = done;
          set(host, UpdateStatus::Downloading{version, done, total});
        }
      });
  if (!package) return std::unexpected(std::move(package.error()));
  return std::pair{std::move(offer), *std::move(package)};
}

std::expected<bool, std::string> Updates::install(const Host& host, bool on_exit) {
  std::optional<std::pair<Component::Offer, Bytes>> taken;
  {
    std::lock_guard lock(pending_mutex_);
    // Taking the package out under the lock means that two calls cannot install the same one.
    // After a failure nothing is pending, so the next check downloads it again.
    taken = std::exchange(pending_, std::nullopt);
  }
  if (!taken) return false;
  // The marker is left only for an install that was asked for, not for one on exit. It is written
  // before the install and taken back if that fails.
  const bool asked = !on_exit && marker_folder_;
  if (asked) desktop::mark_shown(*marker_folder_);
  auto installed = host.component->install(taken->first, taken->second);
  taken.reset();
  if (installed) return true;
  if (asked) (void)desktop::take_shown(*marker_folder_);
  std::string message = "the update could not be installed: " + installed.error();
  set(host, UpdateStatus::Failed{message});
  return std::unexpected(std::move(message));
}

void loop(Updates& updates, const Host& host, std::chrono::seconds interval) {
  const core::runtime::CancelToken never;
  // The token is never cancelled, so this does not return and needs a thread of its own. The first
  // check runs at once, and the interval counts from the end of each check.
  for (;;) {
    (void)updates.check(host);
    (void)core::runtime::sleep(interval, never);
  }
}

}  // namespace quarvel::app::updates

namespace quarvel::proto::json {

Result<Value> Codec<app::updates::UpdateStatus>::write(const app::updates::UpdateStatus& status) {
  using S = app::updates::UpdateStatus;
  Value out = Value::object();
  // Idle, Checking and Current write nothing beyond this key. A download of unknown size still
  // writes "total", as null.
  out["state"] = std::string(status.state());
  std::visit(
      [&](const auto& variant) {
        using V = std::remove_cvref_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, S::Off>) {
          out["reason"] = variant.reason;
        } else if constexpr (std::is_same_v<V, S::Downloading>) {
          out["version"] = variant.version;
          out["done"] = variant.done;
          out["total"] = variant.total ? Value(*variant.total) : Value(nullptr);
        } else if constexpr (std::is_same_v<V, S::Ready>) {
          out["version"] = variant.version;
          out["notes"] = variant.notes;
        } else if constexpr (std::is_same_v<V, S::Failed>) {
          out["message"] = variant.message;
        }
      },
      status.value);
  return out;
}

}  // namespace quarvel::proto::json
