// Sign-in and account endpoints: challenges and proofs, sessions, registration with
// invites, device linking and recovery, code and name checks, the profile, its picture and
// devices, link codes and game tickets.
#include <charconv>
#include <initializer_list>

#include "quarvel/devservice/images.hpp"
#include "state.hpp"

namespace quarvel::devservice {
namespace {

// Lifetimes are in seconds of the service's clock, so moving that clock ages challenges and
// tickets without waiting.
constexpr std::int64_t challenge_lifetime = 300;
constexpr std::int64_t ticket_lifetime = 3600;
// In bytes and inclusive: a body of exactly 2,000,000 bytes is accepted.
constexpr std::size_t picture_limit = 2'000'000;
constexpr std::uint32_t picture_minimum = 64;

// The four-iterator `std::equal` compares lengths too, so {"v1", "me"} does not match the longer
// path v1/me/picture.
bool is(const std::vector<std::string>& segments, std::initializer_list<std::string_view> path) {
  return std::equal(segments.begin(), segments.end(), path.begin(), path.end());
}

Reply bad_request(std::string message) {
  return error_reply(400, "bad_request", std::move(message));
}

// Parsing runs with exceptions off, so malformed text comes back as a discarded value. Arrays and
// bare values are refused as well, which lets callers look fields up by key.
std::expected<Json, Reply> body_object(const Call& call) {
  auto body = Json::parse(call.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return std::unexpected(bad_request("the body is not a JSON object"));
  }
  return body;
}

// The texts of the named fields of a request body, all required.
template <std::size_t N>
std::expected<std::array<std::string, N>, Reply> texts(const Json& body,
                                                       const std::array<const char*, N>& keys) {
  // Values keep the order of `keys`, and callers unpack them by position, so a key list and its
  // structured binding must change together. The first absent or non-text field decides the
  // refusal; extra fields are ignored and empty text passes.
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    auto it = body.find(keys[i]);
    if (it == body.end() || !it->is_string()) {
      return std::unexpected(bad_request(std::string("the field `") + keys[i] + "` must be text"));
    }
    values[i] = it->template get<std::string>();
  }
  return values;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is the bytes C3 A9, of
// which only C3 counts, so its length is 1.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compared with the folded name, so entries must be in lower case.
constexpr std::array<std::string_view, 10> reserved_names = {
    "admin",   "administrator", "help",  "moderator", "official",
    "quarvel", "root",          "staff", "support",   "system"};

// Why a user name cannot be had ("too_short", ...), or none. `own` is the asking user.
std::optional<std::string> username_problem(const State& state, std::string_view name,
                                            std::string_view own = {}) {
  // The first problem found is the one reported, so the order matters to clients: "a!" is
  // "too_short", not "bad_character".
  auto length = characters(name);
  if (length < 3) return "too_short";
  if (length > 16) return "too_long";
  for (char c : name) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (!fits) return "bad_character";
  }
  auto folded = lower(name);
  // Only whole names are reserved: "Admin" folds to "admin" and is refused, while "admin1" passes
  // this step.
  for (auto reserved : reserved_names) {
    if (folded == reserved) return "reserved";
  }
  for (const auto& [uid, user] : state.users) {
    // Names are unique regardless of case. Skipping the asking user lets "Fox" become "fox", or be
    // sent again unchanged.
    if (uid != own && lower(user.username) == folded) return "taken";
  }
  return std::nullopt;
}

// Turns the problem into an answer: a clash with another profile is 409, and a name that breaks
// the rules is 400 with the reason in its message.
std::optional<Reply> refuse_name(const State& state, std::string_view name,
                                 std::string_view own = {}) {
  auto problem = username_problem(state, name, own);
  if (!problem) return std::nullopt;
  if (*problem == "taken") return error_reply(409, "username_taken", "that name is taken");
  return error_reply(400, "bad_username", "the name cannot be used: " + *problem);
}

std::optional<Reply> refuse_device_name(std::string_view name) {
  auto length = characters(name);
  // The cast matters where `char` is signed: bytes of non-ASCII characters would be negative
  // there, fall below 0x20 and count as control characters.
  bool controls = std::any_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (length == 0 || length > 64 || controls) {
    return error_reply(400, "bad_device_name", "a device name has 1 to 64 characters");
  }
  return std::nullopt;
}

// Each challenge answers one proof, for any purpose, until it expires.
std::optional<Reply> check_proof(State& state, std::string_view purpose,
                                 const std::string& public_key, const std::string& nonce,
                                 const std::string& signature) {
  auto it = state.challenges.find(nonce);
  // The expiry second itself is already too late: a challenge made at 1000 expires at 1300, so it
  // works at 1299 and fails at 1300.
  if (it == state.challenges.end() || it->second <= state.now()) {
    return error_reply(401, "bad_challenge", "the challenge is unknown, used or expired");
  }
  // Spent before the signature is checked, so a failed proof uses the challenge up too and the
  // client must fetch a new one to try again.
  state.challenges.erase(it);
  // The purpose is part of the signed text, so a proof made for "login" does not verify for
  // "recover". The launcher must sign exactly these bytes, such as "quarvel/v1/login/" followed by
  // the nonce.
  auto message = "quarvel/v1/" + std::string(purpose) + "/" + nonce;
  if (!crypto::verify(public_key, message, signature)) {
    return error_reply(401, "bad_proof", "the proof does not verify under this device key");
  }
  return std::nullopt;
}

// Revocation is tested first, so a removed device of a banned profile hears "device_revoked".
std::optional<Reply> refuse_device(const State& state, const Device& device) {
  if (device.revoked) {
    return error_reply(403, "device_revoked", "this device was removed from its profile");
  }
  auto user = state.users.find(device.uid);
  if (user != state.users.end() && user->second.banned) {
    return error_reply(403, "banned", "this profile is banned");
  }
  return std::nullopt;
}

// Prefers a device still in use and falls back to a revoked one. The fallback lets login answer
// "device_revoked" instead of "unknown_device", and makes registration and redeeming refuse a key
// that was revoked earlier. The pointer leads into `state.devices`; null means the key was not
// seen at all.
const Device* device_of_key(const State& state, std::string_view public_key) {
  const Device* found = nullptr;
  for (const auto& [id, device] : state.devices) {
    if (device.public_key != public_key) continue;
    if (!device.revoked) return &device;
    found = &device;
  }
  return found;
}

// The session records the device and not the profile, so `authorize` can look up revocation and
// bans on each use. The lifetime is read here, so changing it later leaves running sessions as
// they are. Earlier sessions of the device stay valid.
Reply session_reply(State& state, Device& device) {
  auto token = crypto::random_token(32);
  auto now = state.now();
  state.sessions[token] = {device.id, now + state.token_lifetime};
  device.last_seen_at = now;
  return json_reply(
      200, {{"token", token}, {"expires_at", now + state.token_lifetime}, {"uid", device.uid}});
}

// A code without `expires_at` does not age; one that expires at 1000 is usable at 999 and not at
// 1000.
bool usable(const State& state, const IssuedCodeEntry& code) {
  return !code.used && (!code.expires_at || state.now() < *code.expires_at);
}

// The usable code of that kind that the typed text names, or the refusal.
std::expected<IssuedCodeEntry*, Reply> find_code(State& state, std::string_view typed,
                                                 codes::Kind kind) {
  // The kind is read from the typed text, so a code of another kind gets "wrong_code_kind" whether
  // or not it was ever issued. Finding a code does not spend it: the caller sets `used` through
  // the returned pointer once all its other checks have passed.
  auto code = codes::normalize(typed);
  if (!code) return std::unexpected(error_reply(400, "bad_code", "this does not look like a code"));
  if (code->kind != kind) {
    return std::unexpected(error_reply(
        400, "wrong_code_kind", "this is not a " + std::string(codes::word(kind)) + " code"));
  }
  auto it = state.codes.find(code->text);
  if (it == state.codes.end() || !usable(state, it->second)) {
    return std::unexpected(
        error_reply(410, "code_unusable", "this code is unknown, used or expired"));
  }
  return &it->second;
}

// Expects a caller from `authorize`, since `at` throws for an unknown uid. Revoked devices are
// left out, and `current` marks the one whose session is asking.
Json me_json(const State& state, const Caller& caller) {
  const auto& user = state.users.at(caller.uid);
  Json devices = Json::array();
  for (const auto& [id, device] : state.devices) {
    if (device.uid != caller.uid || device.revoked) continue;
    devices.push_back({{"id", id},
                       {"name", device.name},
                       {"created_at", device.created_at},
                       {"last_seen_at", device.last_seen_at},
                       {"current", id == caller.device}});
  }
  return {{"profile", {{"uid", user.uid}, {"username", user.username}, {"picture", user.picture}}},
          {"devices", devices}};
}

Reply challenge(State& state) {
  auto now = state.now();
  // Challenges that are fetched but not answered would pile up without this sweep. Dropping them
  // changes no answer, because `check_proof` gives expired and unknown challenges the same
  // refusal.
  std::erase_if(state.challenges, [now](const auto& entry) { return entry.second <= now; });
  auto nonce = crypto::random_token(24);
  state.challenges[nonce] = now + challenge_lifetime;
  return json_reply(200, {{"nonce", nonce}, {"expires_in", challenge_lifetime}});
}

Reply login(State& state, const Call& call) {
  auto body = body_object(call);
  if (!body) return body.error();
  auto fields = texts<3>(*body, {"public_key", "nonce", "signature"});
  if (!fields) return fields.error();
  auto& [public_key, nonce, signature] = *fields;
  // The proof comes before the lookup, so only a holder of the private key learns whether the key
  // is known, revoked or banned.
  if (auto refused = check_proof(state, "login", public_key, nonce, signature)) return *refused;
  auto* device = device_of_key(state, public_key);
  if (!device) return error_reply(403, "unknown_device", "no profile knows this device key");
  if (auto refused = refuse_device(state, *device)) return *refused;
  // Looked up again by id because `device_of_key` gives a const pointer and `session_reply`
  // updates `last_seen_at`.
  return session_reply(state, state.devices.at(device->id));
}

// Every refusal comes before the invite is marked used, so a taken name or a bad device name
// leaves it usable. The challenge is already spent by then, so a retry needs a fresh one.
Reply register_profile(State& state, const Call& call) {
  auto body = body_object(call);
  if (!body) return body.error();
  auto fields =
      texts<6>(*body, {"code", "username", "public_key", "device_name", "nonce", "signature"});
  if (!fields) return fields.error();
  auto& [code, username, public_key, device_name, nonce, signature] = *fields;
  if (auto refused = check_proof(state, "register", public_key, nonce, signature)) return *refused;
  auto invite = find_code(state, code, codes::Kind::Invite);
  if (!invite) return invite.error();
  if (auto refused = refuse_name(state, username)) return *refused;
  if (auto refused = refuse_device_name(device_name)) return *refused;
  // Revoked devices count here too, so a key serves one profile only and cannot be registered
  // again after removal.
  if (device_of_key(state, public_key)) {
    return error_reply(409, "key_in_use", "this device key already belongs to a profile");
  }
  (*invite)->used = true;
  auto uid = state.add_user(username);
  return session_reply(state, state.add_device(uid, public_key, device_name));
}

// Linking and recovery share all steps but three: the purpose in the proof, the kind of code, and
// the revoking of the other devices. The profile comes from the code, so the request does not name
// it. As in registration, the code is spent only after the last check.
Reply redeem(State& state, const Call& call, bool recover) {
  auto body = body_object(call);
  if (!body) return body.error();
  auto fields = texts<5>(*body, {"code", "public_key", "device_name", "nonce", "signature"});
  if (!fields) return fields.error();
  auto& [code, public_key, device_name, nonce, signature] = *fields;
  if (auto refused =
          check_proof(state, recover ? "recover" : "link", public_key, nonce, signature)) {
    return *refused;
  }
  auto entry = find_code(state, code, recover ? codes::Kind::Recover : codes::Kind::Link);
  if (!entry) return entry.error();
  auto user = state.users.find((*entry)->uid);
  if (user == state.users.end()) {
    return error_reply(410, "code_unusable", "the profile of this code is gone");
  }
  if (user->second.banned) return error_reply(403, "banned", "this profile is banned");
  if (auto refused = refuse_device_name(device_name)) return *refused;
  if (device_of_key(state, public_key)) {
    return error_reply(409, "key_in_use", "this device key already belongs to a profile");
  }
  (*entry)->used = true;
  // Recovery takes the profile over: its other devices lose it.
  if (recover) {
    // Must run before `add_device` below, or the new device would be revoked along with the old
    // ones. Sessions of the old devices fail at their next use, in `authorize`.
    for (auto& [id, device] : state.devices) {
      if (device.uid == user->first) device.revoked = true;
    }
  }
  return session_reply(state, state.add_device(user->first, public_key, device_name));
}

// Needs no sign-in. A well-formed code that was not issued still gets 200, with its kind and
// `usable` false; only text that cannot be read as a code is an error.
Reply code_info(State& state, const std::string& typed) {
  auto code = codes::normalize(typed);
  if (!code) return error_reply(400, "bad_code", "this does not look like a code");
  auto it = state.codes.find(code->text);
  bool ok = it != state.codes.end() && usable(state, it->second);
  return json_reply(200, {{"kind", codes::word(code->kind)}, {"usable", ok}});
}

Reply username_check(State& state, const Call& call, const std::string& name) {
  std::string own;
  // Someone registering has no session yet, so a usable invite stands in for one. When `code` is
  // present it decides alone, and a session token sent with it is not looked at. The invite is not
  // spent.
  if (auto invite = call.params.find("code"); invite != call.params.end()) {
    auto code = codes::normalize(invite->second);
    auto it = code ? state.codes.find(code->text) : state.codes.end();
    if (!code || code->kind != codes::Kind::Invite || it == state.codes.end() ||
        !usable(state, it->second)) {
      return error_reply(401, "unauthorized", "this invite code is not accepted");
    }
  } else {
    auto caller = authorize(state, call);
    if (!caller) return caller.error();
    // Makes the caller's own current name count as available.
    own = caller->uid;
  }
  auto problem = username_problem(state, name, own);
  return json_reply(200, {{"available", !problem}, {"reason", problem ? Json(*problem) : Json()}});
}

// An optional text of a request body: absent or null is none.
std::expected<std::optional<std::string>, Reply> optional_text(const Json& body, const char* key) {
  // The result has two layers: callers test the outer one for a refusal and the inner one for
  // whether a text was given. Empty text counts as given.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::unexpected(
        bad_request(std::string("the field `") + key + "` must be text or null"));
  }
  return it->get<std::string>();
}

Reply update_me(State& state, const Call& call, const Caller& caller) {
  auto body = body_object(call);
  if (!body) return body.error();
  auto username = optional_text(*body, "username");
  if (!username) return username.error();
  auto device_name = optional_text(*body, "device_name");
  if (!device_name) return device_name.error();
  // Both fields are checked before either is stored, so a refused device name does not leave the
  // user name half updated.
  if (*username) {
    if (auto refused = refuse_name(state, **username, caller.uid)) return *refused;
  }
  if (*device_name) {
    if (auto refused = refuse_device_name(**device_name)) return *refused;
  }
  if (*username) state.users.at(caller.uid).username = **username;
  if (*device_name) state.devices.at(caller.device).name = **device_name;
  return json_reply(200, me_json(state, caller));
}

Reply set_picture(State& state, const Call& call, const Caller& caller) {
  if (call.body.size() > picture_limit) {
    return error_reply(413, "too_large", "a picture may have at most 2 MB");
  }
  // The format is judged from the bytes themselves; the request's content type plays no part.
  auto info = images::inspect(call.body);
  if (!info) return error_reply(400, "bad_image", "the picture is not PNG, JPEG or WebP");
  if (info->width < picture_minimum || info->height < picture_minimum) {
    return error_reply(400, "image_too_small", "a picture must be at least 64 × 64 pixels");
  }
  // Naming by digest means that equal pictures share one entry, and that a changed picture gets a
  // new name.
  auto name = crypto::sha256_hex(call.body);
  state.pictures[name] = std::make_shared<const std::string>(call.body);
  state.users.at(caller.uid).picture = name;
  return json_reply(200, {{"picture", name}});
}

Reply remove_device(State& state, const std::string& text, const Caller& caller) {
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // `from_chars` reports empty text and overflow as errors but stops quietly at the first
  // non-digit, so the end is compared too: "12x" would otherwise pass as 12.
  if (error != std::errc() || end != text.data() + text.size()) {
    return bad_request("a device id is a decimal number");
  }
  auto it = state.devices.find(id);
  // A device of another profile gets the same answer as one that does not exist, so ids cannot be
  // probed.
  if (it == state.devices.end() || it->second.uid != caller.uid || it->second.revoked) {
    return error_reply(404, "not_found", "the profile has no such device");
  }
  if (id == caller.device) {
    return error_reply(409, "cannot_remove_current", "a device cannot remove itself");
  }
  // The entry stays in the map, so the key is still recognised and its next login hears
  // "device_revoked".
  it->second.revoked = true;
  return empty_reply(204);
}

// The code carries the caller's uid, which is how `redeem` later knows the profile to add the new
// device to.
Reply link_code(State& state, const Caller& caller) {
  auto expires_at = state.now() + link_code_lifetime;
  auto code = state.add_code(codes::Kind::Link, caller.uid, expires_at);
  return json_reply(200, {{"code", code}, {"expires_at", expires_at}});
}

// The route has already authorized the caller. The game must be in the catalogue; the ticket
// itself is random and tied to nothing in the state.
Reply ticket(State& state, const Call& call) {
  auto body = body_object(call);
  if (!body) return body.error();
  auto fields = texts<1>(*body, {"game"});
  if (!fields) return fields.error();
  auto& [game] = *fields;
  bool known = std::any_of(state.games.begin(), state.games.end(),
                           [&](const Game& g) { return g.info.id == game; });
  if (!known) return error_reply(404, "unknown_game", "there is no game " + game);
  auto expires_at = state.now() + ticket_lifetime;
  return json_reply(200, {{"ticket", crypto::random_token(24)}, {"expires_at", expires_at}});
}

std::optional<Reply> me_route(State& state, const Call& call) {
  const auto& s = call.segments;
  const auto& m = call.method;
  // Unknown paths and methods are sorted out before `authorize`, so they fall through as none
  // instead of answering 401. The branches below test only what still tells these routes apart, so
  // a new route needs an entry here and a branch of its own. The caller has already checked the
  // first two segments.
  bool known = (is(s, {"v1", "me"}) && (m == "GET" || m == "PATCH")) ||
               (is(s, {"v1", "me", "picture"}) && (m == "PUT" || m == "DELETE")) ||
               (is(s, {"v1", "me", "link-codes"}) && m == "POST") ||
               (s.size() == 4 && s[2] == "devices" && m == "DELETE");
  if (!known) return std::nullopt;
  auto caller = authorize(state, call);
  if (!caller) return caller.error();
  if (s.size() == 2) {
    return m == "GET" ? json_reply(200, me_json(state, *caller)) : update_me(state, call, *caller);
  }
  if (s[2] == "picture") {
    if (m == "PUT") return set_picture(state, call, *caller);
    // Only the profile's reference is cleared; the bytes stay, since another profile may use the
    // same digest.
    state.users.at(caller->uid).picture.clear();
    return empty_reply(204);
  }
  if (s[2] == "link-codes") return link_code(state, *caller);
  return remove_device(state, s[3], *caller);
}

}  // namespace

// Checks the header, the token, its expiry and then the device. The device and its profile are
// examined on each request, so a removal or ban takes hold at once, even in a running session.
std::expected<Caller, Reply> authorize(State& state, const Call& call) {
  constexpr std::string_view scheme = "Bearer ";
  if (!call.authorization || !call.authorization->starts_with(scheme)) {
    return std::unexpected(error_reply(401, "unauthorized", "sign in first"));
  }
  auto session = state.sessions.find(call.authorization->substr(scheme.size()));
  if (session == state.sessions.end()) {
    return std::unexpected(error_reply(401, "unauthorized", "the token is not known"));
  }
  auto now = state.now();
  // Expired sessions are not erased here, so the launcher keeps hearing "session_expired" for them
  // and not "unauthorized".
  if (now >= session->second.expires_at) {
    return std::unexpected(error_reply(401, "session_expired", "the session has expired"));
  }
  auto& device = state.devices.at(session->second.device);
  if (auto refused = refuse_device(state, device)) return std::unexpected(*refused);
  // Reached only when the request is accepted, so refused ones do not count as activity.
  device.last_seen_at = now;
  return Caller{device.uid, device.id};
}

// None means that no account endpoint matches the method and path; a refusal is a reply like any
// other. Paths under v1/me go on to `me_route`, which may answer none as well.
std::optional<Reply> account_route(Service::Impl& impl, const Call& call) {
  auto& state = impl.state;
  const auto& s = call.segments;
  const auto& m = call.method;
  if (m == "POST" && is(s, {"v1", "auth", "challenge"})) return challenge(state);
  if (m == "POST" && is(s, {"v1", "auth", "login"})) return login(state, call);
  if (m == "POST" && is(s, {"v1", "profiles"})) return register_profile(state, call);
  if (m == "POST" && is(s, {"v1", "devices", "link"})) return redeem(state, call, false);
  if (m == "POST" && is(s, {"v1", "devices", "recover"})) return redeem(state, call, true);
  if (m == "POST" && is(s, {"v1", "tickets"})) {
    auto caller = authorize(state, call);
    if (!caller) return caller.error();
    return ticket(state, call);
  }
  if (m == "GET" && s.size() == 3 && s[0] == "v1" && s[1] == "codes") return code_info(state, s[2]);
  if (m == "GET" && s.size() == 3 && s[0] == "v1" && s[1] == "usernames") {
    return username_check(state, call, s[2]);
  }
  if (s.size() >= 2 && s[0] == "v1" && s[1] == "me") return me_route(state, call);
  return std::nullopt;
}

}  // namespace quarvel::devservice
