#include "quarvel/devservice/service.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <zstd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "quarvel/devservice/images.hpp"
#include "quarvel/devservice/sample.hpp"

namespace quarvel::devservice {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Encodes without padding, so 32 key bytes become 43 characters and 64 signature bytes become 86.
std::string b64url(const unsigned char* bytes, std::size_t size) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, variant);
  // The encoded length counts the terminating NUL that libsodium writes: for 32 bytes it is 44,
  // and the string must keep 43.
  out.resize(out.size() - 1);
  return out;
}

// A device key of the test's own, signing with libsodium directly.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  // The whole seed is one repeated byte, so equal fills give the same key pair and a test needs a
  // different fill for each device it wants to tell apart.
  explicit TestKey(unsigned char fill) {
    // sodium_init answers 1 when the library is already set up and -1 on failure, so several keys
    // in one process all pass.
    EXPECT_GE(sodium_init(), 0);
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::fill(std::begin(seed), std::end(seed), fill);
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  std::string public_key() const { return b64url(pk, sizeof pk); }
  // Signs the message bytes as they are, with no hash or prefix added here; callers pass the full
  // "quarvel/v1/<purpose>/<nonce>" text.
  std::string sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    return b64url(sig, sizeof sig);
  }
};

// Each call asks for a new challenge. Callers that try again need this, because a nonce is
// accepted for one attempt.
std::string nonce(httplib::Client& client) {
  auto res = client.Post("/v1/auth/challenge");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  return Json::parse(res->body).at("nonce").get<std::string>();
}

// The purpose goes into the signed text and not into the body, so a purpose other than "login"
// yields a real signature over the wrong message. The raw result is returned so that refusals can
// be examined too.
httplib::Result login(httplib::Client& client, const TestKey& key,
                      const std::string& purpose = "login") {
  auto n = nonce(client);
  Json body = {{"public_key", key.public_key()},
               {"nonce", n},
               {"signature", key.sign("quarvel/v1/" + purpose + "/" + n)}};
  return client.Post("/v1/auth/login", body.dump(), "application/json");
}

// Serves both login and registration answers, as each carries its session under "token".
std::string token_of(const httplib::Result& res) {
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  return Json::parse(res->body).at("token").get<std::string>();
}

// GoogleTest builds a new fixture object for each test, so users, faults, log entries and clock
// shifts do not leak from one test to the next.
class ServiceTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The port is read after the start, and
  // the read timeout bounds a lost answer to 5 seconds.
  void SetUp() override {
    ASSERT_TRUE(service.start());
    client = std::make_unique<httplib::Client>("127.0.0.1", service.port());
    client->set_read_timeout(5, 0);
  }

  // The namespace must be spelled out: inside the class the plain name finds this member, which
  // hides the free function.
  std::string nonce() { return devservice::nonce(*client); }
  httplib::Result login(const TestKey& key, const std::string& purpose = "login") {
    return devservice::login(*client, key, purpose);
  }

  // A known device: a user with this key, signed in.
  std::string signed_in(const TestKey& key) {
    // The device goes in before the login, since a key the service does not know is refused with
    // 403.
    auto uid = service.add_user("alice");
    service.add_device(uid, key.public_key(), "desk");
    return token_of(login(key));
  }

  // Returns a fresh header map, so a test can add Range or If-None-Match to its copy without
  // touching other requests.
  httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // Declared before the client, so the client is destroyed first and its connection is gone before
  // the service goes down.
  Service service;
  std::unique_ptr<httplib::Client> client;
};

// For refusals only: `at` throws when the body has no "error" member, which fails the test instead
// of comparing an empty code.
std::string error_code(const httplib::Result& res) {
  return Json::parse(res->body).at("error").get<std::string>();
}

TEST_F(ServiceTest, LoginWithAProofGivesASessionForTheDevice) {
  TestKey key(1);
  auto uid = service.add_user("alice");
  auto device = service.add_device(uid, key.public_key(), "desk");
  auto res = login(key);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto session = Json::parse(res->body);
  EXPECT_EQ(session.at("uid"), uid);
  EXPECT_EQ(session.at("expires_at").get<std::int64_t>(), service.now() + 3600);

  auto me = client->Get("/v1/me", bearer(session.at("token")));
  ASSERT_TRUE(me);
  ASSERT_EQ(me->status, 200);
  auto body = Json::parse(me->body);
  // Comparing the whole object also catches a profile member that is added or dropped, not just
  // wrong values.
  EXPECT_EQ(body.at("profile"), (Json{{"uid", uid}, {"username", "alice"}, {"picture", ""}}));
  ASSERT_EQ(body.at("devices").size(), 1u);
  EXPECT_EQ(body.at("devices")[0].at("id"), device);
  EXPECT_EQ(body.at("devices")[0].at("current"), true);
}

TEST_F(ServiceTest, LoginRefusals) {
  TestKey known(1), stranger(2), removed(3), banned(4);
  auto uid = service.add_user("alice");
  service.add_device(uid, known.public_key(), "desk");
  // The key is registered and then revoked, using the id that add_device returns. That is what
  // separates "device_revoked" from the "unknown_device" of a key never added.
  service.revoke_device(service.add_device(uid, removed.public_key(), "old"));
  auto banned_uid = service.add_user("mallory");
  service.add_device(banned_uid, banned.public_key(), "box");
  // The ban sits on the user, while the device stays registered and unrevoked, so the refusal has
  // to come from the profile.
  service.set_banned(banned_uid, true);

  struct Case {
    const char* name;
    const TestKey& key;
    std::string purpose;
    int status;
    std::string code;
  };
  // The first row signs correctly with a known key but over the register text, so it fails as a
  // proof (401). The other three prove their key and are refused for who they are (403).
  const Case cases[] = {
      {"proof for another purpose", known, "register", 401, "bad_proof"},
      {"unknown key", stranger, "login", 403, "unknown_device"},
      {"removed device", removed, "login", 403, "device_revoked"},
      {"banned profile", banned, "login", 403, "banned"},
  };
  for (const auto& c : cases) {
    auto res = login(c.key, c.purpose);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(error_code(res), c.code) << c.name;
  }

  // A signature by another key, and a nonce used twice.
  auto n = nonce();
  // Names the known key but carries the stranger's signature over the right text, so the signature
  // check alone has to refuse it.
  Json forged = {{"public_key", known.public_key()},
                 {"nonce", n},
                 {"signature", stranger.sign("quarvel/v1/login/" + n)}};
  auto res = client->Post("/v1/auth/login", forged.dump(), "application/json");
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(error_code(res), "bad_proof");
  // Now the signature is right and the nonce is the one just sent. Getting "bad_challenge" shows
  // that the failed attempt already spent the nonce.
  forged["signature"] = known.sign("quarvel/v1/login/" + n);
  res = client->Post("/v1/auth/login", forged.dump(), "application/json");
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(error_code(res), "bad_challenge");
}

TEST_F(ServiceTest, TokensExpireByTheServiceClock) {
  TestKey key(1);
  auto token = signed_in(key);
  EXPECT_EQ(client->Get("/v1/me", bearer(token))->status, 200);
  // The lifetime is 3600 seconds, so a token issued at 1000 expires at 4600 and this moves the
  // clock there: the expiry second itself already counts as expired.
  service.advance(3600);
  auto res = client->Get("/v1/me", bearer(token));
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(error_code(res), "session_expired");
  // A token that was never issued gets a different code from one that ran out, so a client can
  // tell when signing in again is the cure.
  res = client->Get("/v1/me", bearer("nonsense"));
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(error_code(res), "unauthorized");
}

TEST_F(ServiceTest, RegistrationWithAnInvite) {
  TestKey key(7);
  // Stored with a capital while the requests below ask for "taken", so the clash is found only if
  // names are compared without regard to case.
  service.add_user("Taken");
  auto invite = service.add_invite();
  auto check = client->Get("/v1/codes/" + invite);
  EXPECT_EQ(Json::parse(check->body), (Json{{"kind", "invite"}, {"usable", true}}));
  // Nobody is signed in yet, so the invite in the query stands in for a bearer token.
  auto name = client->Get("/v1/usernames/taken?code=" + invite);
  EXPECT_EQ(Json::parse(name->body), (Json{{"available", false}, {"reason", "taken"}}));

  // Takes a new nonce per attempt, while the invite and the key stay the same across attempts.
  auto attempt = [&](const std::string& username) {
    auto n = nonce();
    Json body = {{"code", invite},
                 {"username", username},
                 {"public_key", key.public_key()},
                 {"device_name", "laptop"},
                 {"nonce", n},
                 {"signature", key.sign("quarvel/v1/register/" + n)}};
    return client->Post("/v1/profiles", body.dump(), "application/json");
  };
  // The refused name must not use up the invite: the next attempt sends the same code and has to
  // succeed.
  auto res = attempt("taken");
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(error_code(res), "username_taken");
  res = attempt("bob");
  ASSERT_EQ(res->status, 200);
  auto me = client->Get("/v1/me", bearer(Json::parse(res->body).at("token")));
  EXPECT_EQ(Json::parse(me->body).at("profile").at("username"), "bob");
  // Only the successful registration spends the code, after which the check still answers but
  // reports it as not usable.
  EXPECT_EQ(Json::parse(client->Get("/v1/codes/" + invite)->body).at("usable"), false);
}

TEST_F(ServiceTest, PictureUploads) {
  auto token = signed_in(TestKey(1));
  // The pixel pattern varies in all three channels, and its PNG bytes are kept because the stored
  // picture is later looked up by their digest.
  auto noisy = images::png(80, 80, [](std::uint32_t x, std::uint32_t y) {
    return images::Rgb{std::uint8_t(x * 31 ^ y * 17), std::uint8_t(x * y), std::uint8_t(x + y)};
  });
  struct Case {
    const char* name;
    std::string bytes;
    std::string content_type;
    int status;
    std::string code;
  };
  // The valid picture comes first so that the refusals follow a stored one. The junk is sent as a
  // form because cpp-httplib by default caps form bodies at 8192 bytes; 20000 bytes must still
  // reach the image check and give 400, not 413. The last row is one byte over 2'000'000, below 2
  // MiB (2'097'152), so the limit has to be a decimal one.
  const Case cases[] = {
      {"PNG", noisy, "", 200, ""},
      {"form-typed junk", std::string(20000, 'j'), "application/x-www-form-urlencoded", 400,
       "bad_image"},
      {"tiny PNG", images::png(8, 8, [](auto, auto) { return images::Rgb{}; }), "", 400,
       "image_too_small"},
      {"over 2 MB", std::string(2'000'001, 'x'), "", 413, "too_large"},
  };
  for (const auto& c : cases) {
    auto res = client->Put("/v1/me/picture", bearer(token), c.bytes, c.content_type);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(error_code(res), c.code) << c.name;
    }
  }
  // Still the digest of the first upload, so the three refused ones left the stored picture alone.
  auto name = crypto::sha256_hex(noisy);
  EXPECT_EQ(Json::parse(client->Get("/v1/me", bearer(token))->body)["profile"]["picture"], name);
  // Sent without a token: pictures are readable by name alone.
  auto picture = client->Get("/v1/pictures/" + name + ".png");
  EXPECT_EQ(picture->status, 200);
  EXPECT_EQ(picture->body, noisy);
  EXPECT_EQ(client->Delete("/v1/me/picture", bearer(token))->status, 204);
  EXPECT_EQ(Json::parse(client->Get("/v1/me", bearer(token))->body)["profile"]["picture"], "");
}

TEST_F(ServiceTest, CatalogueCarriesAnEntityTag) {
  service.add_game({"starfall", "Starfall", "", 1, "", "", ""});
  ASSERT_TRUE(
      service.add_build("starfall", "1.0.0", "linux-x86_64", {{"run.sh", "#!/bin/sh\n", true}}));
  auto token = signed_in(TestKey(1));
  auto res = client->Get("/v1/catalog", bearer(token));
  ASSERT_EQ(res->status, 200);
  auto etag = res->get_header_value("ETag");
  EXPECT_EQ(etag, service.catalog_etag());
  auto build = Json::parse(res->body).at("games")[0].at("builds").at("linux-x86_64");
  // The size is that of the plain script: "#!/bin/sh\n" is 10 bytes. The manifest address is
  // relative, with no leading slash, so a caller has to add one.
  EXPECT_EQ(build, (Json{{"version", "1.0.0"},
                         {"size", 10},
                         {"manifest_url", "v1/manifests/starfall/linux-x86_64/1.0.0.json"}}));

  auto headers = bearer(token);
  headers.emplace("If-None-Match", etag);
  res = client->Get("/v1/catalog", headers);
  EXPECT_EQ(res->status, 304);
  EXPECT_TRUE(res->body.empty());

  // The headers still carry the old tag. Adding a game changes the catalogue text and with it the
  // tag, so the same conditional request now gets a full answer.
  service.add_game({"tidepool", "Tide Pool", "", 2, "", "", ""});
  res = client->Get("/v1/catalog", headers);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->get_header_value("ETag"), etag);
}

TEST_F(ServiceTest, BuildsAreSignedAndServedByDigestWithRanges) {
  service.add_game({"starfall", "Starfall", "", 1, "", "", ""});
  std::string data(100000, '\0');
  // 251 is prime and does not divide 7919, so the bytes pass through all of 0 to 250 before
  // repeating: 0, 138, 25 and so on. A shifted or cut part would therefore not match.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);
  auto build = service.add_build("starfall", "1.0.0", "linux-x86_64",
                                 {{"run.sh", "#!/bin/sh\n", true}, {"data.bin", data, false}},
                                 {.notes = "First."});
  ASSERT_TRUE(build) << build.error();
  auto token = signed_in(TestKey(1));

  auto res = client->Get("/" + build->manifest_url, bearer(token));
  ASSERT_EQ(res->status, 200);
  // The manifest is a JSON text held as a string inside the record. The signature covers those
  // exact bytes, so they are verified as received and parsed only afterwards.
  auto record = Json::parse(res->body);
  auto manifest = record.at("manifest").get<std::string>();
  EXPECT_EQ(record.at("notes"), "First.");
  auto message = "quarvel/v1/manifest/" + manifest;
  unsigned char pk[32], sig[64];
  std::size_t length = 0;
  // 43 unpadded characters decode to the 32 key bytes. With no end pointer given, libsodium fails
  // on characters left over, so a longer or malformed text does not pass.
  ASSERT_EQ(sodium_base642bin(pk, sizeof pk, service.publish_key().c_str(), 43, nullptr, &length,
                              nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  auto signature = record.at("signature").get<std::string>();
  ASSERT_EQ(sodium_base642bin(sig, sizeof sig, signature.c_str(), signature.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  EXPECT_EQ(crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), pk),
            0);
  // Files keep the order given to add_build: data.bin is second here, although it would sort
  // before run.sh.
  auto files = Json::parse(manifest).at("files");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].at("size"), data.size());
  auto digest = files[1].at("sha256").get<std::string>();

  auto whole = client->Get("/v1/blobs/" + digest, bearer(token));
  ASSERT_EQ(whole->status, 200);
  std::string plain(data.size(), '\0');
  // On failure ZSTD_decompress returns an error value far above any real size, so this one
  // comparison covers both errors and a wrong length.
  EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), whole->body.data(), whole->body.size()),
            data.size());
  EXPECT_EQ(plain, data);

  auto headers = bearer(token);
  // The range counts bytes of the compressed blob, as resuming a download needs, not bytes of the
  // plain file.
  headers.emplace("Range", "bytes=10-");
  auto part = client->Get("/v1/blobs/" + digest, headers);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, whole->body.substr(10));
  // The last position is inclusive: for a blob of 500 bytes the header reads "bytes 10-499/500"
  // and the part holds 490 bytes.
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 10-" +
                                                         std::to_string(whole->body.size() - 1) +
                                                         "/" + std::to_string(whole->body.size()));

  // Headers are a multimap, so without the erase the request would carry both ranges.
  headers.erase("Range");
  // Starts exactly at the length, the first position that does not exist: with 500 bytes, 499
  // could be served and 500 cannot.
  headers.emplace("Range", "bytes=" + std::to_string(whole->body.size()) + "-");
  auto past = client->Get("/v1/blobs/" + digest, headers);
  EXPECT_EQ(past->status, 416);
  EXPECT_EQ(client->Get("/v1/blobs/" + std::string(64, 'a'), bearer(token))->status, 404);
}

TEST_F(ServiceTest, ScriptedFaultsAreServedThenGone) {
  service.add_game({"starfall", "Starfall", "", 1, "", "", ""});
  auto token = signed_in(TestKey(1));
  // Both rules match the same request, and the earlier one is used up first: two 503 answers, then
  // the expired session. The second rule's empty method also matches GET. The fourth request finds
  // no rule left and is served normally.
  service.fault("GET", "/v1/catalog", 2, Fault::answer(503));
  service.fault("", "/v1/catalog", 1, Fault::session_expired());
  EXPECT_EQ(client->Get("/v1/catalog", bearer(token))->status, 503);
  EXPECT_EQ(client->Get("/v1/catalog", bearer(token))->status, 503);
  auto res = client->Get("/v1/catalog", bearer(token));
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(error_code(res), "session_expired");
  EXPECT_EQ(client->Get("/v1/catalog", bearer(token))->status, 200);

  // Five uses are scripted and none is taken, so the 200 below can come only from the clearing.
  service.fault("GET", "/v1/catalog", 5, Fault::answer(500));
  service.clear_faults();
  EXPECT_EQ(client->Get("/v1/catalog", bearer(token))->status, 200);
}

TEST_F(ServiceTest, BodyFaultsBreakTheTransfer) {
  auto digest = service.put_content(std::string(50000, 'x'));
  ASSERT_TRUE(digest);
  auto token = signed_in(TestKey(1));
  auto path = "/v1/blobs/" + *digest;
  // A fault-free copy taken first, as the reference for each broken transfer below.
  auto good = client->Get(path, bearer(token))->body;

  service.fault("GET", path, 1, Fault::cut(5));
  EXPECT_FALSE(client->Get(path, bearer(token)));  // the connection closed early
  service.fault("GET", path, 1, Fault::corrupt());
  // Same length, different bytes: the transfer itself looks complete, so only a comparison of the
  // contents reveals the damage.
  auto corrupt = client->Get(path, bearer(token));
  EXPECT_EQ(corrupt->body.size(), good.size());
  EXPECT_NE(corrupt->body, good);
  service.fault("GET", path, 1, Fault::short_body(3));
  // Unlike the cut, this reaches the client as a successful answer, because the announced length
  // agrees with the shortened body.
  EXPECT_EQ(client->Get(path, bearer(token))->body, good.substr(0, good.size() - 3));
  service.fault("GET", path, 1, Fault::no_length());
  auto chunked = client->Get(path, bearer(token));
  EXPECT_FALSE(chunked->has_header("Content-Length"));
  EXPECT_EQ(chunked->body, good);
  auto headers = bearer(token);
  headers.emplace("Range", "bytes=4-");
  service.fault("GET", path, 1, Fault::ignore_range());
  // A plain 200 with the full body despite the Range header. A client that resumes has to notice
  // the status, or it would append the whole file to its part.
  auto ignored = client->Get(path, headers);
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->body, good);

  // A quarter plus one byte splits the body into four pieces: 20 bytes would go as 6, 6, 6 and 2.
  // The three 20 ms gaps between them give the 60 ms checked below.
  service.fault("GET", path, 1, Fault::trickle(good.size() / 4 + 1, 20ms));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Get(path, bearer(token))->body, good);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);

  service.fault("GET", path, 1, Fault::stall(2s));
  // 300 ms is well under the 2 second stall, so the client gives up first. The setting stays on
  // the client, which is why this case comes last.
  client->set_read_timeout(0, 300'000);
  EXPECT_FALSE(client->Get(path, bearer(token)));  // the client gave up waiting
}

TEST_F(ServiceTest, AHeldRequestIsAnsweredOnceReleased) {
  auto token = signed_in(TestKey(1));
  std::promise<void> release;
  service.fault("GET", "/v1/catalog", 1, Fault::hold(release.get_future().share()));
  // The async policy is required: a deferred call would not start until `get`, and the wait below
  // would report `deferred` instead of `timeout`.
  auto answer =
      std::async(std::launch::async, [&] { return client->Get("/v1/catalog", bearer(token)); });
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  // A request is logged on arrival, with status 0 until its answer is known.
  const auto held = service.requests("GET", "/v1/catalog");
  // Checked without leaving the test on failure: returning before the release would make the
  // destructor of `answer` wait for the client to time out. The && keeps `front` from being called
  // on an empty log.
  EXPECT_TRUE(held.size() == 1 && held.front().status == 0) << "the request waits unanswered";
  release.set_value();
  auto res = answer.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ServiceTest, RequestsAreLogged) {
  // The escaped slash must stay as "%2F" in the logged path, since decoding it would look like one
  // more path segment. The query is logged apart from the path.
  client->Get("/v1/usernames/a%2Fb?code=QVR-0000-0000",
              {{"If-None-Match", "\"x\""}, {"Range", "bytes=5-"}});
  client->Put("/v1/me/picture", {{"Authorization", "Bearer t"}}, "abc", "image/png");
  auto log = service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/v1/usernames/a%2Fb");
  EXPECT_EQ(log[0].query, "code=QVR-0000-0000");
  EXPECT_FALSE(log[0].authorization);
  EXPECT_EQ(log[0].if_none_match, "\"x\"");
  EXPECT_EQ(log[0].range, "bytes=5-");
  EXPECT_EQ(log[0].status, 401);
  EXPECT_EQ(log[1].method, "PUT");
  EXPECT_TRUE(log[1].authorization);
  EXPECT_EQ(log[1].content_type, "image/png");
  EXPECT_EQ(log[1].body, "abc");
  // The path argument is a prefix, so "/v1/me" also finds "/v1/me/picture".
  EXPECT_EQ(service.requests("PUT", "/v1/me").size(), 1u);
  service.clear_requests();
  EXPECT_TRUE(service.requests().empty());
}

// Two content answers at once share one paced link: 2 x 400 kB at 4 MB/s takes 0.2 s.
TEST(Pace, ContentAnswersShareTheLink) {
  Service service({.pace = 4'000'000});
  // Random bytes hardly compress, so the blob stays near 400 kB on the wire, which the timing
  // below depends on. The fixed seed makes each run send the same bytes.
  std::string noise(400'000, '\0');
  std::mt19937 random(3);
  for (char& c : noise) c = static_cast<char>(random());
  auto digest = service.put_content(noise);
  ASSERT_TRUE(digest);
  ASSERT_TRUE(service.start());
  TestKey key(5);
  service.add_device(service.add_user("ann"), key.public_key(), "pc");
  httplib::Client signer("127.0.0.1", service.port());
  // Signing in happens before the clock starts, so its requests do not count towards the measured
  // time.
  const httplib::Headers headers = {{"Authorization", "Bearer " + token_of(login(signer, key))}};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> fetches;
  std::vector<std::size_t> sizes(2);
  for (std::size_t i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it. Each thread has its own client,
    // hence its own connection, and writes its own element of `sizes`, so no lock is needed.
    fetches.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", service.port());
      auto res = client.Get("/v1/blobs/" + *digest, headers);
      sizes[i] = res ? res->body.size() : 0;
    });
  }
  for (auto& fetch : fetches) fetch.join();
  const auto took = std::chrono::steady_clock::now() - started;
  const double compressed = static_cast<double>(sizes[0] + sizes[1]);
  EXPECT_GT(sizes[0], 390'000u);
  // With 800'000 bytes in all, the shared pace takes 0.2 s and at least 0.18 s is demanded. Were
  // each answer paced on its own, both would finish in about 0.1 s and fail here. The upper bound
  // leaves 2 seconds for a slow machine.
  EXPECT_GE(took, std::chrono::duration<double>(compressed / 4e6 * 0.9));
  EXPECT_LT(took, std::chrono::duration<double>(compressed / 4e6 + 2));
}

TEST(DataFolder, HoldsContentsAndManifestsAsFiles) {
  // The process id keeps test processes running side by side out of each other's folders.
  auto dir = std::filesystem::temp_directory_path() / ("devservice-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  Service service({.data_dir = dir});
  service.add_game({"tidepool"});
  auto build = service.add_build("tidepool", "2.0", "linux-x86_64", {{"go", "#!/bin/sh\n", true}});
  ASSERT_TRUE(build) << build.error();
  const auto& blob = build->blobs.at(0);
  // The folder mirrors the service's addresses, so a blob or manifest lies under the same relative
  // path as in its URL.
  auto file = dir / "v1" / "blobs" / blob.sha256;
  EXPECT_TRUE(std::filesystem::exists(dir / build->manifest_url));
  ASSERT_TRUE(std::filesystem::exists(file));

  ASSERT_TRUE(service.start());
  TestKey key(9);
  service.add_device(service.add_user("ann"), key.public_key(), "pc");
  httplib::Client client("127.0.0.1", service.port());
  auto token = token_of(login(client, key));
  auto part = client.Get("/v1/blobs/" + blob.sha256,
                         {{"Authorization", "Bearer " + token}, {"Range", "bytes=3-"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Here the window is cut from a file rather than from bytes in memory, and it must give the same
  // kind of partial answer.
  EXPECT_EQ(part->body, blob.compressed.substr(3));
  // Stopping first ensures that no request is still using the folder while it is being removed.
  service.stop();
  std::filesystem::remove_all(dir);
}

// A data folder of its own for one test, removed at its end.
struct ScratchFolder {
  // The path is the same for each instance within a process, so two must not be alive at once.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("devservice-kept-" + std::to_string(getpid()));
  // Clears what an interrupted run with the same process id may have left. It does not create the
  // folder, so a test that writes files of its own has to do that first.
  ScratchFolder() { std::filesystem::remove_all(path); }
  ~ScratchFolder() { std::filesystem::remove_all(path); }
};

TEST(DataFolder, KeepsTheAccountsAcrossARestart) {
  ScratchFolder dir;
  TestKey key(11);
  const auto picture = images::png(64, 64, [](std::uint32_t x, std::uint32_t y) {
    return images::Rgb{std::uint8_t(x * 4), std::uint8_t(y * 4), 90};
  });
  std::string uid, invite, link_code;
  std::int64_t device = 0;
  {
    // Lives in an inner scope so that it is stopped and destroyed before the second service reads
    // the folder. Accounts are read once, at construction.
    Service service({.data_dir = dir.path});
    ASSERT_TRUE(service.start());
    invite = service.add_invite();
    httplib::Client client("127.0.0.1", service.port());
    auto n = nonce(client);
    Json body = {{"code", invite},
                 {"username", "bob"},
                 {"public_key", key.public_key()},
                 {"device_name", "laptop"},
                 {"nonce", n},
                 {"signature", key.sign("quarvel/v1/register/" + n)}};
    auto registered = client.Post("/v1/profiles", body.dump(), "application/json");
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->status, 200);
    uid = Json::parse(registered->body).at("uid");
    const httplib::Headers bearer = {{"Authorization", "Bearer " + token_of(registered)}};
    ASSERT_EQ(client.Put("/v1/me/picture", bearer, picture, "image/png")->status, 200);
    auto code = client.Post("/v1/me/link-codes", bearer, "", "application/json");
    ASSERT_EQ(code->status, 200);
    link_code = Json::parse(code->body).at("code");
    device = service.user(uid)->devices.at(0).id;
  }

  Service again({.data_dir = dir.path});
  ASSERT_TRUE(again.start());
  httplib::Client client("127.0.0.1", again.port());
  // Signs in with the old key and no new registration, which works only if the user and the device
  // were both read back.
  auto token = token_of(login(client, key));
  auto me = Json::parse(client.Get("/v1/me", {{"Authorization", "Bearer " + token}})->body);
  EXPECT_EQ(me["profile"]["uid"], uid);
  EXPECT_EQ(me["profile"]["username"], "bob");
  EXPECT_EQ(me["profile"]["picture"], crypto::sha256_hex(picture));
  EXPECT_EQ(client.Get("/v1/pictures/" + crypto::sha256_hex(picture) + ".png")->body, picture);
  // The spent invite must stay spent, or a restart would allow a second registration. The link
  // code was not used and its 600 seconds have not passed, so it still works.
  EXPECT_EQ(Json::parse(client.Get("/v1/codes/" + invite)->body)["usable"], false);
  EXPECT_EQ(Json::parse(client.Get("/v1/codes/" + link_code)->body)["usable"], true);
  // A device added now gets an id of its own.
  TestKey second(12);
  // The id counter has to continue beyond the kept devices; starting again from 1 could hand out
  // an id that is already taken.
  EXPECT_GT(again.add_device(uid, second.public_key(), "desk"), device);
}

TEST(Sample, APublishedListServesTheArtworkFilesItNames) {
  ScratchFolder dir;
  std::filesystem::create_directories(dir.path);
  const auto cover = images::png(64, 96, [](auto x, auto) {
    return images::Rgb{std::uint8_t(x), 1, 2};
  });
  // The unnamed stream closes at the end of the statement, so the file is complete on disk before
  // the list is loaded.
  std::ofstream(dir.path / "cover.png", std::ios::binary) << cover;
  const Json build = {{"version", "1.0.0"},
                      {"size", 1},
                      {"manifest_url", "v1/manifests/a/linux-x86_64/1.0.0.json"}};
  // The artwork is named relative to the folder of the list file. The outer braces make an array
  // holding one game.
  const Json games = {{{"id", "a"}, {"cover", "cover.png"}, {"builds", {{"linux-x86_64", build}}}}};
  std::ofstream(dir.path / "games.json") << games.dump();
  Service service;
  ASSERT_TRUE(sample::load_published(service, dir.path / "games.json"));
  TestKey key(13);
  service.add_device(service.add_user("ann"), key.public_key(), "pc");
  ASSERT_TRUE(service.start());
  httplib::Client client("127.0.0.1", service.port());
  const httplib::Headers bearer = {{"Authorization", "Bearer " + token_of(login(client, key))}};
  const auto game = Json::parse(client.Get("/v1/catalog", bearer)->body)["games"][0];
  // The file name from the list is replaced by the digest of the contents, with the extension
  // kept, and that is also the name under which the asset is served.
  EXPECT_EQ(game["cover"], crypto::sha256_hex(cover) + ".png");
  EXPECT_EQ(client.Get("/v1/assets/" + game["cover"].get<std::string>(), bearer)->body, cover);
  // Artwork that the list leaves out is drawn.
  EXPECT_EQ(client.Get("/v1/assets/" + game["banner"].get<std::string>(), bearer)->status, 200);

  // Names an icon that was never written to the folder. Loading has to refuse, and to say which
  // file it could not find, rather than draw a substitute as it does for artwork left out.
  const Json missing = {{{"id", "b"}, {"icon", "gone.png"}, {"builds", Json::object()}}};
  std::ofstream(dir.path / "missing.json") << missing.dump();
  auto refused = sample::load_published(service, dir.path / "missing.json");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("gone.png"), std::string::npos) << refused.error();
}

TEST(DataFolder, KeptAccountsThatCannotBeReadAreLeftAsTheyAre) {
  ScratchFolder dir;
  const auto file = dir.path / "accounts" / "accounts.json";
  std::filesystem::create_directories(file.parent_path());
  // JSON cut off in the middle, written and closed before the service is constructed, because that
  // is when the accounts are read.
  std::ofstream(file) << "{\"users\": [";
  Service service({.data_dir = dir.path});
  // An account change like this normally rewrites the accounts file. After a failed read it must
  // not, or the only copy of the kept data would be lost.
  service.add_invite();
  auto started = service.start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("accounts.json"), std::string::npos) << started.error();
  std::ifstream in(file);
  // Compares the whole file, so even an added newline or a partial rewrite would show.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"users\": [");
}

}  // namespace
}  // namespace quarvel::devservice

namespace quarvel::devservice {
namespace {

TEST_F(ServiceTest, LauncherFeedOffersTheReleaseAndItsPackage) {
  // With no release set, the feed answers 204 with no document. These requests carry no token, so
  // the feed is open to a launcher that is not signed in.
  auto none = client->Get("/v1/launcher/update/linux/x86_64/0.1.0");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  service.set_launcher_release(LauncherRelease{"0.2.0", "fixes", "IMAGE", "c2ln"});
  auto offered = client->Get("/v1/launcher/update/linux/x86_64/0.1.0");
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->status, 200);
  auto document = Json::parse(offered->body);
  EXPECT_EQ(document["version"], "0.2.0");
  EXPECT_EQ(document["notes"], "fixes");
  // The signature text comes back exactly as it was given to the service.
  EXPECT_EQ(document["platforms"]["linux-x86_64"]["signature"], "c2ln");
  // The package address is a full URL, unlike the relative manifest address in the catalogue.
  EXPECT_EQ(document["platforms"]["linux-x86_64"]["url"], service.base_url() + "/v1/launcher/package");
  auto package = client->Get("/v1/launcher/package");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->body, "IMAGE");
  EXPECT_EQ(package->get_header_value("Content-Length"), "5");
}

TEST_F(ServiceTest, StartsAgainOnItsAddressWithItsDataAfterAStop) {
  auto token = signed_in(TestKey(1));
  const int port = service.port();
  service.stop();
  // A new client holds no open connection, so its failure shows that nothing listens on the port
  // any more.
  httplib::Client gone("127.0.0.1", port);
  EXPECT_FALSE(gone.Get("/v1/catalog", bearer(token)));

  ASSERT_TRUE(service.start());
  // The second start has to take the same port, so that addresses handed out before the stop stay
  // valid.
  EXPECT_EQ(service.port(), port);
  httplib::Client back("127.0.0.1", port);
  // The token dates from before the stop: sessions live in the Service object and outlast a stop
  // and start of its server.
  auto res = back.Get("/v1/catalog", bearer(token));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace quarvel::devservice
