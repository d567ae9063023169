/*
 * Checks the launcher's default configuration, the wire form of its events, its cached catalogue
 * file, and how it opens, picks builds, broadcasts events and stores settings. Tests that need a
 * launcher prepare files in the temporary data folder first and open it afterwards, since the
 * records are read during the open. Broken caches are dropped and the open goes on, while broken
 * settings, a broken key or a bad address make it fail. Tests that expect such a failure call
 * Launcher::open directly, because the fixture's open() reports a failed open as a test failure.
 */
#include "quarvel/core/launcher.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "launcher_test_support.hpp"

namespace quarvel::core::testing {
namespace {

using proto::api::Build;
using proto::api::Catalog;
using proto::api::Game;
using proto::manifest::Platform;

// Makes a catalogue entry with a single build. The manifest path is formed from the id alone, so
// two entries with the same id share it even when their versions differ.
Game game(std::string id, Platform platform, std::string version) {
  Game g;
  // The id is moved from here, so the lines below must read g.id instead.
  g.id = std::move(id);
  g.title = g.id;
  g.builds[platform] = Build{std::move(version), 10, "v1/manifests/" + g.id + ".json"};
  return g;
}

TEST(Config, SystemDefaultsUnderTheDataFolder) {
  ::setenv("XDG_DATA_HOME", "/srv/home/share", 1);
  auto config = Config::system("http://127.0.0.1:1", {"key-a", "key-b"});
  ASSERT_TRUE(config);
  using std::chrono::seconds;
  EXPECT_EQ(config->service_url, "http://127.0.0.1:1");
  EXPECT_EQ(config->publish_keys, (std::vector<std::string>{"key-a", "key-b"}));
  // The data folder is XDG_DATA_HOME plus "quarvel", and the default library lies inside it.
  EXPECT_EQ(config->data_folder.root, "/srv/home/share/quarvel");
  EXPECT_EQ(config->library_folder, "/srv/home/share/quarvel/library");
  EXPECT_EQ(config->retry_delay, seconds(2));
  EXPECT_EQ(config->retry_limit, 3u);
  EXPECT_EQ(config->backoff_start, seconds(5));
  EXPECT_EQ(config->backoff_max, seconds(300));
  EXPECT_EQ(config->catalog_interval, seconds(600));
  EXPECT_EQ(config->session_refresh, seconds(1800));
  EXPECT_EQ(config->heartbeat, seconds(60));
  EXPECT_EQ(config->exit_poll, seconds(2));
  EXPECT_FALSE(config->free_space);
  EXPECT_EQ(config->build_platform, Platform::LinuxX86_64);
}

TEST(EventWire, EveryVariant) {
  // The total in Progress is the largest 64-bit unsigned value, which would lose digits if it
  // passed through a double. The quotes in Failed must be escaped, and the negative played time in
  // Exited shows that the field is signed.
  const std::vector<std::pair<Event, std::string>> cases = {
      {Event::Account{}, R"({"event":"account"})"},
      {Event::Catalog{}, R"({"event":"catalog"})"},
      {Event::Queue{}, R"({"event":"queue"})"},
      {Event::Progress{"demo", 5, 18446744073709551615u},
       R"({"event":"progress","game":"demo","done":5,"total":18446744073709551615})"},
      {Event::Ready{"demo", "1.2"}, R"({"event":"ready","game":"demo","version":"1.2"})"},
      {Event::Installed{"demo", "1.2"}, R"({"event":"installed","game":"demo","version":"1.2"})"},
      {Event::Uninstalled{"demo"}, R"({"event":"uninstalled","game":"demo"})"},
      {Event::Failed{"demo", "x \"y\""}, R"({"event":"failed","game":"demo","error":"x \"y\""})"},
      {Event::DiskFull{"demo", "full"}, R"({"event":"disk_full","game":"demo","message":"full"})"},
      {Event::Offline{}, R"({"event":"offline"})"},
      {Event::Online{}, R"({"event":"online"})"},
      {Event::Started{"demo"}, R"({"event":"started","game":"demo"})"},
      {Event::Exited{"demo", -3}, R"({"event":"exited","game":"demo","played":-3})"},
  };
  // Ties the table to the variant: a new kind of event changes the variant's size and fails here
  // until a case is added.
  ASSERT_EQ(cases.size(), std::variant_size_v<Event::Variant>);
  for (const auto& [event, wire] : cases) EXPECT_EQ(proto::json::compact(event), wire);
}

TEST(CachedCatalogFile, WrittenPrettyAndReadBack) {
  TempFolder folder;
  const auto path = folder / "catalog.json";
  CachedCatalog cached{std::nullopt, Catalog{{game("demo", Platform::LinuxX86_64, "1.0")}}};
  ASSERT_TRUE(files::write_json(path, cached));
  const std::string text = slurp(path);
  // An etag that is not set is written as null rather than left out, and the indent is two spaces.
  EXPECT_TRUE(text.starts_with("{\n  \"etag\": null,\n  \"catalog\": {\n    \"games\": [\n"));
  EXPECT_TRUE(text.ends_with("}\n"));
  auto read = files::read_json<CachedCatalog>(path);
  // Two levels are checked: the read succeeded, and it found a value. That is why the value itself
  // is reached with two stars.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, cached);

  // The quotes belong to the etag itself, so they must be escaped in the file and come back
  // unchanged.
  cached.etag = "\"v7\"";
  ASSERT_TRUE(files::write_json(path, cached));
  read = files::read_json<CachedCatalog>(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((**read).etag, "\"v7\"");
}

TEST(CachedCatalogFile, ReaderForms) {
  struct Case {
    std::string text;
    // The outer level tells whether the text is accepted, the inner one holds the etag. A text
    // accepted without an etag is therefore given as std::optional<std::string>(), a filled outer
    // level around an empty inner one, while a plain std::nullopt leaves the outer level empty.
    std::optional<std::optional<std::string>> etag;  // none: refused
    std::string error = {};                          // the message, without its position
  };
  // The record may be an object or an array of its fields in order. Unknown keys are skipped and a
  // missing etag reads as none, but the catalogue is required and a repeated key is refused.
  const std::vector<Case> cases = {
      {R"({"catalog":{"games":[]},"etag":"t"})", std::optional<std::string>("t")},
      {R"({"catalog":{"games":[]}})", std::optional<std::string>()},
      {R"({"etag":null,"catalog":{"games":[]},"other":[1,2]})", std::optional<std::string>()},
      {R"(["t",{"games":[]}])", std::optional<std::string>("t")},
      {R"({"etag":"t"})", std::nullopt, "missing field `catalog`"},
      {R"({"etag":"t","etag":"u","catalog":{"games":[]}})", std::nullopt, "duplicate field `etag`"},
      {R"(["t"])", std::nullopt, "invalid length 1, expected struct CachedCatalog with 2 elements"},
      {R"("t")", std::nullopt, "invalid type: string \"t\", expected struct CachedCatalog"},
  };
  for (const auto& c : cases) {
    auto read = proto::json::from_text<CachedCatalog>(c.text);
    if (c.etag) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(read->etag, *c.etag) << c.text;
      EXPECT_TRUE(read->catalog.games.empty());
    } else {
      ASSERT_FALSE(read) << c.text;
      // The comparison stops before the column number, so a case fixes the message and the line
      // but not the exact position.
      EXPECT_TRUE(read.error().message.starts_with(c.error + " at line 1 column "))
          << read.error().message;
    }
  }
}

class Opening : public LauncherTest {};

TEST_F(Opening, FirstStartCreatesTheKeyAndUsesDefaults) {
  auto launcher = open();
  ASSERT_TRUE(launcher);
  EXPECT_TRUE(std::filesystem::is_regular_file(data().file("device.key")));
  EXPECT_EQ(launcher->settings(), Settings{});
  EXPECT_FALSE(launcher->catalog());
  EXPECT_EQ(launcher->account(), Account::Unknown{});
  // The weak pointer must share ownership with the pointer that open() returned; otherwise lock()
  // would give nothing or another launcher.
  EXPECT_EQ(launcher->weak().lock(), launcher);
  EXPECT_TRUE(service.requests().empty());

  // The same key on the next start.
  const std::string key = launcher->service_client->public_key();
  // The first launcher is let go before the second opens, so an equal key was read back from
  // storage and not made afresh.
  launcher.reset();
  EXPECT_EQ(open()->service_client->public_key(), key);
}

TEST_F(Opening, ReadsTheCaches) {
  CachedCatalog cached{"\"e1\"", Catalog{{game("demo", Platform::LinuxX86_64, "1.0")}}};
  ASSERT_TRUE(files::write_json(data().cache("catalog.json"), cached));
  const proto::api::Profile profile{"u1", "alice", ""};
  ASSERT_TRUE(files::write_json(data().cache("profile.json"), profile));
  Settings settings;
  settings.auto_update = false;
  ASSERT_TRUE(files::write_json(data().file("settings.json"), settings));

  auto launcher = open();
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->catalog(), cached.catalog);
  // Nothing was enrolled on the service, so the signed-in state comes from the cached profile
  // alone.
  EXPECT_EQ(launcher->account(), Account::SignedIn{profile});
  EXPECT_EQ(launcher->settings(), settings);
}

TEST_F(Opening, BrokenCachesAreIgnored) {
  // The texts fail in different ways: nothing to parse, a cut-off object, an array without its
  // elements, an object without the required fields, and null. The fourth would do as a bare
  // catalogue, but the cache file wraps the catalogue in a record with an etag.
  const std::vector<std::string> broken = {"", "{", "[]", "{\"games\":[]}", "null"};
  for (const auto& text : broken) {
    put(data().cache("catalog.json"), text);
    put(data().cache("profile.json"), text);
    auto launcher = open();
    ASSERT_TRUE(launcher) << text;
    EXPECT_FALSE(launcher->catalog()) << text;
    EXPECT_EQ(launcher->account(), Account::Unknown{}) << text;
  }
  // Unreadable: a folder where the file should be.
  std::filesystem::remove(data().cache("profile.json"));
  std::filesystem::create_directories(data().cache("profile.json"));
  auto launcher = open();
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->account(), Account::Unknown{});
}

TEST_F(Opening, BrokenSettingsFail) {
  // Valid JSON with a number where a boolean belongs. Unlike the caches, which can be done
  // without, the settings stop the open.
  put(data().file("settings.json"), "{\"auto_update\": 1}");
  auto opened = Launcher::open(config());
  ASSERT_FALSE(opened);
  ASSERT_TRUE(opened.error().is<CoreError::BadFile>());
  EXPECT_EQ(opened.error().get<CoreError::BadFile>()->path, data().file("settings.json"));

  // The file has to go first, because create_directories does not replace a file with a folder.
  std::filesystem::remove(data().file("settings.json"));
  std::filesystem::create_directories(data().file("settings.json"));
  opened = Launcher::open(config());
  ASSERT_FALSE(opened);
  // A folder in the file's place fails while being read, before there is any text to parse, hence
  // Io and not BadFile.
  EXPECT_TRUE(opened.error().is<CoreError::Io>());
}

TEST_F(Opening, BrokenKeyOrAddressFail) {
  auto bad_address = config();
  bad_address.service_url = "ftp://example";
  auto opened = Launcher::open(bad_address);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<CoreError::BadUrl>());

  // The address is good this time, so the failure can be traced to the key file.
  put(data().file("device.key"), "not a key\n");
  opened = Launcher::open(config());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<CoreError::BadFile>());
}

// A pipe or a link to nothing in a record's place is never waited on nor taken for an absent
// file: the records the open needs fail it, the others leave it to the record's next reader.
TEST_F(Opening, RecordsThatAreNotFilesAreRefusedAtOnce) {
  const auto library = data().root / "library";
  const auto state_file = GameDir::make(library, "demo").state_file();
  struct Record {
    // True when the open itself must report the record; false when the open must succeed in spite
    // of it.
    std::filesystem::path path;
    bool open_fails;
  };
  const Record records[] = {
      {data().file("settings.json"), true},  {data().file("installs.json"), true},
      {data().file("device.key"), true},     {data().cache("catalog.json"), false},
      {data().cache("profile.json"), false}, {state_file, false}};
  for (const auto& record : records) {
    for (const bool pipe : {true, false}) {
      SCOPED_TRACE(record.path.string() + (pipe ? " as a pipe" : " as a link to nothing"));
      // Clears what the previous pass left, including the key and the installs record, so that one
      // odd record at a time is present.
      std::filesystem::remove_all(data().root);
      if (record.path == state_file) {
        // Lists the game as installed, so that the launcher has a reason to look at its state
        // file. This must come after the wipe above, which would delete it.
        ASSERT_TRUE(files::write_json(data().file("installs.json"), Installs{{"demo", library}}));
      }
      // Declared in the loop body so that the pipe object lives until the checks at the end of the
      // pass.
      std::optional<Fifo> fifo;
      if (pipe) {
        fifo.emplace(record.path);
      } else {
        std::filesystem::create_directories(record.path.parent_path());
        // Nothing creates the target "away/file", so the link itself exists but leads nowhere.
        std::filesystem::create_symlink(data().root / "away" / "file", record.path);
      }
      const auto refused = CoreError::bad_file(
          record.path, pipe ? "not a regular file" : "a link to a missing file");

      const auto began = std::chrono::steady_clock::now();
      auto opened = Launcher::open(config());
      // Opening a pipe for reading normally waits until a writer appears, so a plain open could
      // hang here; the limit shows that the record was refused without waiting.
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
      if (record.open_fails) {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), refused) << opened.error().text();
      } else {
        ASSERT_TRUE(opened) << opened.error().text();
        if (record.path == state_file) {
          // The open passed over the broken state file; the same error comes up now, when the
          // game's status is asked for.
          auto status = (*opened)->status("demo");
          ASSERT_FALSE(status);
          EXPECT_EQ(status.error(), refused) << status.error().text();
        }
        // Waits until the launcher's tasks have let go of it, so that none is still using the
        // folder when the next pass wipes it.
        close(*opened);
      }
      struct stat st {};
      // Uses lstat because stat would follow the link and fail on its missing target. The record
      // must still be what it was: refusing it neither removes nor replaces it.
      ASSERT_EQ(::lstat(record.path.c_str(), &st), 0);
      EXPECT_TRUE(pipe ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
    }
  }
}

class Launching : public LauncherTest {};

TEST_F(Launching, LatestBuildForThisComputer) {
  // The ids "demo" and "split" appear twice on purpose, to show which entry is consulted.
  Catalog catalog{{game("demo", Platform::LinuxX86_64, "1.0"),
                   game("winonly", Platform::WindowsX86_64, "2.0"),
                   game("demo", Platform::LinuxX86_64, "9.9"),
                   game("split", Platform::WindowsX86_64, "1.0"),
                   game("split", Platform::LinuxX86_64, "2.0")}};
  ASSERT_TRUE(
      files::write_json(data().cache("catalog.json"), CachedCatalog{std::nullopt, catalog}));
  auto launcher = open();
  ASSERT_TRUE(launcher);
  State state;
  // The launcher has read the same catalogue from its cache, yet finds no build: latest() looks at
  // the state it is given, and this one is still empty.
  EXPECT_FALSE(launcher->latest(state, "demo")) << "no catalogue held";
  state.held_catalog.emplace(catalog);
  auto build = launcher->latest(state, "demo");
  ASSERT_TRUE(build);
  EXPECT_EQ(build->version, "1.0") << "the first game with the id";
  EXPECT_FALSE(launcher->latest(state, "winonly"));
  // The first "split" entry has a Windows build only. The search does not go on to the second
  // entry, though that one has a Linux build.
  EXPECT_FALSE(launcher->latest(state, "split")) << "the first entry counts, build or not";
  EXPECT_FALSE(launcher->latest(state, "Demo"));
  EXPECT_FALSE(launcher->latest(state, "missing"));
  // A full copy, nothing filtered.
  EXPECT_EQ(launcher->catalog(), catalog);
}

TEST_F(Launching, EventsReachReceiversSubscribedBefore) {
  auto launcher = open();
  ASSERT_TRUE(launcher);
  launcher->emit(Event::Queue{});  // nobody listens: lost
  auto events = launcher->subscribe();
  // Sends more events than the receiver can hold. Of the 300, the newest 256 are kept, so numbers
  // 0 to 43 are lost.
  for (std::uint64_t i = 0; i < 300; ++i) launcher->emit(Event::Progress{"demo", i, 300});
  auto first = events.recv();
  ASSERT_FALSE(first);
  // The first receive reports the gap instead of an event: 300 - 256 = 44 missed. The Queue event
  // sent before subscribing is not counted, or this would be 45.
  EXPECT_EQ(first.error(), (runtime::RecvError{runtime::RecvError::Kind::Lagged, 44}));
  // After the report, reading resumes at the oldest event still held, number 44, and goes on in
  // order without further gaps.
  for (std::uint64_t i = 44; i < 300; ++i) {
    auto event = events.recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, Event(Event::Progress{"demo", i, 300}));
  }
  EXPECT_FALSE(events.try_recv());
}

TEST_F(Launching, SetSettingsWritesThenHolds) {
  auto launcher = open();
  ASSERT_TRUE(launcher);
  Settings wanted;
  wanted.library = "/games";
  wanted.autostart = true;
  ASSERT_TRUE(launcher->set_settings(wanted));
  EXPECT_EQ(launcher->settings(), wanted);
  EXPECT_EQ(*files::read_json<Settings>(data().file("settings.json")), wanted);

  // A write that fails changes nothing.
  FaultySystem faulty;
  // The failure strikes at the rename, the step that would put the new settings in place.
  faulty.fail = Call::Rename;
  // Declared after the faulty system it refers to, so it is destroyed first and never points at a
  // dead object.
  files::UseSystem use(faulty);
  Settings other;
  other.close_to_tray = false;
  auto failed = launcher->set_settings(other);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<CoreError::Io>());
  // The settings in memory change after the write has succeeded, so a failed write leaves the
  // earlier ones in force.
  EXPECT_EQ(launcher->settings(), wanted);
}

}  // namespace
}  // namespace quarvel::core::testing
