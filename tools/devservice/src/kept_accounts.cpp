// The accounts that a service with a data folder keeps there, so that a restarted demo
// service still knows its profiles: accounts/accounts.json (users, devices, codes) and
// accounts/pictures/NAME. Sessions and challenges are not kept: a device signs in again.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "state.hpp"

namespace quarvel::devservice {

// Reading back takes each listed field with `at`, which throws when the field is absent. A field
// added here therefore makes a file kept earlier unreadable until that field is in it.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(User, uid, username, picture, banned)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeviceView, id, uid, name, public_key, created_at, last_seen_at,
                                   revoked)

namespace {

namespace fs = std::filesystem;
// The record macros above are made for this JSON type.
using Record = nlohmann::json;

fs::path folder(const fs::path& data_dir) { return data_dir / "accounts"; }

// The text is both the content of accounts.json and the way changes are found: `keep_accounts`
// compares it with the last text kept.
std::string accounts_text(const State& state) {
  Record users = Record::array();
  for (const auto& [uid, user] : state.users) users.push_back(user);
  Record devices = Record::array();
  for (const auto& [id, device] : state.devices) devices.push_back(device);
  Record codes = Record::array();
  for (const auto& [text, code] : state.codes) {
    // A code without an expiry is kept as null, which `read_accounts` turns back into nullopt. The
    // code's kind is not kept, because `codes::normalize` yields it again from the text.
    codes.push_back({{"code", text},
                     {"uid", code.uid},
                     {"expires_at", code.expires_at ? Record(*code.expires_at) : Record()},
                     {"used", code.used}});
  }
  Record all = {{"users", users}, {"devices", devices}, {"codes", codes}};
  return all.dump(2) + "\n";
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A file that did not open has failed by here. An empty file only marks `bytes` as failed, so it
  // reads as an empty string; for accounts.json the parser then reports it.
  if (!in) return std::unexpected(path.string() + ": cannot be read");
  return bytes.str();
}

std::expected<void, std::string> read_pictures(const fs::path& dir, Service::Impl& impl) {
  std::error_code error;
  // No folder simply means that no picture has been kept yet.
  if (!fs::exists(dir, error)) return {};
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const auto name = entry.path().filename().string();
    // Temporaries of an interrupted write are not pictures.
    if (!crypto::is_sha256_hex(name)) continue;
    auto bytes = read_file(entry.path());
    if (!bytes) return std::unexpected(bytes.error());
    impl.state.pictures[name] = std::make_shared<const std::string>(std::move(*bytes));
    // Marked as kept, so that `keep_accounts` does not write the same bytes again.
    impl.kept_pictures.insert(name);
  }
  // If the folder cannot be opened, the loop sees no entries and the reason is reported here.
  if (error) return std::unexpected(dir.string() + ": " + error.message());
  return {};
}

}  // namespace

// Runs from the `Impl` constructor. A failure can leave part of the accounts in the state; the
// constructor records it in `unread_accounts`, after which `start` refuses and `keep_accounts`
// writes nothing.
std::expected<void, std::string> read_accounts(Service::Impl& impl) {
  if (!impl.options.data_dir) return {};
  const auto dir = folder(*impl.options.data_dir);
  auto& state = impl.state;
  if (auto pictures = read_pictures(dir / "pictures", impl); !pictures) return pictures;
  const auto file = dir / "accounts.json";
  std::error_code error;
  if (!fs::exists(file, error)) return {};
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  try {
    const auto all = Record::parse(*text);
    for (const auto& item : all.at("users")) {
      auto user = item.get<User>();
      state.users[user.uid] = std::move(user);
    }
    for (const auto& item : all.at("devices")) {
      auto device = item.get<Device>();
      // New devices must not reuse a kept id, whatever the order in the file: ids 7 and then 3
      // leave the counter at 8 or above.
      state.next_device = std::max(state.next_device, device.id + 1);
      state.devices[device.id] = std::move(device);
    }
    for (const auto& item : all.at("codes")) {
      auto code = codes::normalize(item.at("code").get<std::string>());
      // One unreadable code rejects the whole file, through the catch below.
      if (!code) throw std::runtime_error("not a code: " + item.at("code").dump());
      const auto& expires = item.at("expires_at");
      state.codes[code->text] = {
          code->kind, item.at("uid").get<std::string>(),
          expires.is_null() ? std::nullopt : std::optional(expires.get<std::int64_t>()),
          item.at("used").get<bool>()};
    }
  } catch (const std::exception& failure) {
    return std::unexpected(file.string() + ": " + failure.what());
  }
  // Built from the state and not taken from the file, so that a mere difference in layout does not
  // cause a rewrite.
  impl.kept_accounts = accounts_text(state);
  return {};
}

// Called by `dispatch` under `impl.mutex` after the routes have run. A failed write is only
// logged, and since nothing is then marked as kept, the next routed request tries again. Accounts
// that could not be read are never overwritten.
void keep_accounts(Service::Impl& impl) {
  if (!impl.options.data_dir || impl.unread_accounts) return;
  const auto dir = folder(*impl.options.data_dir);
  // Pictures go first, and a failure returns before accounts.json is touched, so the list is not
  // updated while a new picture is missing on disk.
  for (const auto& [name, bytes] : impl.state.pictures) {
    if (impl.kept_pictures.contains(name)) continue;
    if (auto written = publish::write_file(dir / "pictures" / name, *bytes); !written) {
      std::cerr << "quarvel-devservice: cannot keep a picture: " << written.error() << std::endl;
      return;
    }
    impl.kept_pictures.insert(name);
  }
  auto text = accounts_text(impl.state);
  if (text == impl.kept_accounts) return;
  if (auto written = publish::write_file(dir / "accounts.json", text); !written) {
    std::cerr << "quarvel-devservice: cannot keep the accounts: " << written.error() << std::endl;
    return;
  }
  impl.kept_accounts = std::move(text);
}

}  // namespace quarvel::devservice
