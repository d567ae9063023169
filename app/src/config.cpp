/*
 * Reads the program's settings from environment variables, with built-in values behind most of
 * them, and opens the launcher core with the result. open() asks launcher_config() for the
 * configuration, and a failure there or in opening the core comes back as a CommandError. Each
 * variable is read through variable(), so a value that is not UTF-8 counts as unset. The trimming
 * of the updater key works on whole code points and needs valid UTF-8, which that check provides
 * for values from the environment.
 */
#include "quarvel/app/config.hpp"

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <utility>

#include "quarvel/app/context.hpp"
#include "quarvel/core/paths.hpp"

namespace quarvel::app::config {

namespace {

// The code points of the Unicode White_Space property.
constexpr std::array<std::pair<char32_t, char32_t>, 10> white_space = {{
    {0x0009, 0x000D},
    {0x0020, 0x0020},
    {0x0085, 0x0085},
    {0x00A0, 0x00A0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
}};

bool is_white_space(char32_t c) {
  for (const auto& [low, high] : white_space)
    if (c >= low && c <= high) return true;
  return false;
}

// The code point that starts at `at` of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The mask drops the length bits of the lead byte. For 0xC2 0xA0 the length is 2 and the mask
  // 0x1F, which leaves 2; shifted by six and joined with 0x20 this gives 0xA0, the no-break space.
  char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (text[at + i] & 0x3F);
  return {c, length};
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> variable(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr || !core::paths::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> data_dir() {
  auto value = variable("QUARVEL_DATA_DIR");
  // An empty folder counts as unset; as a root it would make "data" and "library" relative to the
  // working directory.
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string updater_key() {
  return trim_white_space(variable("QUARVEL_UPDATER_KEY").value_or(std::string(builtin::updater_key)));
}

std::string service() { return variable("QUARVEL_SERVICE").value_or(std::string(builtin_service)); }

std::vector<std::string> publish_keys() {
  auto value = variable("QUARVEL_PUBLISH_KEYS");
  // The built-in key stands in only for an unset or unreadable variable. One that is set but empty
  // gives an empty list.
  if (!value) return {std::string(builtin::publishing_key)};
  return split_keys(*value);
}

std::vector<std::string> split_keys(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the last key. Empty
  // pieces are dropped: "a, b" gives "a" and "b", with nothing for the gap between comma and
  // space.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == ',' || text[at] == ' ' || text[at] == '\n') {
      if (at > start) keys.emplace_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  return keys;
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decode(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // A character can be decoded only from its lead byte, so this walks back over continuation
    // bytes, but not past the part already trimmed at the front.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    if (!is_white_space(decode(text, start).first)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

core::Result<core::Config> launcher_config() {
  auto config = core::Config::system(service(), publish_keys());
  if (!config) return config;
  if (auto folder = data_dir()) {
    const std::filesystem::path root(*folder);
    config->data_folder = core::Paths{root / "data"};
    config->library_folder = root / "library";
  }
  return config;
}

std::expected<std::shared_ptr<core::Launcher>, CommandError> open() {
  auto config = launcher_config();
  if (!config) return std::unexpected(CommandError::from(std::move(config.error())));
  auto launcher = core::Launcher::open(*std::move(config));
  if (!launcher) return std::unexpected(CommandError::from(std::move(launcher.error())));
  return *std::move(launcher);
}

}  // namespace quarvel::app::config
