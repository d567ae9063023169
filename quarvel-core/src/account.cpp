#include "quarvel/core/account.hpp"

#include <array>

#include "quarvel/core/client.hpp"
#include "quarvel/core/device.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/launcher.hpp"
#include "quarvel/proto/codes.hpp"

namespace quarvel::core {

using proto::api::IssuedCode;
using proto::api::Me;
using proto::api::Profile;

namespace {

// The service's verdicts on this device, and whether each retires its key.
struct Verdict {
  Account account;
  bool retire;
};

std::optional<Verdict> verdict_of(const CoreError& error) {
  const auto* refusal = error.get<CoreError::Service>();
  if (!refusal) return std::nullopt;
  if (refusal->code == "banned") return Verdict{Account::Banned{}, true};
  if (refusal->code == "unknown_device") return Verdict{Account::NoProfile{}, false};
  if (refusal->code == "device_revoked") return Verdict{Account::Removed{}, true};
  return std::nullopt;
}

// A change of the profile, followed by a fresh read of it.
template <class Request>
Result<Me> then_me(Launcher& launcher, Request&& request) {
  auto changed = launcher.note(std::forward<Request>(request));
  if (!changed) return std::unexpected(std::move(changed.error()));
  return launcher.me();
}

}  // namespace

const Profile* Account::profile() const {
  const auto* signed_in = std::get_if<SignedIn>(&value_);
  return signed_in ? &signed_in->profile : nullptr;
}

std::string_view Account::state_name() const {
  static constexpr std::array<std::string_view, std::variant_size_v<Variant>> names = {
      "unknown", "no_profile", "signed_in", "removed", "banned"};
  return names[value_.index()];
}

Account Launcher::account() { return shared_state.lock()->account_state; }

void Launcher::set_account(Account account) {
  bool changed = false;
  {
    auto state = shared_state.lock();
    changed = state->account_state != account;
    state->account_state = std::move(account);
  }
  if (changed) emit(Event::Account{});
}

std::string Launcher::public_key() const { return service_client->public_key(); }

void Launcher::note_refusal(const std::string& key_before, const CoreError& error) {
  auto verdict = verdict_of(error);
  // A key replaced while the request ran makes the verdict one about the old key.
  if (!verdict || public_key() != key_before) return;
  if (verdict->retire) shared_state.lock()->retired_key = key_before;
  set_account(std::move(verdict->account));
}

void Launcher::keep_profile(const Profile& profile) {
  // The cache only bridges a restart or an offline game start; losing it loses nothing.
  (void)files::write_json(base_config.data_folder.cache("profile.json"), profile);
  set_account(Account::SignedIn{profile});
}

Result<Me> Launcher::me() {
  auto reply = note([&] { return service_client->me(); });
  if (reply) keep_profile(reply->profile);
  return reply;
}

Result<Account> Launcher::sign_in() {
  auto reply = me();
  if (!reply && !verdict_of(reply.error())) return std::unexpected(std::move(reply.error()));
  return account();
}

Result<Me> Launcher::update(proto::api::UpdateMe change) {
  auto reply = note([&] { return service_client->update_me(change); });
  if (reply) keep_profile(reply->profile);
  return reply;
}

Result<std::shared_ptr<Api>> Launcher::code_api() {
  const std::string current = public_key();
  const bool retired = shared_state.lock()->retired_key == current;
  if (!retired) return std::shared_ptr<Api>();
  return Api::make(base_config.service_url, proto::KeyPair::generate());
}

Result<void> Launcher::adopt(std::shared_ptr<Api> fresh) {
  const proto::KeyPair key = fresh->key();
  // From the moment the new key is in the file the client must use it, whatever follows.
  return device::save(base_config.data_folder.file("device.key"), key, [&] {
    service_client->set_key(key);
    service_client->set_session(fresh->session());
    shared_state.lock()->retired_key.reset();
  });
}

Result<Profile> Launcher::identify(const Enrol& enrol) {
  std::lock_guard one_at_a_time(identity_mutex);
  auto fresh = code_api();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  Api& chosen = *fresh ? **fresh : *service_client;
  const std::string device_name = device::default_name();
  auto session = note([&] { return enrol(chosen, device_name); });
  if (!session) return std::unexpected(std::move(session.error()));
  if (*fresh) {
    // The service now knows the new key; only from here may it replace the old one.
    if (auto adopted = adopt(*std::move(fresh)); !adopted)
      return std::unexpected(std::move(adopted.error()));
  }
  auto reply = me();
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->profile);
}

Result<Profile> Launcher::register_profile(std::string invite, std::string username) {
  // The invite goes out as typed: the service decides what it accepts.
  return identify([&](Api& chosen, const std::string& device_name) {
    return chosen.register_profile(invite, username, device_name);
  });
}

Result<Profile> Launcher::redeem(std::string code) {
  // The code's kind only picks the path; it is sent as typed.
  const auto normal = proto::codes::normalize(code);
  const bool recover = normal && normal->kind == proto::codes::CodeKind::Recover;
  return identify([&](Api& chosen, const std::string& device_name) {
    return chosen.redeem(recover ? "recover" : "link",
                         recover ? proto::Purpose::Recover : proto::Purpose::Link, code,
                         device_name);
  });
}

Result<Me> Launcher::set_picture(std::vector<std::uint8_t> image) {
  return then_me(*this, [&] { return service_client->set_picture(image); });
}

Result<Me> Launcher::clear_picture() {
  return then_me(*this, [&] { return service_client->clear_picture(); });
}

Result<Me> Launcher::remove_device(std::int64_t id) {
  return then_me(*this, [&] { return service_client->remove_device(id); });
}

Result<IssuedCode> Launcher::link_code() {
  return note([&] { return service_client->link_code(); });
}

}  // namespace quarvel::core

namespace quarvel::proto::json {

Result<Value> Codec<core::Account>::write(const core::Account& account) {
  Value out = Value::object();
  out["state"] = std::string(account.state_name());
  if (const auto* profile = account.profile()) {
    auto written = Codec<api::Profile>::write(*profile);
    if (!written) return written;
    out["profile"] = *std::move(written);
  }
  return out;
}

}  // namespace quarvel::proto::json
