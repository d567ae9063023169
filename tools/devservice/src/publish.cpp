/*
 * Turns a draft of a game build into a signed manifest and compressed blobs, and stores them in a
 * data folder. `make` writes the manifest text, signs it, wraps both in a record and compresses
 * each distinct content once. `write` then puts the blobs under v1/blobs by hash and the record at
 * its manifest URL, each through `write_file`, which replaces a file in one step. The signature
 * covers the exact bytes of the manifest, so the text must not be formatted again after signing.
 */
#include "quarvel/devservice/publish.hpp"

#include <zstd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

namespace quarvel::devservice::publish {

using Json = nlohmann::ordered_json;

// A verifier has to put the same prefix before the manifest bytes. It keeps a signature made over
// other text from passing as one for a manifest.
std::string signing_message(std::string_view manifest) {
  std::string message = "quarvel/v1/manifest/";
  message += manifest;
  return message;
}

// Size and hash are those of the uncompressed content, which is also how `make` names the blobs.
std::string manifest_text(const Spec& draft) {
  std::vector<Entry> entries;
  entries.reserve(draft.files.size());
  for (const auto& file : draft.files) {
    entries.push_back(
        {file.path, file.content.size(), crypto::sha256_hex(file.content), file.exec});
  }
  return manifest_text(draft, entries);
}

std::string manifest_text(const Spec& draft, const std::vector<Entry>& entries) {
  std::string launch = draft.launch.value_or("");
  // Without a launch file in the draft, the first executable entry is taken, else the first entry,
  // else the empty string. README.txt followed by an executable play.sh gives play.sh.
  if (!draft.launch) {
    for (const auto& file : entries) {
      if (file.exec) {
        launch = file.path;
        break;
      }
    }
    if (launch.empty() && !entries.empty()) launch = entries.front().path;
  }
  Json files = Json::array();
  for (const auto& file : entries) {
    files.push_back(
        {{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}, {"exec", file.exec}});
  }
  Json manifest = {{"format", 1},
                   {"game", draft.game},
                   {"version", draft.version},
                   {"platform", draft.platform},
                   {"launch", {{"exe", launch}, {"args", draft.args}}},
                   {"files", files},
                   {"published_at", draft.published_at}};
  // Invalid UTF-8 is replaced instead of making `dump` throw. This happens before signing, so the
  // signature matches the replaced text.
  return manifest.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

std::string record(std::string_view manifest, std::string_view signature, std::string_view notes,
                   std::int64_t published_at) {
  // The manifest goes in as a string, not as nested JSON, so that a reader gets back the very
  // bytes that were signed.
  Json record = {{"manifest", manifest},
                 {"signature", signature},
                 {"notes", notes},
                 {"published_at", published_at}};
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A service path that stays inside the data folder when joined to it.
bool stays_inside(std::string_view url) {
  auto path = std::filesystem::path(std::string(url));
  if (path.is_absolute() || path.empty()) return false;
  // Whole parts are compared: a version "../../x" is refused, while a name such as "a..b" passes.
  for (const auto& part : path) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

}  // namespace

// Only the manifest is signed; the notes and the record's own time stand outside the signature.
std::string signed_manifest(const crypto::Signer& key, std::string_view manifest,
                            std::string_view notes, std::int64_t published_at) {
  return record(manifest, key.sign(signing_message(manifest)), notes, published_at);
}

std::string manifest_url(std::string_view game, std::string_view platform,
                         std::string_view version) {
  std::string url = "v1/manifests/";
  url += game;
  url += '/';
  url += platform;
  url += '/';
  url += version;
  url += ".json";
  return url;
}

std::expected<std::string, std::string> compress(std::string_view bytes, int level) {
  // The bound is zstd's worst case for this input size, so the output always has room; the string
  // is cut to the real length afterwards.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::expected<Build, std::string> make(const crypto::Signer& key, const Spec& draft) {
  Build build;
  build.game = draft.game;
  build.version = draft.version;
  build.platform = draft.platform;
  build.manifest = manifest_text(draft);
  build.signature = key.sign(signing_message(build.manifest));
  build.signed_manifest = record(build.manifest, build.signature, draft.notes, draft.published_at);
  build.manifest_url = manifest_url(draft.game, draft.platform, draft.version);
  std::set<std::string> seen;
  for (const auto& file : draft.files) {
    // The size counts every file, the blobs only distinct contents: two equal files of 100 bytes
    // give a size of 200 and one blob.
    build.size += file.content.size();
    auto digest = crypto::sha256_hex(file.content);
    if (!seen.insert(digest).second) continue;
    auto packed = compress(file.content);
    if (!packed) return std::unexpected(packed.error());
    build.blobs.push_back({digest, file.content.size(), std::move(*packed)});
  }
  return build;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  // The temporary lies in the target's folder so that the rename stays on one file system, and
  // readers find the old file or the whole new one. The random suffix keeps two writers apart.
  auto temporary = path;
  temporary += ".tmp-" + crypto::random_token(6);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, because buffered bytes may fail to reach the disk only now.
    out.close();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return std::unexpected(temporary.string() + ": cannot write");
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    // A separate code, so that the removal does not overwrite the reason the rename failed.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(path.string() + ": " + ec.message());
  }
  return {};
}

// The manifest goes last, so that once it can be found its blobs are already there.
std::expected<void, std::string> write(const std::filesystem::path& dir, const Build& build) {
  if (!stays_inside(build.manifest_url)) {
    return std::unexpected("manifest path " + build.manifest_url + " leaves the data folder");
  }
  for (const auto& blob : build.blobs) {
    auto path = dir / "v1" / "blobs" / blob.sha256;
    // A blob is named by the hash of its content, so one that exists need not be written again.
    if (std::filesystem::exists(path)) continue;
    if (auto ok = write_file(path, blob.compressed); !ok) return ok;
  }
  return write_file(dir / build.manifest_url, build.signed_manifest);
}

}  // namespace quarvel::devservice::publish
