// The data folder and the names of everything in it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quarvel/proto/json.hpp"

namespace quarvel::core {

// The data folder. Joining names touches no disk; callers pass fixed names, digests and
// game ids. Every id that comes from outside (the service, the web page) must pass
// manifest::is_game_id before it names a file: such an id holds no "/" and is no "." or
// "..", so it cannot leave its folder.
struct Paths {
  std::filesystem::path root;

  // root/name: settings.json, installs.json, device.key, show-on-start.
  std::filesystem::path file(std::string_view name) const;
  // root/cache/name: catalog.json, profile.json, assets.
  std::filesystem::path cache(std::string_view name) const;
  // root/cache/pictures/{digest}.png
  std::filesystem::path picture(std::string_view digest) const;
  // root/sessions/{name}.json, name as paths::game_name gives it.
  std::filesystem::path session_file(std::string_view game) const;

  bool operator==(const Paths&) const = default;
};

// installs.json: game id to the library folder that holds its game folder. Written in
// ascending byte order of the id; on reading, an id given twice keeps its last value.
using Installs = std::map<std::string, std::filesystem::path>;

namespace paths {

// The file and folder name of a game: its id, with "_" appended when Windows reserves it.
std::string game_name(std::string_view id);

// The user's data folder by the XDG rules: an absolute XDG_DATA_HOME, else ".local/share"
// in the home folder; none when neither can be found. On Linux it is also the local-data
// folder.
std::optional<std::filesystem::path> user_data_folder();

// The user's local-data folder followed by "quarvel" and "library".
std::optional<std::filesystem::path> default_library();

// A path as text for people: each byte sequence that is not UTF-8 becomes U+FFFD.
std::string to_text(const std::filesystem::path& path);

bool is_utf8(std::string_view bytes);

}  // namespace paths

}  // namespace quarvel::core

namespace quarvel::proto::json {

// A path is held as the system's bytes; read from any JSON text, written only when UTF-8.
template <>
struct Codec<std::filesystem::path> {
  static Result<std::filesystem::path> read(Source& s);
  static Result<Value> write(const std::filesystem::path& v);
};

// The installs map: one JSON object of paths, the last of a repeated key winning.
template <>
struct Codec<quarvel::core::Installs> {
  static Result<quarvel::core::Installs> read(Source& s);
  static Result<Value> write(const quarvel::core::Installs& v);
};

}  // namespace quarvel::proto::json
