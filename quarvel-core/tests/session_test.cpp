/*
 * Pins the saved form of a session: its exact JSON text, the owner-only mode of its file and the
 * messages for input that does not fit. One test writes the sample over an existing file and reads
 * it back; the other parses text directly, where an array gives the fields by position.
 */
#include "quarvel/core/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage_test_support.hpp"

namespace quarvel::core::testing {
namespace json = proto::json;

namespace {

const SessionFile sample{
    1,          "arena",   "https://q.example", {"u1", "ann", "p"}, "/d/cache/pictures/p.png",
    "ticket-1", 1700000000};

const char* const sample_text =
    "{\n"
    "  \"format\": 1,\n"
    "  \"game\": \"arena\",\n"
    "  \"service\": \"https://q.example\",\n"
    "  \"user\": {\n"
    "    \"uid\": \"u1\",\n"
    "    \"username\": \"ann\",\n"
    "    \"picture\": \"p\"\n"
    "  },\n"
    "  \"picture_file\": \"/d/cache/pictures/p.png\",\n"
    "  \"ticket\": \"ticket-1\",\n"
    "  \"ticket_expires\": 1700000000\n"
    "}\n";

TEST(SessionFile, WrittenOwnerOnlyInTheFileForm) {
  TempFolder tmp;
  auto file = tmp / "sessions/arena.json";
  // The old file is readable by others, so a write that kept its mode would fail the check for
  // 0600.
  put(file, "old");
  ::chmod(file.c_str(), 0644);
  FaultySystem fs;
  std::optional<mode_t> temporary_mode;
  // Looks just before the rename, while the new content still has its temporary name: the mode
  // must be narrow by then, not set afterwards.
  fs.before = [&](Call call, const std::filesystem::path& path) {
    if (call == Call::Rename) temporary_mode = mode_of(path);
  };
  {
    files::UseSystem use(fs);
    ASSERT_TRUE(files::write_json(file, sample));
  }
  EXPECT_EQ(temporary_mode, 0600);
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(slurp(file), sample_text);
  // No temporary file is left beside the session.
  EXPECT_EQ(names_in(tmp / "sessions"), std::vector<std::string>{"arena.json"});
  auto back = files::read_json<SessionFile>(file);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, sample);
}

TEST(SessionFile, Reading) {
  SessionFile format2 = sample;
  // A format of 2 is kept as read, not refused.
  format2.format = 2;
  EXPECT_EQ(json::from_text<SessionFile>(
                "[2, \"arena\", \"https://q.example\", [\"u1\", \"ann\", \"p\"], "
                "\"/d/cache/pictures/p.png\", \"ticket-1\", 1700000000]"),
            format2);
  auto missing = json::from_text<SessionFile>(
      "{\"format\": 1, \"game\": \"g\", \"service\": \"s\", \"user\": {\"uid\": \"u\", "
      "\"username\": \"n\", \"picture\": \"\"}, \"picture_file\": \"\", \"ticket\": \"\"}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("missing field `ticket_expires` at line 1"));
  auto short_array = json::from_text<SessionFile>("[1, \"g\", \"s\"]");
  ASSERT_FALSE(short_array);
  EXPECT_TRUE(short_array.error().message.starts_with(
      "invalid length 3, expected struct SessionFile with 7 elements"));
  // The first element already fails, so its error comes before the one about the length.
  auto negative = json::from_text<SessionFile>("[-1]");
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().message.starts_with("invalid value: integer `-1`, expected u32"));
}

}  // namespace

}  // namespace quarvel::core::testing
