// The catalogue refresh with its entity tag and cache file, the offline / online bookkeeping,
// the held catalogue's index of first entries, and the timer that refreshes in the background.
#include <algorithm>
#include <limits>

#include "quarvel/core/client.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/launcher.hpp"

namespace quarvel::core {

HeldCatalog::HeldCatalog(proto::api::Catalog catalog) : catalog_(std::move(catalog)) {
  first_.reserve(catalog_.games.size());
  // try_emplace keeps the position of an id listed twice from its first entry.
  for (std::size_t at = 0; at < catalog_.games.size(); ++at)
    first_.try_emplace(catalog_.games[at].id, at);
}

// Null for an id the catalogue lacks. The pointer leads into catalog_, so it is good only while
// this object holds that catalogue.
const proto::api::Game* HeldCatalog::first(std::string_view id) const {
  const auto found = first_.find(std::string(id));
  return found == first_.end() ? nullptr : &catalog_.games[found->second];
}

Result<bool> Launcher::refresh_catalog() {
  // Copied out first, so the state is not locked while the request runs.
  const auto tag = shared_state.lock()->catalog_etag;
  auto reply = note([&] { return service_client->catalog(tag); });
  // An accepted catalogue request can mean that the account state is out of date, so the profile
  // is read again. A failure there does not fail the refresh.
  if (reply && !account().is<Account::SignedIn>()) (void)sign_in();

  const bool offline = !reply && reply.error().is<CoreError::Offline>();
  std::uint32_t before = 0;
  {
    auto state = shared_state.lock();
    before = state->failures;
    // Counts offline outcomes in a row; any other outcome, an error included, sets it back to 0.
    state->failures = offline ? before + 1 : 0;
  }
  if (offline) {
    emit(Event::Offline{});
    // Ends the timer's present wait, so that it takes up the backoff for the new count.
    wake_catalog->notify();
  } else if (reply && before > 0) {
    emit(Event::Online{});
  }
  if (!reply) return std::unexpected(std::move(reply.error()));

  auto* changed = std::get_if<CatalogReply::Changed>(&reply->value);
  if (!changed) return false;
  CachedCatalog cached{std::move(changed->etag), std::move(changed->catalog)};
  // Written before the state takes the new tag: if the write fails, the old tag stays and the next
  // refresh asks for the catalogue again.
  if (auto written = files::write_json(base_config.data_folder.cache("catalog.json"), cached);
      !written)
    return std::unexpected(std::move(written.error()));
  // The index is made before the state is locked.
  HeldCatalog held(std::move(cached.catalog));
  {
    auto state = shared_state.lock();
    state->catalog_etag = std::move(cached.etag);
    state->held_catalog.emplace(std::move(held));
  }
  emit(Event::Catalog{});
  queue_updates();
  return true;
}

std::chrono::milliseconds Launcher::catalog_wait() {
  const std::uint32_t failures = shared_state.lock()->failures;
  if (failures == 0) return base_config.catalog_interval;
  const auto start = base_config.backoff_start;
  // With a start of 5 s, 3 failures give 2 doublings and 20 s, cut to backoff_max. The count stops
  // at 16, so the shift is 15 at most.
  const unsigned doublings = std::min<std::uint32_t>(failures, 16) - 1;
  using Rep = std::chrono::milliseconds::rep;
  const Rep limit = std::numeric_limits<Rep>::max() >> doublings;
  const auto wait = start.count() > limit ? std::chrono::milliseconds::max()
                                          : std::chrono::milliseconds(start.count() << doublings);
  return std::min(wait, base_config.backoff_max);
}

void catalog_timer(std::weak_ptr<Launcher> launcher, std::shared_ptr<runtime::Notify> wake) {
  for (;;) {
    std::chrono::milliseconds wait{};
    {
      // Released before the wait, so the timer does not keep the launcher alive.
      auto strong = launcher.lock();
      if (!strong) return;
      wait = strong->catalog_wait();
    }
    // A notification only means a new wait to compute, not a refresh.
    if (wake->wait_for(wait) == runtime::Wake::Notified) continue;
    auto strong = launcher.lock();
    if (!strong) return;
    (void)strong->refresh_catalog();
  }
}

}  // namespace quarvel::core
