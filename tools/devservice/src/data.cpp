// What tests and the sample set up in the service: games, builds and contents, accounts,
// codes, sessions and the publishing key.
#include <system_error>

#include "state.hpp"

namespace quarvel::devservice {
namespace {

// Sort order of a game's builds in the catalogue. Other platforms share the last rank, and
// set_build orders those by name.
int platform_rank(std::string_view platform) {
  if (platform == "linux-x86_64") return 0;
  if (platform == "windows-x86_64") return 1;
  if (platform == "macos-universal") return 2;
  return 3;
}

// The pointer leads into state.games, so use it under the lock and fetch it again after a game has
// been added.
Game* find_game(State& state, std::string_view id) {
  for (auto& game : state.games) {
    if (game.info.id == id) return &game;
  }
  return nullptr;
}

// Splits the address at each slash and joins it through path_key, as content_route does with a
// call's segments, so both sides arrive at the same map key.
std::string manifest_key(const std::string& url) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // Running while start equals the size keeps the last piece even when it is empty: "a/b/" gives
  // "a", "b" and "".
  while (start <= url.size()) {
    auto slash = url.find('/', start);
    if (slash == std::string::npos) slash = url.size();
    segments.push_back(url.substr(start, slash - start));
    start = slash + 1;
  }
  return path_key(segments);
}

// Copies the user together with the devices that carry the uid, found by going through the whole
// device map. Revoked devices are included, with their flag.
UserView view(const State& state, const User& user) {
  UserView out{user.uid, user.username, user.picture, user.banned, {}};
  for (const auto& [id, d] : state.devices) {
    if (d.uid == user.uid) out.devices.push_back(d);
  }
  return out;
}

}  // namespace

// Nine random bytes become twelve base64 characters, so a uid has thirteen with its leading "u". A
// uid already taken is drawn again. Like the other State helpers here it takes no lock; the
// Service methods that call it hold the mutex.
std::string State::add_user(const std::string& username) {
  std::string uid;
  do {
    uid = "u" + crypto::random_token(9);
  } while (users.contains(uid));
  users[uid] = User{uid, username, "", false};
  return uid;
}

// Numbers come from a counter that moves on with each device, so revoking one does not free its
// number. Both time fields start at the same moment. The uid is not checked here;
// Service::add_device does that before calling.
Device& State::add_device(const std::string& uid, const std::string& public_key,
                          const std::string& name) {
  auto id = next_device++;
  auto time = now();
  return devices[id] = Device{id, uid, name, public_key, time, time, false};
}

// The map key is the text from codes::generate, which is the form codes::normalize returns, so
// typed codes can be found directly. A code already in the map is drawn again, as overwriting it
// would change whose code it is. An empty expires_at records no end time.
std::string State::add_code(codes::Kind kind, const std::string& uid,
                            std::optional<std::int64_t> expires_at) {
  std::string code;
  do {
    code = codes::generate(kind);
  } while (codes.contains(code));
  codes[code] = {kind, uid, expires_at, false};
  return code;
}

// Affects manifests signed from now on; those already stored keep the signature they have.
void Service::set_publish_seed(const crypto::Seed& seed) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.signer = crypto::Signer(seed);
}

std::string Service::publish_key() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.signer.public_key();
}

// Adding a known id again replaces the description of the game but leaves its builds in place.
void Service::add_game(GameInfo info) {
  std::lock_guard lock(impl_->mutex);
  if (auto* game = find_game(impl_->state, info.id)) {
    game->info = std::move(info);
  } else {
    impl_->state.games.push_back({std::move(info), {}});
  }
}

// Works in steps: check the game and copy what is needed under the lock, build and write without
// it, then store the results under the lock again. The catalogue entry comes last, so it never
// names a build whose contents and manifest are not yet in place. An unknown game or a failed step
// returns an error and leaves the catalogue as it was.
std::expected<publish::Build, std::string> Service::add_build(const std::string& game,
                                                              const std::string& version,
                                                              const std::string& platform,
                                                              std::vector<publish::File> files,
                                                              BuildOptions options) {
  publish::Spec draft{game,           version,      platform,      std::move(files),
                     options.launch, options.args, options.notes, 0};
  // A copy, so the signing key stays the same through the unlocked work even if set_publish_seed
  // is called meanwhile.
  std::optional<crypto::Signer> signer;
  {
    std::lock_guard lock(impl_->mutex);
    if (!find_game(impl_->state, game)) return std::unexpected("there is no game " + game);
    signer = impl_->state.signer;
    // Filled in here because the default comes from the clock in the state, which is read under
    // the lock.
    draft.published_at = options.published_at.value_or(impl_->state.now());
  }
  // Compressing and writing happen outside the lock: builds may be large.
  auto build = publish::make(*signer, draft);
  if (!build) return build;
  if (impl_->options.data_dir) {
    if (auto written = publish::write(*impl_->options.data_dir, *build); !written) {
      return std::unexpected(written.error());
    }
  }
  {
    std::lock_guard lock(impl_->mutex);
    auto& state = impl_->state;
    // With a data folder the contents were just written there, so they are not held in memory as
    // well. The manifest below is kept in memory in both cases.
    if (!impl_->options.data_dir) {
      for (const auto& blob : build->blobs) {
        state.blobs[blob.sha256] = std::make_shared<const std::string>(blob.compressed);
      }
    }
    state.manifests[manifest_key(build->manifest_url)] =
        std::make_shared<const std::string>(build->signed_manifest);
  }
  // set_build locks the mutex itself, so it is called after the guard above has been released.
  set_build(game, platform, {version, build->size, build->manifest_url});
  return build;
}

// Keeps at most one build for a platform: the old one is erased before the new one goes in at its
// sorted place. A game not seen before is created, with its id doubling as its title.
void Service::set_build(const std::string& game, const std::string& platform, CatalogBuild build) {
  std::lock_guard lock(impl_->mutex);
  auto* entry = find_game(impl_->state, game);
  if (!entry) {
    impl_->state.games.push_back({GameInfo{game, game, "", 0, "", "", ""}, {}});
    entry = &impl_->state.games.back();
  }
  auto& builds = entry->builds;
  std::erase_if(builds, [&](const auto& b) { return b.first == platform; });
  // Finds the first build that belongs after the new one. With Linux (0) and macOS (2) present,
  // Windows (1) is inserted before macOS. If none belongs after it, the search gives end() and the
  // build is appended.
  auto at = std::find_if(builds.begin(), builds.end(), [&](const auto& b) {
    auto rank = platform_rank(b.first);
    auto mine = platform_rank(platform);
    return rank > mine || (rank == mine && b.first > platform);
  });
  builds.insert(at, {platform, std::move(build)});
}

// The game itself stays in the catalogue, even when its last build goes.
void Service::remove_build(const std::string& game, const std::string& platform) {
  std::lock_guard lock(impl_->mutex);
  if (auto* entry = find_game(impl_->state, game)) {
    std::erase_if(entry->builds, [&](const auto& b) { return b.first == platform; });
  }
}

// Stores the body as given, unsigned and unparsed, and replaces a manifest already held for that
// address.
void Service::put_manifest(const std::string& url, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.manifests[manifest_key(url)] = std::make_shared<const std::string>(std::move(body));
}

// The digest is taken over the content before compression, while the compressed form is what gets
// stored. Whoever downloads it must therefore decompress before comparing digests.
std::expected<std::string, std::string> Service::put_content(std::string_view content) {
  auto packed = publish::compress(content);
  if (!packed) return std::unexpected(packed.error());
  auto digest = crypto::sha256_hex(content);
  if (auto stored = put_blob(digest, std::move(*packed)); !stored) {
    return std::unexpected(stored.error());
  }
  return digest;
}

// Expects a body that is already compressed, since the blob endpoint sends it as application/zstd.
// It is stored as given, without being compared with the digest. Whether it goes to a file or to
// memory is decided by blob_file, as it is on reading.
std::expected<void, std::string> Service::put_blob(const std::string& sha256, std::string body) {
  if (!crypto::is_sha256_hex(sha256)) return std::unexpected("not a digest: " + sha256);
  if (auto file = impl_->blob_file(sha256)) return publish::write_file(*file, body);
  std::lock_guard lock(impl_->mutex);
  impl_->state.blobs[sha256] = std::make_shared<const std::string>(std::move(body));
  return {};
}

void Service::remove_blob(const std::string& sha256) {
  if (!crypto::is_sha256_hex(sha256)) return;
  if (auto file = impl_->blob_file(sha256)) {
    // Removing a content that is not there is no error, in the folder or in memory.
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
    return;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->state.blobs.erase(sha256);
}

// The name is the digest plus the extension, so adding the same bytes twice gives one entry. The
// served type follows the extension, not the bytes, and "jpeg" is not among the known ones, so it
// falls to the general type.
std::string Service::add_asset(std::string bytes, const std::string& extension) {
  // The digest must be taken before the bytes are moved into the map below.
  auto name = crypto::sha256_hex(bytes) + "." + extension;
  std::string type = extension == "png"    ? "image/png"
                     : extension == "jpg"  ? "image/jpeg"
                     : extension == "webp" ? "image/webp"
                                           : "application/octet-stream";
  std::lock_guard lock(impl_->mutex);
  impl_->state.assets[name] = {type, std::make_shared<const std::string>(std::move(bytes))};
  return name;
}

// Puts a fixed text in place of the generated catalogue; passing nullopt brings the generated one
// back.
void Service::set_catalog_body(std::optional<std::string> body) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.catalog_body = std::move(body);
}

// Chooses the body just as the catalogue endpoint does, so the result equals the ETag a client
// would receive now.
std::string Service::catalog_etag() const {
  std::lock_guard lock(impl_->mutex);
  const auto& state = impl_->state;
  return etag_of(state.catalog_body.value_or(catalog_text(state)));
}

std::string Service::add_invite() {
  std::lock_guard lock(impl_->mutex);
  auto code = impl_->state.add_code(codes::Kind::Invite, "", std::nullopt);
  keep_accounts(*impl_);
  return code;
}

std::string Service::add_user(const std::string& username) {
  std::lock_guard lock(impl_->mutex);
  auto uid = impl_->state.add_user(username);
  keep_accounts(*impl_);
  return uid;
}

// Returns 0 for an unknown user and stores nothing.
std::int64_t Service::add_device(const std::string& uid, const std::string& public_key,
                                 const std::string& name) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->state.users.contains(uid)) return 0;
  auto id = impl_->state.add_device(uid, public_key, name).id;
  keep_accounts(*impl_);
  return id;
}

std::string Service::add_link_code(const std::string& uid) {
  std::lock_guard lock(impl_->mutex);
  auto& state = impl_->state;
  // Link codes are the ones made here with an end time; invites and recovery codes get none.
  auto code = state.add_code(codes::Kind::Link, uid, state.now() + link_code_lifetime);
  keep_accounts(*impl_);
  return code;
}

std::string Service::add_recovery_code(const std::string& uid) {
  std::lock_guard lock(impl_->mutex);
  auto code = impl_->state.add_code(codes::Kind::Recover, uid, std::nullopt);
  keep_accounts(*impl_);
  return code;
}

// Takes the code in whatever spelling normalize accepts. The entry stays in the map with its end
// time set to now, so it can still be told from a code that never existed.
void Service::expire_code(const std::string& code) {
  auto canonical = codes::normalize(code);
  if (!canonical) return;
  std::lock_guard lock(impl_->mutex);
  auto& state = impl_->state;
  if (auto it = state.codes.find(canonical->text); it != state.codes.end()) {
    it->second.expires_at = state.now();
  }
  keep_accounts(*impl_);
}

// Stored under the bare digest, without an extension; the picture endpoint strips ".png" from the
// request to arrive at this name.
std::string Service::add_picture(std::string bytes) {
  auto name = crypto::sha256_hex(bytes);
  std::lock_guard lock(impl_->mutex);
  impl_->state.pictures[name] = std::make_shared<const std::string>(std::move(bytes));
  keep_accounts(*impl_);
  return name;
}

void Service::set_user_picture(const std::string& uid, const std::string& picture) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->state.users.find(uid); it != impl_->state.users.end()) {
    it->second.picture = picture;
  }
  keep_accounts(*impl_);
}

void Service::set_banned(const std::string& uid, bool banned) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->state.users.find(uid); it != impl_->state.users.end()) {
    it->second.banned = banned;
  }
  keep_accounts(*impl_);
}

// The device is marked, not erased, so it still shows up in a UserView while user_of_key passes
// over it.
void Service::revoke_device(std::int64_t id) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->state.devices.find(id); it != impl_->state.devices.end()) {
    it->second.revoked = true;
  }
  keep_accounts(*impl_);
}

std::optional<UserView> Service::user(const std::string& uid) const {
  std::lock_guard lock(impl_->mutex);
  const auto& state = impl_->state;
  auto it = state.users.find(uid);
  if (it == state.users.end()) return std::nullopt;
  return view(state, it->second);
}

std::optional<UserView> Service::user_of_key(const std::string& public_key) const {
  std::lock_guard lock(impl_->mutex);
  const auto& state = impl_->state;
  for (const auto& [id, device] : state.devices) {
    if (device.public_key == public_key && !device.revoked) {
      // at() throws for an unknown uid, so a device must never outlive its user in the state.
      return view(state, state.users.at(device.uid));
    }
  }
  return std::nullopt;
}

// Leaves existing sessions alone: they carry their own expires_at.
void Service::set_token_lifetime(std::int64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.token_lifetime = seconds;
}

// Moves the end of each session to the present but keeps the entries in the map.
void Service::expire_sessions() {
  std::lock_guard lock(impl_->mutex);
  auto now = impl_->state.now();
  for (auto& [token, session] : impl_->state.sessions) session.expires_at = now;
}

}  // namespace quarvel::devservice
