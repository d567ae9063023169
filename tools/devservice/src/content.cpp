// Content endpoints: the catalogue with its entity tag, signed manifests, contents by
// digest, artwork and pictures.
#include <system_error>

#include "quarvel/devservice/images.hpp"
#include "state.hpp"

namespace quarvel::devservice {
namespace {

// Walks the comma-separated list of an If-None-Match header. The weak mark is dropped before
// comparing, so a header of W/"a", "b" matches the tag "a" with its quotes. A lone star matches
// whatever the tag is.
bool tag_matches(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    auto comma = header.find(',');
    auto item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

Reply bytes_reply(std::shared_ptr<const std::string> bytes, std::string content_type) {
  Reply reply;
  reply.content_type = std::move(content_type);
  reply.body = Payload::shared(std::move(bytes));
  return reply;
}

Reply catalog(State& state, const Call& call) {
  auto body = state.catalog_body.value_or(catalog_text(state));
  // The tag is computed from the very text about to be sent, whether that is the override or the
  // generated catalogue, so a client holding the same text gets an empty 304. Both replies carry
  // the tag.
  auto etag = etag_of(body);
  if (call.if_none_match && tag_matches(*call.if_none_match, etag)) {
    Reply reply = empty_reply(304);
    reply.headers.emplace_back("ETag", etag);
    return reply;
  }
  Reply reply;
  reply.content_type = "application/json";
  reply.body = Payload::of(std::move(body));
  reply.headers.emplace_back("ETag", etag);
  return reply;
}

// Answers with the bytes as stored, which are compressed, while the digest in the address names
// the content before compression (see Service::put_content). The digest's form is checked first
// because it is then used to find a file.
Reply blob(Service::Impl& impl, const std::string& sha256) {
  Reply missing = error_reply(404, "not_found", "there is no content " + sha256);
  if (!crypto::is_sha256_hex(sha256)) return missing;
  Reply reply;
  if (auto file = impl.blob_file(sha256)) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*file, ec);
    // The size lookup doubles as the existence check: a file that is not there sets ec and gives
    // the same 404 as a malformed digest.
    if (ec) return missing;
    reply.body.file = *file;
    reply.body.length = size;
  } else {
    auto it = impl.state.blobs.find(sha256);
    if (it == impl.state.blobs.end()) return missing;
    reply.body = Payload::shared(it->second);
  }
  reply.content_type = "application/zstd";
  reply.ranges = true;
  return reply;
}

// Pictures are stored under their bare name, so "ab12.png" is looked up as "ab12". The reply's
// type comes from the bytes, so a JPEG asked for with this suffix is still sent as image/jpeg.
std::optional<Reply> picture(State& state, const std::string& file) {
  constexpr std::string_view suffix = ".png";
  // The min keeps the subtraction from wrapping when the name is shorter than the suffix: "a"
  // gives an empty name, and the suffix test below then refuses it.
  auto name = file.substr(0, file.size() - std::min(file.size(), suffix.size()));
  auto it = state.pictures.find(name);
  if (!file.ends_with(suffix) || it == state.pictures.end()) {
    return error_reply(404, "not_found", "there is no picture " + file);
  }
  return bytes_reply(it->second, std::string(images::content_type(*it->second)));
}

// A manifest laid out in the data folder (by quarvel-publish): v1/manifests/... below it,
// every segment a plain name.
std::optional<std::filesystem::path> manifest_file(const Service::Impl& impl,
                                                   const std::vector<std::string>& segments) {
  if (!impl.options.data_dir || segments.size() < 3) return std::nullopt;
  if (segments[0] != "v1" || segments[1] != "manifests") return std::nullopt;
  auto path = *impl.options.data_dir;
  for (const auto& segment : segments) {
    // Each segment must stay one step below the data folder. A segment with a leading slash would
    // replace the whole path when appended, and ".." would climb out of it.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return std::nullopt;
    }
    path /= segment;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

}  // namespace

// Keeps the first 32 of the 64 hex digits, in the double quotes that HTTP requires around an
// entity tag.
std::string etag_of(std::string_view body) {
  return "\"" + crypto::sha256_hex(body).substr(0, 32) + "\"";
}

// Games and their builds are read in the order the state holds them; Service::set_build keeps the
// builds sorted.
std::string catalog_text(const State& state) {
  Json games = Json::array();
  for (const auto& game : state.games) {
    Json builds = Json::object();
    for (const auto& [platform, build] : game.builds) {
      builds[platform] = {
          {"version", build.version}, {"size", build.size}, {"manifest_url", build.manifest_url}};
    }
    games.push_back({{"id", game.info.id},
                     {"title", game.info.title},
                     {"description", game.info.description},
                     {"sort", game.info.sort},
                     {"cover", game.info.cover},
                     {"banner", game.info.banner},
                     {"icon", game.info.icon},
                     {"builds", builds}});
  }
  // No indentation, and invalid UTF-8 in a title or description is replaced instead of making dump
  // throw.
  return Json{{"games", games}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Returns nullopt for a call that is none of these endpoints, before any authorization, so an
// unknown path is not answered with an authorization error. Pictures are answered ahead of
// authorize and so need no caller; the other endpoints do.
std::optional<Reply> content_route(Service::Impl& impl, const Call& call) {
  auto& state = impl.state;
  const auto& s = call.segments;
  if (call.method != "GET" || s.empty()) return std::nullopt;
  if (s.size() == 3 && s[0] == "v1" && s[1] == "pictures") return picture(state, s[2]);
  bool is_catalog = s.size() == 2 && s[0] == "v1" && s[1] == "catalog";
  bool is_blob = s.size() == 3 && s[0] == "v1" && s[1] == "blobs";
  bool is_asset = s.size() == 3 && s[0] == "v1" && s[1] == "assets";
  auto manifest = state.manifests.find(path_key(s));
  // A manifest in memory wins; the data folder is searched only when there is none.
  auto stored = manifest == state.manifests.end() ? manifest_file(impl, s) : std::nullopt;
  if (!is_catalog && !is_blob && !is_asset && manifest == state.manifests.end() && !stored)
    return std::nullopt;

  auto caller = authorize(state, call);
  if (!caller) return caller.error();
  if (is_catalog) return catalog(state, call);
  if (is_blob) return blob(impl, s[2]);
  if (is_asset) {
    auto it = state.assets.find(s[2]);
    if (it == state.assets.end()) return error_reply(404, "not_found", "there is no asset " + s[2]);
    return bytes_reply(it->second.bytes, it->second.content_type);
  }
  if (stored) {
    Reply reply;
    reply.content_type = "application/json";
    reply.body.file = *stored;
    std::error_code ec;
    // The file was there a moment ago but may have been removed since, so a failing size lookup is
    // answered as a missing manifest.
    reply.body.length = std::filesystem::file_size(*stored, ec);
    if (ec) return error_reply(404, "not_found", "there is no manifest " + path_key(s));
    return reply;
  }
  return bytes_reply(manifest->second, "application/json");
}

}  // namespace quarvel::devservice
