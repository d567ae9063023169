// The framework's self-update component behind the seam of the updates module.
#include <any>
#include <chrono>

#include "quarvel/app/shell.hpp"
#include "quarvel/proto/json.hpp"

namespace quarvel::app {

namespace {

// One check's updater and what it offered travel together inside the offer.
struct Offered {
  // The updater has to outlive check(), because download() and install() call it again with the
  // update it found.
  framework::Updater updater;
  framework::Update update;
};

class FrameworkComponent final : public updates::Component {
 public:
  explicit FrameworkComponent(const framework::UpdaterComponent* component) : component_(component) {}

  std::expected<std::optional<Offer>, std::string> check(const std::string& feed) override {
    // A null component is reported as an error text, so the other two methods are never reached
    // through an offer from here.
    if (!component_) return std::unexpected("the self-update component is not registered");
    // The updater is built anew for each check, so a changed feed takes effect at once.
    auto updater = component_->builder().endpoints({feed}).configure_client(configure_update_client).build();
    if (!updater) return std::unexpected(std::move(updater.error()));
    auto found = updater->check();
    if (!found) return std::unexpected(std::move(found.error()));
    // Having no update is a success with an empty optional; only failures travel as text.
    if (!*found) return std::nullopt;
    // Version and notes are taken first, because the next line moves the update out of `found`.
    Offer offer{(*found)->version, (*found)->notes, {}};
    // std::any needs copyable contents, so the pair sits behind a shared_ptr and copies of an
    // offer share it.
    offer.detail = std::make_shared<Offered>(Offered{*std::move(updater), **std::move(found)});
    return offer;
  }

  std::expected<updates::Bytes, std::string> download(const Offer& offer, const Progress& progress) override {
    // The cast throws std::bad_any_cast for an offer whose detail was not filled by check().
    const auto& offered = *std::any_cast<const std::shared_ptr<Offered>&>(offer.detail);
    return offered.updater.download(offered.update, progress, [] {});
  }

  std::expected<void, std::string> install(const Offer& offer, const updates::Bytes& package) override {
    const auto& offered = *std::any_cast<const std::shared_ptr<Offered>&>(offer.detail);
    return offered.updater.install(offered.update, package);
  }

 private:
  // Not owned, and null when the app has no updater.
  const framework::UpdaterComponent* component_;
};

}  // namespace

void configure_update_client(framework::HttpClientConfig& client) {
  client.connect_timeout = std::chrono::seconds(30);
  client.read_timeout = std::chrono::seconds(60);
}

updates::Host update_host(const framework::App& app) {
  // One adapter per application: the framework's component lives as long as the app does.
  static const auto component = std::make_shared<FrameworkComponent>(app.updater());
  // The static holder keeps the raw pointer valid until the process ends, and the lambda holds its
  // own copy of the app.
  return updates::Host{component.get(), [app](const updates::UpdateStatus& status) {
                         (void)app.emit("update", proto::json::to_value(status).value());
                       }};
}

}  // namespace quarvel::app
