/*
 * Drives the device key store and the default device name against real files in a temporary
 * folder. One call either loads the key at a path or creates it, and a separate save replaces it;
 * the tests then look at the bytes, the mode and the folder's names left behind. Where the order
 * of system calls or a failure matters, a FaultySystem is put in place with UseSystem for a scope,
 * and calls made within that scope pass its hooks. Several tests end that scope before they
 * inspect the result.
 */
#include "quarvel/core/device.hpp"

#include <gtest/gtest.h>

#include "quarvel/proto/b64.hpp"
#include "storage_test_support.hpp"

namespace quarvel::core::testing {
namespace b64 = proto::b64;

namespace {

using proto::KeyPair;

// The stored form without its newline: a 32-byte secret is 256 bits, which takes 43 base64
// characters without padding.
std::string text_of(const KeyPair& key) { return b64::encode(key.secret()); }

TEST(DeviceKey, CreatedOnceThenLoaded) {
  TempFolder tmp;
  auto path = tmp / "data/device.key";
  auto made = device::load_or_create(path);
  ASSERT_TRUE(made);
  std::string stored = slurp(path);
  // 43 characters of key and the newline.
  EXPECT_EQ(stored.size(), 44u);
  EXPECT_EQ(stored, text_of(*made) + "\n");
  EXPECT_EQ(mode_of(path), 0600);
  // No temporary file may stay beside the key.
  EXPECT_EQ(names_in(tmp / "data"), std::vector<std::string>{"device.key"});

  auto loaded = device::load_or_create(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), made->public_key());
  // Loading must not rewrite the file.
  EXPECT_EQ(slurp(path), stored);
}

TEST(DeviceKey, TheFirstKeySyncsItsFolder) {
  TempFolder tmp;
  FaultySystem fs;
  CallLog after_link;
  log_calls_after(fs, Call::Link, after_link);
  {
    files::UseSystem use(fs);
    ASSERT_TRUE(device::load_or_create(tmp / "device.key"));
  }
  // The temporary's name goes, then the folder is synced.
  const CallLog synced = {{Call::Open, tmp.path()}, {Call::Sync, {}}, {Call::Close, {}}};
  // Stepping back three from the end is undefined in a shorter log, so this has to stop the test.
  ASSERT_GE(after_link.size(), 3u);
  EXPECT_EQ(std::vector(after_link.end() - 3, after_link.end()), synced);
}

// Trimming covers Unicode white space too: the last text has a no-break space before the key and
// an ideographic space after it.
TEST(DeviceKey, WhiteSpaceAroundTheKeyIsIgnored) {
  TempFolder tmp;
  auto key = KeyPair::generate();
  for (std::string text : {text_of(key), "  " + text_of(key) + " \r\n", "\n\t" + text_of(key),
                           "\u00a0" + text_of(key) + "\u3000"}) {
    put(tmp / "device.key", text);
    auto loaded = device::load_or_create(tmp / "device.key");
    ASSERT_TRUE(loaded) << text;
    EXPECT_EQ(loaded->public_key(), key.public_key());
  }
}

TEST(DeviceKey, AFileWithoutAKeyIsRefusedAndKept) {
  TempFolder tmp;
  auto path = tmp / "device.key";
  std::string good = text_of(KeyPair::generate());
  // Same length as a good key, but with the two characters that the URL-safe alphabet replaces by
  // - and _.
  std::string standard = good;
  standard[0] = '+';
  standard[1] = '/';
  const std::string bad[] = {
      "",
      "\n",
      good.substr(0, 42),
      good + "=",
      standard,
      good + "AAAA",  // decodes, but to 35 bytes
      good.substr(0, 20) + " " + good.substr(20),
  };
  for (const auto& content : bad) {
    put(path, content);
    auto loaded = device::load_or_create(path);
    ASSERT_FALSE(loaded) << content;
    EXPECT_EQ(loaded.error(), CoreError::bad_file(path, "not a device key"));
    EXPECT_EQ(loaded.error().text(), path.string() + ": not a device key");
    // The refused file stays byte for byte; writing a new key over it would lose whatever could
    // still be recovered.
    EXPECT_EQ(slurp(path), content);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"device.key"});
  }
}

TEST(DeviceKey, UnreadableFiles) {
  TempFolder tmp;
  auto path = tmp / "device.key";
  // These bytes are not valid UTF-8, which is reported as an I/O error of kind InvalidData and not
  // as a bad key file.
  put(path, "\xff\xfe");
  auto not_text = device::load_or_create(path);
  ASSERT_FALSE(not_text);
  const auto* io = not_text.error().get<CoreError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind(), IoError::Kind::InvalidData);

  FaultySystem fs;
  fs.fail = Call::Read;
  files::UseSystem use(fs);
  auto unreadable = device::load_or_create(path);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), CoreError::io(IoError::from_errno(EIO)));
}

// The link gives the finished file its name, so when it fails neither the key nor its temporary
// may remain.
TEST(DeviceKey, AFailedFirstWriteStoresNothing) {
  TempFolder tmp;
  FaultySystem fs;
  fs.fail = Call::Link;
  fs.error = ENOSPC;
  files::UseSystem use(fs);
  auto made = device::load_or_create(tmp / "device.key");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is_disk_full());
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(DeviceKey, SaveReplacesTheKeyAndSyncsItsFolder) {
  TempFolder tmp;
  auto path = tmp / "device.key";
  ASSERT_TRUE(device::load_or_create(path));
  // A leftover of an interrupted save must neither block the next one nor survive it.
  put(tmp / "device.key.new", "stale");
  auto fresh = KeyPair::generate();
  FaultySystem fs;
  std::vector<Call> after_rename;
  bool renamed = false;
  fs.before = [&](Call call, const std::filesystem::path&) {
    // Recording comes before the flag is set, so the rename itself stays out of the list.
    if (renamed) after_rename.push_back(call);
    if (call == Call::Rename) renamed = true;
  };
  {
    files::UseSystem use(fs);
    ASSERT_TRUE(device::save(path, fresh));
  }
  EXPECT_EQ(slurp(path), text_of(fresh) + "\n");
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"device.key"});
  EXPECT_EQ(after_rename, (std::vector<Call>{Call::Open, Call::Sync, Call::Close}));
  EXPECT_EQ(device::load_or_create(path)->public_key(), fresh.public_key());
}

TEST(DeviceKey, AFailedSaveKeepsTheOldKey) {
  // The steps of a save up to the rename. The stale file below gives the removal something to do,
  // and whichever step fails, the old content is still in place.
  for (Call call : {Call::RemoveFile, Call::Link, Call::Rename}) {
    TempFolder tmp;
    auto path = tmp / "device.key";
    put(path, "old\n");
    put(tmp / "device.key.new", "stale");
    FaultySystem fs;
    fs.fail = call;
    files::UseSystem use(fs);
    auto saved = device::save(path, KeyPair::generate());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), CoreError::io(IoError::from_errno(EIO)));
    EXPECT_EQ(slurp(path), "old\n");
  }
}

TEST(DeviceKey, TheKeyInPlaceIsReportedBeforeTheFolderSync) {
  TempFolder tmp;
  auto path = tmp / "device.key";
  ASSERT_TRUE(device::load_or_create(path));
  const auto fresh = KeyPair::generate();
  FaultySystem fs;
  fs.before = [&](Call call, const std::filesystem::path&) {
    // The hook runs before the call, so the rename still succeeds and the next sync, the folder's,
    // is the one that fails. Armed from the start, it would hit an earlier sync and no key would
    // be placed.
    if (call == Call::Rename) fs.fail = Call::Sync;
  };
  bool placed = false;
  Result<void> saved;
  {
    files::UseSystem use(fs);
    // The callback reads the file itself, which proves that the new key was in place when it ran,
    // although save then returns an error.
    saved = device::save(path, fresh, [&] { placed = slurp(path) == text_of(fresh) + "\n"; });
  }
  EXPECT_EQ(saved, std::unexpected(CoreError::io(IoError::from_errno(EIO))));
  EXPECT_TRUE(placed);
}

TEST(DeviceName, FromTheHostName) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"box", "box (Linux)"},  {"  box \n", "box (Linux)"},       {"   ", "Desktop (Linux)"},
      {"", "Desktop (Linux)"}, {std::nullopt, "Desktop (Linux)"},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(device::default_name(host), name);
  // The machine's own host name is unknown here, so just the suffix can be checked.
  EXPECT_TRUE(device::default_name().ends_with(" (Linux)"));
}

}  // namespace

}  // namespace quarvel::core::testing
