/*
 * Tests how the launcher's account state, its device key and the cached profile follow the
 * service's answers. Each test scripts the fake service, calls the launcher and then compares up
 * to four views of the result: the state, the events, the key in the file and the key the client
 * uses. "banned" and "device_revoked" retire the key; a retired key is replaced only when a later
 * registration or recovery is accepted and the new key is in its file. Requests recorded by the
 * service show which key and which code were really sent.
 */
#include "quarvel/core/account.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "launcher_test_support.hpp"
#include "quarvel/core/device.hpp"
#include "quarvel/devservice/images.hpp"
#include "quarvel/proto/hash.hpp"

namespace quarvel::core::testing {
namespace {

using devservice::Fault;
using proto::api::Profile;

class AccountTest : public LauncherTest {
 protected:
  // The base fixture must run first, since open() relies on what it sets up. If the launcher does
  // not open, the fatal failure keeps the test body from running.
  void SetUp() override {
    LauncherTest::SetUp();
    launcher = open();
    ASSERT_TRUE(launcher);
  }

  // Reads from code_api() whether the current key is retired. A failed call marks the test as
  // failed and counts as false, so the caller still goes on.
  bool retired() {
    auto fresh = launcher->code_api();
    EXPECT_TRUE(fresh);
    return fresh && *fresh;
  }

  // Reads the key file itself instead of asking the launcher, so tests can tell the key on disk
  // from the one the client uses.
  std::string stored_key() {
    auto key = device::load_or_create(data().file("device.key"));
    EXPECT_TRUE(key);
    return key ? key->public_key() : "";
  }

  // The public keys of the bodies posted under the path.
  std::vector<std::string> posted_keys(const std::string& path) {
    std::vector<std::string> keys;
    for (const auto& request : service.requests("POST", path))
      keys.push_back(nlohmann::json::parse(request.body).at("public_key"));
    // A body that is not JSON or has no key throws, which fails the test.
    return keys;
  }

  // Tests may replace it by calling open() again, which gives a launcher with a fresh state over
  // the same data.
  std::shared_ptr<Launcher> launcher;
};

// Compares the exact compact text, so the order of the keys matters as well as their names. Only
// the signed-in state carries a profile.
TEST(AccountWire, EveryState) {
  const std::vector<std::pair<Account, std::string>> cases = {
      {Account::Unknown{}, R"({"state":"unknown"})"},
      {Account::NoProfile{}, R"({"state":"no_profile"})"},
      {Account::SignedIn{{"u1", "alice", "ab"}},
       R"({"state":"signed_in","profile":{"uid":"u1","username":"alice","picture":"ab"}})"},
      {Account::Removed{}, R"({"state":"removed"})"},
      {Account::Banned{}, R"({"state":"banned"})"},
  };
  for (const auto& [account, wire] : cases) EXPECT_EQ(proto::json::compact(account), wire);
}

TEST_F(AccountTest, ServiceVerdictsMoveTheState) {
  enrol(*launcher);
  struct Case {
    std::string code;
    Account account;
    bool retires;
  };
  // The codes must match exactly: another case or a space on either side leaves the account
  // unknown. "unknown_device" moves the state but retires no key.
  const std::vector<Case> cases = {
      {"banned", Account::Banned{}, true},          {"unknown_device", Account::NoProfile{}, false},
      {"device_revoked", Account::Removed{}, true}, {"Banned", Account::Unknown{}, false},
      {" banned", Account::Unknown{}, false},       {"banned ", Account::Unknown{}, false},
      {"bad_request", Account::Unknown{}, false},
  };
  for (const auto& c : cases) {
    // Every case needs a new launcher. A retired key stays retired within one launcher, so
    // "unknown_device" after "banned" would otherwise still report it.
    launcher = open();
    auto events = launcher->subscribe();
    // The device is enrolled, so the call would succeed without this fault. It holds for one
    // request only and leaves nothing over for the next case.
    service.fault("GET", "/v1/me", 1, Fault::answer(403, c.code, "scripted"));
    auto reply = launcher->me();
    ASSERT_FALSE(reply) << c.code;
    EXPECT_EQ(reply.error(), CoreError::service(c.code, "scripted", 403)) << c.code;
    EXPECT_EQ(launcher->account(), c.account) << c.code;
    // The launcher starts as unknown, so codes that leave it there must send no event and the
    // others exactly one.
    EXPECT_EQ(drain(events).size(), c.account == Account::Unknown{} ? 0u : 1u) << c.code;
    EXPECT_EQ(retired(), c.retires) << c.code;
  }
}

// Follows one launcher through a chain of answers, draining the events after each step so that
// every check sees only what that step caused.
TEST_F(AccountTest, AnEventOnlyForARealChange) {
  const auto uid = enrol(*launcher);
  auto events = launcher->subscribe();

  // Enrolling alone does not sign the launcher in; the first me() moves it from unknown to signed
  // in, sends the event and writes the cache.
  auto me = launcher->me();
  ASSERT_TRUE(me) << me.error().text();
  const Profile alice{uid, "alice", ""};
  EXPECT_EQ(me->profile, alice);
  EXPECT_EQ(launcher->account(), Account::SignedIn{alice});
  EXPECT_EQ(drain(events), std::vector<std::string>{"account"});
  EXPECT_EQ(*files::read_json<Profile>(data().cache("profile.json")), alice);

  // The same profile: no event, but the cache is written again.
  std::filesystem::remove(data().cache("profile.json"));
  ASSERT_TRUE(launcher->me());
  EXPECT_TRUE(drain(events).empty());
  EXPECT_TRUE(std::filesystem::exists(data().cache("profile.json")));

  // Another picture is another profile.
  const auto picture = service.add_picture(devservice::images::png(64, 64, [](auto, auto) {
    return devservice::images::Rgb{1, 2, 3};
  }));
  service.set_user_picture(uid, picture);
  ASSERT_TRUE(launcher->me());
  EXPECT_EQ(drain(events), std::vector<std::string>{"account"});
  EXPECT_EQ(launcher->account().profile()->picture, picture);

  // A verdict repeated is no change; a later one keeps the key retired by the first.
  service.fault("GET", "/v1/me", 2, Fault::banned());
  // Two faults are scripted and two calls use them up. The first call moves the state to banned;
  // the second finds it there already, so one event is expected for both.
  EXPECT_FALSE(launcher->me());
  EXPECT_FALSE(launcher->me());
  EXPECT_EQ(drain(events), std::vector<std::string>{"account"});
  service.fault("GET", "/v1/me", 1, Fault::answer(403, "unknown_device"));
  EXPECT_FALSE(launcher->me());
  EXPECT_EQ(launcher->account(), Account::NoProfile{});
  // This code alone retires nothing, as the cases of the test before show, so the answer can only
  // come from the earlier ban.
  EXPECT_TRUE(retired());
}

// A request can be on its way while the key is replaced. Its verdict then speaks of the old key
// and must not mark the new one as removed.
TEST_F(AccountTest, AVerdictOnAReplacedKeyChangesNothing) {
  auto events = launcher->subscribe();
  const CoreError revoked = CoreError::service("device_revoked", "gone", 403);
  auto result = launcher->note([&]() -> Result<int> {
    // Swapping the key inside the call puts the change exactly between the start of the request
    // and its answer, without any threads.
    launcher->service_client->set_key(proto::KeyPair::generate());
    return std::unexpected(revoked);
  });
  ASSERT_FALSE(result);
  // The caller still gets the error unchanged; only the launcher's own state ignores it.
  EXPECT_EQ(result.error(), revoked);
  EXPECT_EQ(launcher->account(), Account::Unknown{});
  EXPECT_FALSE(retired());
  EXPECT_TRUE(drain(events).empty());
}

TEST_F(AccountTest, SignInAnswersTheAccount) {
  const auto uid = enrol(*launcher);
  auto account = launcher->sign_in();
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(*account, Account(Account::SignedIn{Profile{uid, "alice", ""}}));

  // A verdict met on the way in is an answer, not a failure.
  service.revoke_device(service.user(uid)->devices.front().id);
  // With the sessions expired as well, sign_in cannot go on with the one it holds and has to meet
  // the revoked device.
  service.expire_sessions();
  account = launcher->sign_in();
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(*account, Account::Removed{});

  // Ten answers leave room for more than one request. A service that is unavailable says nothing
  // about the account, so this is an error and the removed state stays.
  service.fault("", "/v1/", 10, Fault::answer(503));
  account = launcher->sign_in();
  ASSERT_FALSE(account);
  EXPECT_TRUE(account.error().is<CoreError::Offline>());
  EXPECT_EQ(launcher->account(), Account::Removed{});
}

TEST_F(AccountTest, AnUnwritableProfileCacheIsNoFailure) {
  enrol(*launcher);
  // A directory under the cache's name makes writing the file fail, whatever rights the test runs
  // with.
  std::filesystem::create_directories(data().cache("profile.json"));
  ASSERT_TRUE(launcher->me());
  EXPECT_TRUE(launcher->account().is<Account::SignedIn>());
}

// A key that is not retired is used as it is: the key posted, the one in the file and the one in
// the client all stay the same.
TEST_F(AccountTest, RegisterWithTheCurrentKey) {
  const std::string key = stored_key();
  auto profile = launcher->register_profile(service.add_invite(), "newbie");
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->username, "newbie");
  EXPECT_EQ(posted_keys("/v1/profiles"), std::vector<std::string>{key});
  EXPECT_EQ(stored_key(), key);
  EXPECT_EQ(launcher->service_client->public_key(), key);
  EXPECT_EQ(launcher->account(), Account::SignedIn{*profile});
}

TEST_F(AccountTest, ARetiredKeyIsReplacedOnlyOnceTheServiceAccepts) {
  const std::string old_key = stored_key();
  // Banning the enrolled user retires the key only once me() has met the ban; the assertions make
  // sure the test starts from there.
  service.set_banned(enrol(*launcher), true);
  ASSERT_FALSE(launcher->me());
  ASSERT_EQ(launcher->account(), Account::Banned{});

  // Refused attempts keep everything, and each tries a key of its own.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = launcher->register_profile("QVR-0000-0000", "second");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "code_unusable");
  }
  auto keys = posted_keys("/v1/profiles");
  // Only the two refused attempts post to this path, so the list holds one key for each.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[0], old_key);
  EXPECT_NE(keys[1], old_key);
  EXPECT_EQ(stored_key(), old_key);
  EXPECT_EQ(launcher->service_client->public_key(), old_key);
  EXPECT_TRUE(retired());

  // Subscribed only now, so the single event expected below belongs to the accepted registration
  // and not to the ban.
  auto events = launcher->subscribe();
  auto profile = launcher->register_profile(service.add_invite(), "second");
  ASSERT_TRUE(profile) << profile.error().text();
  const std::string new_key = posted_keys("/v1/profiles").back();
  EXPECT_EQ(stored_key(), new_key);
  EXPECT_EQ(launcher->service_client->public_key(), new_key);
  EXPECT_FALSE(retired());
  EXPECT_EQ(launcher->account(), Account::SignedIn{*profile});
  EXPECT_EQ(drain(events), std::vector<std::string>{"account"});
}

// Takes the steps after acceptance in order and breaks one at a time: storing the key, syncing its
// folder and reading the profile. The later a step fails, the more of the registration has to
// stand.
TEST_F(AccountTest, AfterTheServiceAcceptedAFreshKey) {
  const std::string old_key = stored_key();
  service.set_banned(enrol(*launcher), true);
  ASSERT_FALSE(launcher->me());

  // The key the service took cannot be stored: it is lost, and nothing here changes.
  {
    FaultySystem faulty;
    // Every rename fails while the faulty system is in use. The block ends that before
    // stored_key() reads the file again.
    faulty.fail = Call::Rename;
    files::UseSystem use(faulty);
    auto lost = launcher->register_profile(service.add_invite(), "second");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().is<CoreError::Io>());
  }
  // The service does know the new key, so the failure came after acceptance; the launcher
  // nevertheless goes on with the old key, which is the one in the file.
  EXPECT_TRUE(service.user_of_key(posted_keys("/v1/profiles").back()));
  EXPECT_EQ(stored_key(), old_key);
  EXPECT_EQ(launcher->service_client->public_key(), old_key);
  EXPECT_TRUE(retired());
  EXPECT_EQ(launcher->account(), Account::Banned{});

  // In the file, but its folder cannot be synced: the failure is told, and the client uses
  // the key the file holds.
  {
    FaultySystem faulty;
    faulty.before = [&](Call call, const std::filesystem::path&) {
      // The sync fault is armed only when the rename is reached. Syncs before it succeed, and the
      // one after it fails with the new key already in place.
      if (call == Call::Rename) faulty.fail = Call::Sync;
    };
    files::UseSystem use(faulty);
    auto unsynced = launcher->register_profile(service.add_invite(), "unsynced");
    ASSERT_FALSE(unsynced);
    EXPECT_EQ(unsynced.error(), CoreError::io(IoError::from_errno(EIO)));
  }
  const std::string synced_key = posted_keys("/v1/profiles").back();
  // The call reported an error, yet file and client agree on the new key. With the old one, the
  // client would differ from what the next start loads.
  EXPECT_EQ(stored_key(), synced_key);
  EXPECT_EQ(launcher->service_client->public_key(), synced_key);
  EXPECT_FALSE(retired());
  // The next part needs a retired key again, so the key just stored is banned too.
  service.set_banned(service.user_of_key(synced_key)->uid, true);
  ASSERT_FALSE(launcher->me());
  ASSERT_TRUE(retired());

  // Stored, but the profile cannot be read: the registration stands all the same.
  service.fault("GET", "/v1/me", 1, Fault::answer(503));
  auto unread = launcher->register_profile(service.add_invite(), "third");
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().is<CoreError::Offline>());
  const std::string new_key = posted_keys("/v1/profiles").back();
  EXPECT_EQ(stored_key(), new_key);
  EXPECT_EQ(launcher->service_client->public_key(), new_key);
  EXPECT_TRUE(launcher->service_client->session());
  EXPECT_FALSE(retired());
  // The state still shows the old ban although the key is new and not retired, because no profile
  // has been read since.
  EXPECT_EQ(launcher->account(), Account::Banned{});
  // With the earlier requests cleared, a new sign-in would show up as a post. None is expected, as
  // the session opened by the registration is still good.
  service.clear_requests();
  ASSERT_TRUE(launcher->me());
  EXPECT_TRUE(service.requests("POST", "/v1/auth/").empty()) << "the registration's session";
  EXPECT_EQ(launcher->account().profile()->username, "third");
}

// The kind of code picks the path: a link code goes to "link" with the current key, a recovery
// code to "recover", here with a new key because the old one is retired.
TEST_F(AccountTest, RedeemLinksOrRecovers) {
  const std::string key = stored_key();
  const auto bob = service.add_user("bob");
  auto linked = launcher->redeem(service.add_link_code(bob));
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->uid, bob);
  EXPECT_EQ(posted_keys("/v1/devices/link"), std::vector<std::string>{key});
  EXPECT_EQ(stored_key(), key);

  // Removed from bob's profile: the recovery of another profile needs a new key.
  service.revoke_device(service.user_of_key(key)->devices.front().id);
  ASSERT_FALSE(launcher->me());
  ASSERT_EQ(launcher->account(), Account::Removed{});

  const auto carol = service.add_user("carol");
  std::string typed = service.add_recovery_code(carol);
  // Lowercase with spaces for the dashes, as a person might type it. It must still be recognised
  // as a recovery code.
  for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  auto recovered = launcher->redeem(typed);
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(recovered->uid, carol);
  auto posts = service.requests("POST", "/v1/devices/recover");
  ASSERT_EQ(posts.size(), 1u);
  // The code is sent as typed; recognising it does not change the text.
  EXPECT_EQ(nlohmann::json::parse(posts[0].body).at("code"), typed);
  EXPECT_NE(stored_key(), key);
  EXPECT_EQ(stored_key(), launcher->service_client->public_key());
  EXPECT_FALSE(retired());

  // Anything but a recovery code is tried as a link; the service decides.
  for (const std::string& typed : {service.add_invite(), std::string("not a code")}) {
    // Cleared on each round, so the single post counted below belongs to this text.
    service.clear_requests();
    EXPECT_FALSE(launcher->redeem(typed)) << typed;
    auto posts = service.requests("POST", "/v1/devices/");
    ASSERT_EQ(posts.size(), 1u) << typed;
    EXPECT_EQ(posts[0].path, "/v1/devices/link");
    EXPECT_EQ(nlohmann::json::parse(posts[0].body).at("code"), typed);
  }
}

TEST_F(AccountTest, ProfileChangesEndWithAFreshProfile) {
  enrol(*launcher);
  const auto png = devservice::images::png(64, 64, [](auto x, auto y) {
    return devservice::images::Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0};
  });
  auto me = launcher->set_picture(std::vector<std::uint8_t>(png.begin(), png.end()));
  ASSERT_TRUE(me) << me.error().text();
  // The service names a picture by the SHA-256 of its bytes, so the test can work out the expected
  // value from what it sent.
  EXPECT_EQ(me->profile.picture, proto::hash::sha256_hex(png));
  EXPECT_EQ(launcher->account().profile()->picture, me->profile.picture);

  me = launcher->clear_picture();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->profile.picture, "");

  auto code = launcher->link_code();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_TRUE(code->code.starts_with("LNK-"));

  // A refused change reads no profile.
  service.clear_requests();
  // No device has this number, so the service refuses the change.
  auto removed = launcher->remove_device(999);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code(), "not_found");
  EXPECT_TRUE(service.requests("GET", "/v1/me").empty());

  // A change made whose profile cannot be read: the cache keeps the old profile.
  ASSERT_TRUE(launcher->set_picture(std::vector<std::uint8_t>(png.begin(), png.end())));
  // Only the read after the change fails; clearing the picture itself goes through. The call
  // therefore reports the service as offline, and the cache still names the picture that was just
  // removed.
  service.fault("GET", "/v1/me", 1, Fault::answer(503));
  auto unread = launcher->clear_picture();
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().is<CoreError::Offline>());
  EXPECT_EQ(files::read_json<Profile>(data().cache("profile.json"))->value().picture,
            proto::hash::sha256_hex(png));

  // A verdict on the change itself.
  service.clear_requests();
  service.fault("PUT", "/v1/me/picture", 1, Fault::answer(403, "device_revoked"));
  // These bytes are no picture, but the scripted answer decides the outcome.
  auto revoked = launcher->set_picture({1, 2, 3});
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().code(), "device_revoked");
  // A verdict on a change moves the state and retires the key just as one on me() does, and no
  // profile is read afterwards.
  EXPECT_EQ(launcher->account(), Account::Removed{});
  EXPECT_TRUE(retired());
  EXPECT_TRUE(service.requests("GET", "/v1/me").empty());
}

}  // namespace
}  // namespace quarvel::core::testing
