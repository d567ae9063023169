/*
 * Keeps the device's key in a file and makes up the device's default name. The file holds the
 * 32-byte secret as base64 with a newline. Loading creates the key if there is none, while saving
 * writes a second file and renames it over the first, so the path holds either the old key or the
 * new one.
 */
#include "quarvel/core/device.hpp"

#include <unistd.h>

#include <array>
#include <climits>

#include "quarvel/core/files.hpp"
#include "quarvel/core/paths.hpp"
#include "quarvel/proto/b64.hpp"

namespace quarvel::core::device {

namespace {

// The UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Repeats until a pass removes nothing, as one pass follows the table's order: "\n\tx" loses "\n"
// in the first and "\t" in the second.
std::string_view trim(std::string_view text) {
  for (bool again = true; again;) {
    again = false;
    for (auto w : white_space) {
      if (text.starts_with(w)) text.remove_prefix(w.size()), again = true;
      if (text.ends_with(w)) text.remove_suffix(w.size()), again = true;
    }
  }
  return text;
}

std::string key_text(const proto::KeyPair& key) { return proto::b64::encode(key.secret()) + "\n"; }

std::optional<std::string> system_host_name() {
  // The last byte is not offered to gethostname and stays zero, so the text always ends.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  return std::string(name.data());
}

}  // namespace

// Only a missing file leads to a new key. One that cannot be read or decoded is an error and is
// left untouched.
Result<proto::KeyPair> load_or_create(const std::filesystem::path& path) {
  auto bytes = files::read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) {
    auto key = proto::KeyPair::generate();
    // A key that could not be written is not handed out, since the next start would not find it.
    if (auto written = files::write_private(path, key_text(key)); !written)
      return std::unexpected(std::move(written.error()));
    return key;
  }
  const std::string& text = **bytes;
  if (!paths::is_utf8(text))
    return std::unexpected(CoreError::io(
        IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8")));
  auto seed = proto::b64::decode(trim(text));
  if (!seed || seed->size() != 32)
    return std::unexpected(CoreError::bad_file(path, "not a device key"));
  return proto::KeyPair::from_secret(std::span<const std::uint8_t, 32>(seed->data(), 32));
}

Result<void> save(const std::filesystem::path& path, const proto::KeyPair& key,
                  const std::function<void()>& placed) {
  auto fresh = path;
  // Turns "device.key" into "device.key.new" in the same folder.
  fresh.replace_extension("key.new");
  files::System& fs = files::system();
  // Clears what a broken-off save may have left.
  if (auto removed = fs.remove_file(fresh); !removed && !removed.error().is_not_found())
    return std::unexpected(CoreError::io(removed.error()));
  if (auto written = files::write_private(fresh, key_text(key)); !written) return written;
  if (auto renamed = fs.rename(fresh, path); !renamed)
    return std::unexpected(CoreError::io(renamed.error()));
  // Runs before the folder sync, so an error from save does not prove that the old key is still in
  // use.
  if (placed) placed();
  // Without this a power cut could bring back the old key, which the service has retired.
  auto folder = path.parent_path();
  return files::sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

std::string default_name(const std::optional<std::string>& host_name) {
  std::string_view name = host_name ? trim(*host_name) : std::string_view();
  // A missing or blank host name gives "Desktop (Linux)".
  if (name.empty()) name = "Desktop";
  return std::string(name) + " (Linux)";
}

std::string default_name() { return default_name(system_host_name()); }

}  // namespace quarvel::core::device
