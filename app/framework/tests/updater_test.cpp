// Self-update against a stand-in feed, with packages signed by the minisign tool.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "quarvel/framework/updater.hpp"

namespace quarvel::framework {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty text.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces earlier content. The temporary stream closes at the end of the statement, so the file
// is complete when minisign or the updater reads it next.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string base64_of(const std::string& text) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    // The casts keep a byte above 127 from turning negative, which would set the higher bits of v
    // and spoil the other characters of the group.
    unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  // One or two bytes are left over. "M" gives "TQ==" and "Ma" gives "TWE=": missing bits count as
  // zero and '=' fills the group up to four characters.
  if (i < text.size()) {
    unsigned v = (unsigned char)text[i] << 16 | (i + 1 < text.size() ? (unsigned char)text[i + 1] << 8 : 0);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < text.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A key pair made by the minisign tool for this run only.
struct Signer {
  fs::path folder;
  std::string pubkey;  // base64 of the public-key file
  // The folder must exist already, and the name keeps several key pairs apart in it, as "update"
  // and "other" in RefusedSignatures.
  explicit Signer(const fs::path& where, const std::string& name) : folder(where) {
    auto pub = folder / (name + ".pub"), key = folder / (name + ".key");
    // -W makes a key without a password, so that neither this command nor sign() stops to ask for
    // one; -f replaces existing files.
    auto command = "minisign -G -W -f -p '" + pub.string() + "' -s '" + key.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    pubkey = base64_of(read_text(pub));
    secret = key;
  }
  // base64 of the signature file of `file`.
  std::string sign(const fs::path& file, const std::string& trusted) const {
    auto sig = file.string() + ".minisig";
    // The text after -t becomes the trusted comment, which minisign signs along with the file; the
    // updater takes the signed version from there. The signature file lies beside the signed file
    // and is overwritten by the next signing, but the text returned stays valid.
    auto command = "minisign -S -s '" + secret.string() + "' -m '" + file.string() + "' -t '" + trusted + "' -x '" + sig +
                   "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return base64_of(read_text(sig));
  }
  fs::path secret;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    folder = fs::temp_directory_path() / ("quarvel-updater-" + std::to_string(getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder);
    signer = std::make_unique<Signer>(folder, "update");
    package = std::string(300000, 'x') + "new image";
    write_text(folder / "package", package);
    // Runs on a thread of the server, hence the lock around what the tests set and read. A status
    // other than 200 is sent without a body, and answer, when set, goes out in place of release.
    server.Get("/v1/launcher/update/.*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      feed_paths.push_back(request.path);
      accept = request.get_header_value("Accept");
      if (feed_status != 200) {
        response.status = feed_status;
        return;
      }
      response.set_content(answer ? *answer : release.dump(), "application/json");
    });
    server.Get("/package", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      download_accept = request.get_header_value("Accept");
      response.set_content(package, "application/octet-stream");
    });
    server.Get("/gone", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    // Packages past the bound: one that announces its length, one sent without any.
    server.Get("/huge", [this](const httplib::Request&, httplib::Response& response) {
      // Passing the size makes the server announce 600 MiB in Content-Length before any of the
      // body.
      response.set_content_provider(oversized, "application/octet-stream",
                                    [this](std::size_t, std::size_t, httplib::DataSink& sink) { return send_piece(sink); });
    });
    server.Get("/unannounced", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        // The offset is what has been sent so far. A chunked answer carries no length, so the
        // client learns the size only by counting.
        if (offset >= oversized) {
          sink.done();
          return true;
        }
        return send_piece(sink);
      });
    });
    // The port is bound before the serving thread starts, so base is valid at once and an early
    // request waits in the socket's queue. The system picks a free port.
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
    base = "http://127.0.0.1:" + std::to_string(port);
    offer("0.2.0", signer->sign(folder / "package", "timestamp:1\tfile:package\tversion:0.2.0"));
    // Names the image that install() replaces, but the file itself is not made here: the install
    // test writes it, and InstallWithoutImageFails needs it to be absent.
    setenv("APPIMAGE", (folder / "Quarvel.AppImage").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("APPIMAGE");
    // Stopping ends listen_after_bind(), and only then can the join return. Handlers use the
    // members of this object, so both come before the fixture is destroyed.
    server.stop();
    serving.join();
    fs::remove_all(folder);
  }
  void offer(const std::string& version, const std::string& signature, const std::string& path = "/package") {
    // The signature is taken as given, so tests that end before verification pass a plain "x".
    std::lock_guard lock(mutex);
    release = {{"version", version},
               {"notes", "Fixes"},
               {"pub_date", "2026-12-01T00:00:00Z"},
               {"platforms", {{"linux-x86_64-appimage", {{"url", base + path}, {"signature", signature}}}}}};
  }
  Updater updater(bool require_signed = true, std::string endpoint = "") {
    UpdaterSettings settings;
    settings.pubkey = signer->pubkey;
    settings.require_signed_version = require_signed;
    settings.current_version = "0.1.0";
    // With the settings above this becomes /v1/launcher/update/linux/x86_64/0.1.0 when the updater
    // fills in the placeholders.
    if (endpoint.empty()) endpoint = base + "/v1/launcher/update/{{target}}/{{arch}}/{{current_version}}";
    auto built = UpdaterBuilder(settings)
                     .endpoints({endpoint})
                     .configure_client([](HttpClientConfig& client) {
                       client.connect_timeout = std::chrono::seconds(30);
                       client.read_timeout = std::chrono::seconds(60);
                     })
                     .build();
    EXPECT_TRUE(built) << built.error();
    return *built;
  }
  std::expected<Bytes, std::string> fetch(const Updater& u) {
    // Checks anew on each call, so it downloads what offer() set last. The feed must hold a newer
    // version, because the update is dereferenced below; the result is that of the download alone.
    auto update = u.check();
    EXPECT_TRUE(update && *update);
    return u.download(**update, [](std::size_t, std::optional<std::uint64_t>) {}, {});
  }

  bool send_piece(httplib::DataSink& sink) {
    const std::string piece(64 * 1024, 'x');
    // The write fails once the client has hung up, and false then ends the transfer. Only pieces
    // that were accepted count in sent.
    if (!sink.write(piece.data(), piece.size())) return false;
    sent += piece.size();
    return true;
  }

  // 600 MiB, which is 88 MiB above the bound of 512 MiB, so a download that ignored the bound
  // would show clearly in sent.
  static constexpr std::size_t oversized = 600u << 20;
  // Atomic because the server's thread adds to it while the test reads it, outside the mutex.
  std::atomic<std::size_t> sent = 0;
  fs::path folder;
  std::unique_ptr<Signer> signer;
  std::string package;
  httplib::Server server;
  std::thread serving;
  int port = 0;
  std::string base;
  std::mutex mutex;
  Json release;
  std::optional<std::string> answer;  // in place of `release`, as text
  int feed_status = 200;
  std::vector<std::string> feed_paths;
  std::string accept, download_accept;
};

TEST_F(UpdaterTest, OfferedDownloadedVerifiedAndInstalled) {
  write_text(folder / "Quarvel.AppImage", "old image");
  // The mode is set so that the end of the test can show that the new image keeps the permissions
  // of the old one.
  fs::permissions(folder / "Quarvel.AppImage", fs::perms(0755));
  auto u = updater();
  auto update = u.check();
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(*update);
  EXPECT_EQ((*update)->version, "0.2.0");
  EXPECT_EQ((*update)->notes, "Fixes");
  EXPECT_EQ((*update)->target, "linux-x86_64-appimage");
  EXPECT_EQ(feed_paths, std::vector<std::string>{"/v1/launcher/update/linux/x86_64/0.1.0"});
  EXPECT_EQ(accept, "application/json");
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  int completed = 0;
  // The chunks have to add up to the whole package, while total is the length that the server
  // announced.
  auto bytes = u.download(**update, [&](std::size_t chunk, std::optional<std::uint64_t> t) {
    received += chunk;
    total = t;
  }, [&] { ++completed; });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(total, package.size());
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(download_accept, "application/octet-stream");
  ASSERT_TRUE(u.install(**update, *bytes));
  EXPECT_EQ(read_text(folder / "Quarvel.AppImage"), package);
  EXPECT_EQ(fs::status(folder / "Quarvel.AppImage").permissions() & fs::perms::all, fs::perms(0755));
  std::size_t files = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  EXPECT_EQ(files, 5u);  // key pair, package, its signature, image: nothing left over
}

TEST_F(UpdaterTest, RefusedSignatures) {
  Signer other(folder, "other");
  write_text(folder / "tampered", package + "!");
  struct Case {
    std::string name;
    std::string signature;
    std::string error;
  };
  // Each case spoils one thing and leaves the rest right. "wrong data", for instance, has the
  // right key and version but signs the package with one byte added.
  const std::vector<Case> cases = {
      {"wrong data", signer->sign(folder / "tampered", "version:0.2.0"), "the signature of the package does not verify"},
      {"other key", other.sign(folder / "package", "version:0.2.0"), "the signature was made with the key"},
      {"no version", signer->sign(folder / "package", "timestamp:1\tfile:package"),
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
       "Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"other version", signer->sign(folder / "package", "version:0.3.0"),
       "The update was signed for version 0.3.0 but the update endpoint announced version 0.2.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"not base64", "%%%", "the signature is no base64 text"},
  };
  for (const auto& c : cases) {
    offer("0.2.0", c.signature);
    auto bytes = fetch(updater());
    ASSERT_FALSE(bytes) << c.name;
    // Only the beginning is compared, so a message may go on with details that differ from run to
    // run.
    EXPECT_EQ(bytes.error().substr(0, c.error.size()), c.error) << c.name << ": " << bytes.error();
  }
  // The trusted comment again names no version, which is accepted here because the updater is
  // built without that rule.
  offer("0.2.0", signer->sign(folder / "package", "timestamp:1"));
  EXPECT_TRUE(fetch(updater(false))) << "without the signed-version rule";
}

TEST_F(UpdaterTest, FeedAnswers) {
  auto u = updater();
  // Status 204 is the feed's way to say that there is no update, so the result is empty and not an
  // error.
  feed_status = 204;
  EXPECT_EQ(u.check(), std::nullopt);
  feed_status = 200;
  // The signature "x" does not matter: check() compares versions and leaves verification to the
  // download.
  offer("0.1.0", "x");
  EXPECT_EQ(u.check(), std::nullopt);  // not newer
  offer("0.0.9", "x");
  EXPECT_EQ(u.check(), std::nullopt);
  feed_status = 500;
  EXPECT_EQ(u.check().error(), "the update feed answered with status 500");
  feed_status = 200;
  {
    // The block releases the lock before check(), whose request is answered by a handler that
    // takes the same mutex; holding it would stall the answer.
    std::lock_guard lock(mutex);
    // The platform key lacks the "-appimage" ending that offer() uses, and is accepted too:
    // check() gets as far as missing the `url` inside it.
    release = {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", {{"signature", "x"}}}}}};
  }
  EXPECT_EQ(u.check().error(), "the `url` field was not set on the updater response");
  {
    std::lock_guard lock(mutex);
    release = {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", {{"url", base + "/package"}}}}}};
  }
  EXPECT_EQ(u.check().error(), "the `signature` field was not set on the updater response");
  // The download fails on its status before the unusable signature is looked at.
  offer("0.2.0", "x", "/gone");
  EXPECT_EQ(fetch(u).error(), "Download request failed with status: 404");
}

// An answer whose values nest deeper than 512 levels is not read.
TEST_F(UpdaterTest, DeeplyNestedAnswerIsUnreadable) {
  auto u = updater();
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto answer_with = [&](const std::string& value) {
    std::lock_guard lock(mutex);
    Json shallow = release;
    shallow["extra"] = 0;
    answer = shallow.dump();
    answer->replace(answer->rfind('0'), 1, value);
  };
  // The answer's own object is one level, so 512 arrays inside it make 513 and are refused, while
  // the 511 tried below make exactly 512 and are read.
  for (std::size_t depth : {100000, 512}) {
    answer_with(nested(depth));
    EXPECT_EQ(u.check().error(), "the update feed's answer is no JSON object") << depth;
  }
  answer_with(nested(511));
  auto found = u.check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(*found);
}

// Held in memory until the install, a package is refused once it is known to pass 512 MiB.
TEST_F(UpdaterTest, PackagesPastTheBoundAreRefused) {
  const std::size_t bound = 512u << 20;
  for (const std::string path : {"/huge", "/unannounced"}) {
    SCOPED_TRACE(path);
    // The counter runs on across downloads, so it is cleared for each path.
    sent = 0;
    // The signature belongs to the small package and would not fit this body; the error expected
    // below shows that the size is judged first.
    offer("0.2.0", signer->sign(folder / "package", "version:0.2.0"), path);
    auto u = updater();
    auto update = u.check();
    ASSERT_TRUE(update && *update);
    std::uint64_t received = 0;
    auto bytes = u.download(**update, [&](std::size_t chunk, std::optional<std::uint64_t>) { received += chunk; }, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "the update package is larger than 512 MiB");
    EXPECT_LE(received, bound);
    // The announced length alone is enough to refuse, so no chunk may reach the callback. Without
    // a length, chunks do arrive until the bound.
    if (path == "/huge") {
      EXPECT_EQ(received, 0u) << "refused before its body";
    }
    // The server can run ahead of the client by what the sockets hold. The limit of 528 MiB allows
    // for that and still lies below the 600 MiB of a full transfer.
    EXPECT_LE(sent.load(), bound + (16u << 20)) << "the bound and what the connection buffers";
  }
}

TEST_F(UpdaterTest, AFeedAnswerPastTheBoundIsRefused) {
  {
    std::lock_guard lock(mutex);
    // The answer stays well-formed JSON with a newer version, so its size of over 2 MiB is the
    // only reason to refuse it.
    release["notes"] = std::string(2u << 20, 'n');
  }
  auto checked = updater().check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "the update feed's answer is larger than 1 MiB");
}

TEST_F(UpdaterTest, PlaceholdersInTheirEncodedForm) {
  // Braces in a URL may arrive percent-encoded, with hex digits in either case. Both forms are
  // mixed here with plain braces, and two placeholders share the last path segment, which becomes
  // "0.1.0-appimage".
  auto u = updater(true, base + "/v1/launcher/update/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/{{current_version}}-{{bundle_type}}");
  ASSERT_TRUE(u.check());
  EXPECT_EQ(feed_paths, std::vector<std::string>{"/v1/launcher/update/linux/x86_64/0.1.0-appimage"});
}

TEST_F(UpdaterTest, InstallWithoutImageFails) {
  auto u = updater();
  auto update = u.check();
  ASSERT_TRUE(update && *update);
  // The bytes are handed straight to install() without a download. No image exists at the path in
  // APPIMAGE, and the error has to name that path.
  auto result = u.install(**update, Bytes{1, 2});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Quarvel.AppImage"), std::string::npos) << result.error();
  // Without the variable there is no path to name, so the same update now fails with a different
  // error.
  unsetenv("APPIMAGE");
  EXPECT_EQ(u.install(**update, Bytes{1, 2}).error(), "the program does not run from an AppImage");
}

}  // namespace
}  // namespace quarvel::framework
