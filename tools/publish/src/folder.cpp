/*
 * Turns a source folder into compressed contents and one signed manifest, with errors handed up as
 * text through std::expected. publish_folder lists and hashes the files, builds the manifest text
 * and parses it back before the first write. Only then does it compress the contents that the data
 * folder lacks, and it writes the manifest last, so a run that fails while compressing leaves no
 * new manifest behind. read_seed stands apart: its result has to be put into the options before
 * publishing.
 */
#include "quarvel/publisher/folder.hpp"

#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "quarvel/devservice/publish.hpp"
#include "quarvel/proto/hash.hpp"
#include "quarvel/proto/manifest.hpp"

namespace quarvel::publisher {

namespace {

namespace fs = std::filesystem;

// 1 MiB: files are hashed and compressed in pieces of this size, so the read buffers do not grow
// with the file.
constexpr std::size_t piece_size = 1 << 20;

// Returns the bare std::unexpected, which converts to an std::expected of whatever value type, so
// all the helpers here can return it directly.
std::unexpected<std::string> failure(const fs::path& path, const std::string& what) {
  return std::unexpected(path.string() + ": " + what);
}

// Keeps the path to open on disk next to the entry, whose path is relative to the source folder.
// list_files leaves the entry's sha256 empty and publish_folder fills it in.
struct SourceFile {
  fs::path file;
  devservice::publish::Entry entry;
};

// Walks the tree with error codes instead of exceptions. A failure to open the root or to step
// further ends the loop, and the check after it tells a broken walk from a finished one.
std::expected<std::vector<SourceFile>, std::string> list_files(const fs::path& root) {
  std::vector<SourceFile> found;
  std::error_code error;
  fs::recursive_directory_iterator it(root, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // symlink_status does not follow links, so a link to a regular file is still seen as a link
    // and refused below.
    const auto status = it->symlink_status(error);
    if (error) break;
    if (fs::is_directory(status)) continue;
    // A build holds files only: a link could lead anywhere on the publisher's disk.
    if (!fs::is_regular_file(status)) return failure(it->path(), "not a regular file");
    // One call gives both the size and the mode; 0111 covers the execute bits of owner, group and
    // others.
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) return failure(it->path(), "cannot be read");
    found.push_back({it->path(),
                     {it->path().lexically_relative(root).generic_string(),
                      static_cast<std::uint64_t>(st.st_size), "", (st.st_mode & 0111) != 0}});
  }
  if (error) return failure(root, error.message());
  // Directory iteration has no specified order, so sorting gives an unchanged folder the same
  // order of entries on each run.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.entry.path < b.entry.path; });
  return found;
}

// Hashes the uncompressed bytes, so the name of a content does not depend on the compression
// level.
std::expected<std::string, std::string> digest_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return failure(file, "cannot be opened");
  std::vector<char> buffer(piece_size);
  proto::Hasher hasher;
  // The last read usually comes up short and sets the fail state, yet gcount still tells how many
  // bytes arrived. A file of 2.5 MiB is hashed as 1, 1 and 0.5 MiB.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // The loop also ends on a read error; only reaching the end of the file means the digest covers
  // all of it.
  if (!in.eof()) return failure(file, "cannot be read");
  return hasher.finish_hex();
}

struct FreeContext {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// Streams the file through the compressor into a temporary beside `blob`, then renames it.
std::expected<void, std::string> compress_file(const fs::path& file, const fs::path& blob,
                                               int level) {
  std::unique_ptr<ZSTD_CCtx, FreeContext> context(ZSTD_createCCtx());
  if (!context) return failure(file, "no compressor");
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  // Without a multi-threaded library this fails and compression stays on this thread.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers,
                         static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));

  std::error_code error;
  fs::create_directories(blob.parent_path(), error);
  if (error) return failure(blob.parent_path(), error.message());
  // The blob name must appear only once the data is complete, because publish_folder takes an
  // existing blob as done. The same folder keeps the rename within one file system, and the random
  // suffix keeps concurrent runs apart.
  auto temporary = blob;
  temporary += ".tmp-" + devservice::crypto::random_token(6);
  std::ifstream in(file, std::ios::binary);
  if (!in) return failure(file, "cannot be opened");
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  // Closes and removes the partial temporary. The removal's own error is dropped so that the first
  // cause is reported.
  const auto give_up = [&](const std::string& what) {
    out.close();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return failure(file, what);
  };
  std::vector<char> input(piece_size);
  std::vector<char> output(ZSTD_CStreamOutSize());
  // The frame is ended by the read that meets the end of the file. For exactly 1 MiB that is a
  // second read of 0 bytes; an empty file ends on its first read and still becomes a valid empty
  // frame.
  for (bool last = false; !last;) {
    in.read(input.data(), static_cast<std::streamsize>(input.size()));
    // Reaching the end on a short read sets the fail bit too, so only the bad bit is tested here.
    if (in.bad()) return give_up("cannot be read");
    last = in.eof();
    ZSTD_inBuffer from{input.data(), static_cast<std::size_t>(in.gcount()), 0};
    for (bool flushed = false; !flushed;) {
      ZSTD_outBuffer to{output.data(), output.size(), 0};
      const std::size_t left =
          ZSTD_compressStream2(context.get(), &to, &from, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) return give_up(std::string("zstd: ") + ZSTD_getErrorName(left));
      out.write(output.data(), static_cast<std::streamsize>(to.pos));
      // When ending the frame, zstd returns the bytes it still has to flush, so 0 means finished.
      // Before that, it is enough that the input was consumed; zstd may hold output back for later
      // calls.
      flushed = last ? left == 0 : from.pos == from.size;
    }
    if (!out) return give_up("cannot write " + temporary.string());
  }
  out.close();
  // Closing flushes what the stream still buffers, so a full disk may show only here, before the
  // rename.
  if (!out) return give_up("cannot write " + temporary.string());
  fs::rename(temporary, blob, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return failure(blob, error.message());
  }
  return {};
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit: 'b' gives 1 + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<Published, std::string> publish_folder(const Options& options) {
  // The game, platform and version become folders of the manifest's path.
  if (!proto::manifest::is_game_id(options.game))
    return std::unexpected("not a game id: " + options.game);
  if (!proto::manifest::parse_platform(options.platform))
    return std::unexpected("not a platform: " + options.platform);

  auto sources = list_files(options.source);
  if (!sources) return std::unexpected(sources.error());
  std::vector<devservice::publish::Entry> entries;
  entries.reserve(sources->size());
  Published published;
  for (auto& source : *sources) {
    // check_path returns the reason for a refusal, so an empty result means the path is accepted.
    if (auto refused = proto::manifest::check_path(source.entry.path))
      return failure(source.file, std::string(*refused));
    auto digest = digest_of(source.file);
    if (!digest) return std::unexpected(digest.error());
    // Stored in the source as well as in the copied entry, because the loop that writes the blobs
    // reads it from there.
    source.entry.sha256 = *digest;
    published.size += source.entry.size;
    entries.push_back(source.entry);
  }

  const devservice::publish::Spec draft{
      options.game,   options.version, options.platform, {},
      options.launch, options.args,    options.notes,    options.published_at};
  // This same string is parsed now and signed at the end, so what was checked is what gets
  // published.
  const auto manifest = devservice::publish::manifest_text(draft, entries);
  if (auto checked = proto::manifest::Manifest::parse(manifest); !checked)
    return std::unexpected("the build would be refused: " + checked.error().text());

  // Collects the digests met so far, so files with equal bytes are compressed once. Contents found
  // on disk are counted too: four files of which two are equal give 3.
  std::set<std::string> stored;
  for (const auto& source : *sources) {
    if (!stored.insert(source.entry.sha256).second) continue;
    const auto blob = options.data_dir / "v1" / "blobs" / source.entry.sha256;
    std::error_code error;
    // The name is the digest of the content, so an existing blob already holds these bytes,
    // whatever level it was compressed with.
    if (fs::exists(blob, error)) continue;
    if (auto packed = compress_file(source.file, blob, options.level); !packed)
      return std::unexpected(packed.error());
  }

  const devservice::crypto::Signer key(options.seed);
  published.manifest_url =
      devservice::publish::manifest_url(options.game, options.platform, options.version);
  published.files = entries.size();
  published.contents = stored.size();
  published.publish_key = key.public_key();
  auto written = devservice::publish::write_file(
      options.data_dir / published.manifest_url,
      devservice::publish::signed_manifest(key, manifest, options.notes, options.published_at));
  if (!written) return std::unexpected(written.error());
  return published;
}

// Extraction skips leading white space and stops at the next, so a final newline does no harm. An
// empty file yields no word and is reported like a missing one.
std::expected<devservice::crypto::Seed, std::string> read_seed(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text)) return failure(file, "cannot be read");
  devservice::crypto::Seed seed{};
  // Two digits make one byte; checking the length first keeps both indexes in the loop within the
  // text.
  if (text.size() != seed.size() * 2) return failure(file, "not 64 hexadecimal digits");
  for (std::size_t i = 0; i < seed.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return failure(file, "not 64 hexadecimal digits");
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    seed[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return seed;
}

}  // namespace quarvel::publisher
