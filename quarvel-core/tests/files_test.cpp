/*
 * Runs the atomic, private and JSON file writers against real temporary folders, then checks both
 * the result and what is left in the folder. Faults come from a FaultySystem that files::UseSystem
 * puts in place for a scope; it can fail a chosen step, cap the size of a write or run a hook
 * before a step. Atomic writes are expected to go through a temporary file, a sync and a rename,
 * and private ones through a link. The remaining tests cover reading JSON, free space and version
 * folder names.
 */
#include "quarvel/core/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quarvel/core/settings.hpp"
#include "storage_test_support.hpp"

namespace {

struct None {};

struct One {
  std::string name;
};

}  // namespace

// The specialisation must come before the first write_json or read_json of the type. The empty
// tuple describes an object without fields.
template <>
struct quarvel::proto::json::Record<None> {
  static constexpr std::string_view name = "None";
  static constexpr auto fields = std::tuple{};
};

template <>
struct quarvel::proto::json::Record<One> {
  static constexpr std::string_view name = "One";
  // A required field makes parsing fail when its key is absent, which the ReadJson tests check
  // with {}.
  static constexpr auto fields = std::tuple{required("name", &One::name)};
};

namespace quarvel::core::testing {
namespace {

// Gives -1 for an error of another kind or one without a system code, so a comparison with an
// errno value fails cleanly instead of reading an empty optional.
int os_code(const CoreError& error) {
  const auto* io = error.get<CoreError::Io>();
  return io && io->error.os_code() ? *io->error.os_code() : -1;
}

TEST(WriteAtomic, CreatesTheFolderChainAndLeavesOnlyTheTarget) {
  TempFolder tmp;
  auto target = tmp / "a/b/c/settings.json";
  ASSERT_TRUE(files::write_atomic(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names_in(tmp / "a/b/c"), std::vector<std::string>{"settings.json"});
  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(target), 0666 & ~mask);
  // Empty content is a valid write and must still replace the earlier "new".
  ASSERT_TRUE(files::write_atomic(target, ""));
  EXPECT_EQ(slurp(target), "");
}

TEST(WriteAtomic, TemporaryName) {
  auto temp = files::temporary_for("/d/settings.json");
  EXPECT_EQ(temp.parent_path(), "/d");
  std::string name = temp.filename();
  ASSERT_EQ(name.size(), std::string(".settings.json.12345678.tmp").size());
  EXPECT_TRUE(name.starts_with(".settings.json."));
  EXPECT_TRUE(name.ends_with(".tmp"));
  // The prefix ".settings.json." has 15 characters, so the eight that vary between calls start at
  // index 15.
  for (char c : name.substr(15, 8)) EXPECT_TRUE(std::isalnum(c) || c == '-' || c == '_') << name;
  EXPECT_NE(files::temporary_for("/d/settings.json"), temp);
  // A target without a folder part gets its temporary in the current folder, because a rename is
  // atomic only within one file system.
  EXPECT_EQ(files::temporary_for("x").parent_path(), ".");
  // The byte 0xff is not valid UTF-8 and shows up in the temporary name as the replacement
  // character.
  EXPECT_TRUE(std::string(files::temporary_for(std::string("/d/a\xff")).filename())
                  .starts_with(".a\uFFFD."));
}

TEST(WriteAtomic, EachFailedStepKeepsTheOldFileAndRemovesTheTemporary) {
  for (Call call : {Call::CreateFolders, Call::Open, Call::Write, Call::Sync, Call::Rename}) {
    TempFolder tmp;
    auto target = tmp / "f.json";
    put(target, "old");
    FaultySystem fs;
    fs.fail = call;
    fs.error = ENOSPC;
    // Declared after fs, so the replacement ends before the object it refers to is destroyed.
    files::UseSystem use(fs);
    auto written = files::write_atomic(target, "new");
    ASSERT_FALSE(written);
    // The system code must survive the clean-up, because is_disk_full depends on the original
    // failure and not on a later removal.
    EXPECT_EQ(os_code(written.error()), ENOSPC);
    EXPECT_TRUE(written.error().is_disk_full());
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"f.json"});
    // Removal of the temporary is attempted after every failure past the folder step.
    EXPECT_EQ(fs.removed.size(), call == Call::CreateFolders ? 0u : 1u);
  }
}

TEST(WriteAtomic, SyncsTheFolderAfterTheRename) {
  TempFolder tmp;
  FaultySystem fs;
  CallLog after_rename;
  log_calls_after(fs, Call::Rename, after_rename);
  {
    files::UseSystem use(fs);
    ASSERT_TRUE(files::write_atomic(tmp / "f.json", "new"));
  }
  // The first Close belongs to the temporary file, whose descriptor stays open across the rename.
  // The folder is then opened and synced so that the new directory entry is also durable, not just
  // the file's bytes.
  const CallLog expected = {
      {Call::Close, {}}, {Call::Open, tmp.path()}, {Call::Sync, {}}, {Call::Close, {}}};
  EXPECT_EQ(after_rename, expected);
}

TEST(WriteAtomic, ShortWritesAreContinuedAndAWriteOfNothingFails) {
  std::string bytes(1000, 'x');
  bytes += "end";
  // With 3 bytes a call, 1003 bytes take 334 full writes and one of a single byte; the "end" tail
  // shows that the last pieces land in order. With 0 a write makes no progress at all.
  for (std::size_t limit : {3u, 0u}) {
    TempFolder tmp;
    put(tmp / "f", "old");
    FaultySystem fs;
    fs.write_limit = limit;
    files::UseSystem use(fs);
    auto written = files::write_atomic(tmp / "f", bytes);
    if (limit) {
      ASSERT_TRUE(written);
      EXPECT_EQ(slurp(tmp / "f"), bytes);
    } else {
      ASSERT_FALSE(written);  // and does not retry for ever
      EXPECT_EQ(written.error().text(), "failed to write whole buffer");
      EXPECT_EQ(slurp(tmp / "f"), "old");
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"f"});
    }
  }
}

TEST(WriteAtomic, RenameOntoAFolderFailsWithTheRenameError) {
  TempFolder tmp;
  put(tmp / "f/inside", "x");
  // Everything up to the rename succeeds here, so this also covers removal of a complete temporary
  // file.
  auto written = files::write_atomic(tmp / "f", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(os_code(written.error()), EISDIR);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(slurp(tmp / "f/inside"), "x");
}

TEST(WriteAtomic, AFileInTheFolderChainFails) {
  TempFolder tmp;
  put(tmp / "a", "file");
  auto written = files::write_atomic(tmp / "a/b/f", "new");
  ASSERT_FALSE(written);
  // The kind of error is checked but not its code, so the test does not depend on which folder
  // step notices the file.
  EXPECT_TRUE(written.error().is<CoreError::Io>());
  EXPECT_EQ(slurp(tmp / "a"), "file");
}

// A process that dies between two steps leaves the old file or the new one, never a part.
TEST(WriteAtomic, ACrashBetweenStepsLeavesTheOldOrTheNewFile) {
  // The two contents differ in both letter and length, so a partial or mixed file equals neither.
  const std::string old_bytes(100000, 'o');
  const std::string new_bytes(200000, 'n');
  struct Seam {
    Call call;
    int nth;  // die before the nth such call (1-based)
    bool expect_new;
  };
  // Before the second write the temporary already holds 65536 bytes, so that case dies with a part
  // on disk. The first Close comes after the rename, which is why it is the one case that expects
  // the new content.
  const Seam seams[] = {{Call::Open, 1, false},
                        {Call::Write, 2, false},
                        {Call::Sync, 1, false},
                        {Call::Rename, 1, false},
                        {Call::Close, 1, true}};
  for (const auto& seam : seams) {
    for (int signal : {0, SIGKILL}) {
      TempFolder tmp;
      auto target = tmp / "state.json";
      put(target, old_bytes);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        FaultySystem fs;
        // Splits 200000 bytes into four writes, three of 65536 and one of 3392, so that a second
        // write exists to die before.
        fs.write_limit = 65536;
        int seen = 0;
        fs.before = [&](Call call, const std::filesystem::path&) {
          // The counter goes up only for calls of the wanted kind, since || skips the increment
          // for others.
          if (call != seam.call || ++seen != seam.nth) return;
          // Signal 0 means a plain exit with status 3. Using _exit skips destructors, so the child
          // does not delete the temporary folder that the parent is about to inspect.
          if (signal) ::kill(::getpid(), signal);
          ::_exit(3);
        };
        files::UseSystem use(fs);
        (void)files::write_atomic(target, new_bytes);
        ::_exit(4);  // the seam was never reached
      }
      int status = 0;
      // The child must have ended before the target is read. A child that missed its seam exits
      // with 4 and fails either check below.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (signal)
        EXPECT_TRUE(WIFSIGNALED(status));
      else
        EXPECT_EQ(WEXITSTATUS(status), 3);
      EXPECT_EQ(slurp(target), seam.expect_new ? new_bytes : old_bytes);
    }
  }
}

TEST(WritePrivate, CreatesOneOwnerOnlyFile) {
  TempFolder tmp;
  auto target = tmp / "k/device.key";
  ASSERT_TRUE(files::write_private(target, "secret\n"));
  EXPECT_EQ(slurp(target), "secret\n");
  EXPECT_EQ(mode_of(target), 0600);
  // The file is published by a hard link from the temporary, so a count of 1 proves that the
  // temporary name is gone.
  EXPECT_EQ(std::filesystem::hard_link_count(target), 1u);
  EXPECT_EQ(names_in(tmp / "k"), std::vector<std::string>{"device.key"});
}

TEST(WritePrivate, NeverReplacesAnExistingFile) {
  TempFolder tmp;
  auto target = tmp / "device.key";
  put(target, "old");
  ::chmod(target.c_str(), 0640);
  auto written = files::write_private(target, "new");
  ASSERT_FALSE(written);
  // A link refuses an existing name, where a rename would replace it. The 0640 mode set above
  // differs from the 0600 of a new key, so a replacement would show in the mode too.
  EXPECT_EQ(os_code(written.error()), EEXIST);
  EXPECT_EQ(written.error().get<CoreError::Io>()->error.kind(), IoError::Kind::AlreadyExists);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(mode_of(target), 0640);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"device.key"});
}

TEST(WritePrivate, EachFailedStepLeavesNothing) {
  for (Call call : {Call::Open, Call::Write, Call::Sync, Call::Link}) {
    TempFolder tmp;
    FaultySystem fs;
    fs.fail = call;
    files::UseSystem use(fs);
    auto written = files::write_private(tmp / "device.key", "new");
    ASSERT_FALSE(written);
    // No error was set on fs, so EIO is what it reports by default.
    EXPECT_EQ(os_code(written.error()), EIO);
    EXPECT_TRUE(names_in(tmp.path()).empty());
    EXPECT_EQ(fs.removed.size(), 1u);  // attempted even when the temporary was never made
  }
}

TEST(WritePrivate, AFailedRemovalOfTheTemporaryIsIgnored) {
  TempFolder tmp;
  FaultySystem fs;
  fs.fail = Call::RemoveFile;
  files::UseSystem use(fs);
  // Once the link exists the key is in place, so a leftover temporary must not turn the write into
  // a failure.
  EXPECT_TRUE(files::write_private(tmp / "device.key", "new"));
  EXPECT_EQ(slurp(tmp / "device.key"), "new");
}

TEST(WriteJson, FileForm) {
  TempFolder tmp;
  ASSERT_TRUE(files::write_json(tmp / "e.json", quarvel::core::Installs{}));
  EXPECT_EQ(slurp(tmp / "e.json"), "{}\n");
  ASSERT_TRUE(files::write_json(tmp / "n.json", None{}));
  EXPECT_EQ(slurp(tmp / "n.json"), "{}\n");
  auto none = files::read_json<None>(tmp / "n.json");
  // The outer value says that reading worked, the inner one that the file was there.
  EXPECT_TRUE(none && *none);
  ASSERT_TRUE(files::write_json(tmp / "o.json", One{"x\u00e9\n"}));
  // Non-ASCII text is written as it is, while the line break becomes a backslash and an n. Output
  // is indented by two spaces and ends with a line break.
  EXPECT_EQ(slurp(tmp / "o.json"), "{\n  \"name\": \"x\u00e9\\n\"\n}\n");
  ASSERT_TRUE(files::write_json(tmp / "settings.json", Settings{}));
  EXPECT_EQ(slurp(tmp / "settings.json"),
            "{\n  \"library\": null,\n  \"auto_update\": true,\n  \"close_to_tray\": true,\n"
            "  \"autostart\": false\n}\n");
}

TEST(WriteJson, AWriterFailureWritesNothing) {
  TempFolder tmp;
  auto target = tmp / "settings.json";
  put(target, "old");
  Settings bad;
  // A path that is not UTF-8 cannot be put into JSON. The failure must come before the file is
  // touched, so "old" stays and no temporary appears.
  bad.library = std::filesystem::path(std::string("/lib\xff"));
  auto written = files::write_json(target, bad);
  ASSERT_FALSE(written);
  const auto* io = written.error().get<CoreError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind(), IoError::Kind::Other);
  EXPECT_EQ(written.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(written.error().code(), "io");
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(ReadJson, AbsentBrokenAndUnreadableFiles) {
  TempFolder tmp;
  auto missing = files::read_json<One>(tmp / "missing.json");
  // An absent file is a success with an empty optional, so callers can tell it from a broken one.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Bad {
    std::string content;
    std::string message_start;
  };
  // An empty file counts as broken, not absent. The expected texts stop before the column number,
  // which is left open.
  const Bad bad[] = {
      {"", "EOF while parsing a value at line 1 column "},
      {"{\"name\": \"a\"} {}", "trailing characters at line 1 column "},
      {"{\"name\": 5}", "invalid type: integer `5`, expected a string at line 1 column "},
      {"{}", "missing field `name` at line 1 column "},
  };
  for (const auto& b : bad) {
    put(tmp / "bad.json", b.content);
    auto read = files::read_json<One>(tmp / "bad.json");
    ASSERT_FALSE(read) << b.content;
    const auto* file = read.error().get<CoreError::BadFile>();
    ASSERT_NE(file, nullptr) << b.content;
    EXPECT_EQ(file->path, tmp / "bad.json");
    EXPECT_TRUE(file->message.starts_with(b.message_start)) << file->message;
  }

  std::filesystem::create_directory(tmp / "folder.json");
  auto folder = files::read_json<One>(tmp / "folder.json");
  ASSERT_FALSE(folder);
  // A folder in place of the file is an Io error with its system code and not a BadFile, since no
  // content was parsed.
  EXPECT_EQ(os_code(folder.error()), EISDIR);

  // Surrounding white space and the unknown key "other" are accepted.
  put(tmp / "good.json", " {\"name\": \"a\", \"other\": [1]}\r\n\t");
  auto good = files::read_json<One>(tmp / "good.json");
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->name, "a");
}

TEST(ReadJson, AReadErrorIsNotAbsence) {
  TempFolder tmp;
  put(tmp / "f.json", "{\"name\": \"a\"}");
  FaultySystem fs;
  // If a failed read passed for a missing file, a caller could go on with defaults and overwrite
  // good data.
  fs.fail = Call::Read;
  files::UseSystem use(fs);
  auto read = files::read_json<One>(tmp / "f.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(os_code(read.error()), EIO);
}

TEST(FreeSpace, ReportsOrFails) {
  TempFolder tmp;
  EXPECT_TRUE(files::free_space(tmp.path()));
  auto missing = files::free_space(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(os_code(missing.error()), ENOENT);
}

// Answers fixed statvfs figures.
class FixedStats : public files::System {
 public:
  // The struct keyword is needed because statvfs is also the name of a function.
  struct statvfs stats {};
  files::IoResult<struct statvfs> file_system_stats(const std::filesystem::path&) override {
    return stats;
  }
};

TEST(FreeSpace, CountsAvailableBlocksInFragmentsOrInBlocksWhenFragmentsAreZero) {
  struct Case {
    unsigned long frsize, bsize;
    std::uint64_t expected;
  };
  // Ten available blocks give 10 * 1024 = 10240 bytes when the fragment size is set, and 10 * 4096
  // = 40960 when it is zero and the block size takes over.
  for (const auto& c : {Case{1024, 4096, 10240}, Case{0, 4096, 40960}}) {
    SCOPED_TRACE(c.frsize);
    FixedStats fs;
    fs.stats.f_bavail = 10;
    fs.stats.f_frsize = c.frsize;
    fs.stats.f_bsize = c.bsize;
    files::UseSystem use(fs);
    EXPECT_EQ(files::free_space("/anywhere"), c.expected);
  }
}

TEST(VersionFolder, CapitalsBecomeCaretAndLowerCase) {
  // A run of capitals gets one caret per letter, so RC1 becomes ^r^c1. Only ASCII capitals change:
  // the accented letter in the last case stays while its Z becomes ^z.
  const std::pair<std::string, std::string> cases[] = {
      {"Beta1", "^beta1"},
      {"1.2.0-RC1", "1.2.0-^r^c1"},
      {"beta1", "beta1"},
      {"a^b", "a^b"},
      {"", ""},
      {"\u00c9Z", "\u00c9^z"},
  };
  for (const auto& [version, folder] : cases) EXPECT_EQ(files::version_folder(version), folder);
}

}  // namespace

}  // namespace quarvel::core::testing
