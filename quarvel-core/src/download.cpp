#include "quarvel/core/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "quarvel/core/client.hpp"
#include "quarvel/core/files.hpp"
#include "quarvel/core/library.hpp"
#include "quarvel/proto/hash.hpp"
#include "quarvel/proto/panic.hpp"

namespace quarvel::core::download {

namespace {

using files::Fd;

std::unexpected<CoreError> io(IoError error) {
  return std::unexpected(CoreError::io(std::move(error)));
}

std::expected<Fd, IoError> open_file(const std::filesystem::path& path, int flags,
                                     mode_t mode = 0) {
  auto fd = files::system().open(path, flags | O_CLOEXEC, mode);
  if (!fd) return std::unexpected(fd.error());
  return Fd(*fd);
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  auto rest = std::as_bytes(bytes);
  while (!rest.empty()) {
    auto n = files::system().write(fd, rest);
    if (!n) return std::unexpected(n.error());
    if (*n == 0)
      return std::unexpected(IoError::custom(IoError::Kind::Other, "failed to write whole buffer"));
    rest = rest.subspan(*n);
  }
  return {};
}

struct FreeStream {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// The decoded bytes of a part file, frame after frame, as one stream.
class Decoder {
 public:
  Decoder(int fd, ZSTD_DStream* stream) : fd_(fd), stream_(stream), input_(ZSTD_DStreamInSize()) {}

  // Up to out.size() decoded bytes; 0 at the end of the stream; none when the stream is
  // broken or cut short, or the part file cannot be read.
  std::optional<std::size_t> read(std::span<std::uint8_t> out) {
    ZSTD_outBuffer to{out.data(), out.size(), 0};
    while (to.pos < to.size) {
      if (from_.pos == from_.size && !at_end_) {
        if (!refill()) return std::nullopt;
      }
      const bool input_left = from_.pos < from_.size;
      if (!input_left && at_end_ && frame_done_) break;
      const std::size_t before = to.pos;
      const std::size_t hint = ZSTD_decompressStream(stream_, &to, &from_);
      if (ZSTD_isError(hint)) return std::nullopt;
      // 0: a frame ended and everything it held was delivered; the next input starts a new one.
      frame_done_ = hint == 0;
      // With the file used up the decoder can only flush what it still holds.
      if (!input_left && at_end_ && to.pos == before && !frame_done_) return std::nullopt;
    }
    return to.pos;
  }

 private:
  bool refill() {
    for (;;) {
      ssize_t n = ::read(fd_, input_.data(), input_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      from_ = ZSTD_inBuffer{input_.data(), static_cast<std::size_t>(n), 0};
      at_end_ = n == 0;
      return true;
    }
  }

  int fd_;
  ZSTD_DStream* stream_;
  std::vector<std::uint8_t> input_;
  ZSTD_inBuffer from_{nullptr, 0, 0};
  bool at_end_ = false;
  // No frame yet counts as cut short, so an empty part file is damaged.
  bool frame_done_ = false;
};

Result<void> unpack_job(const std::filesystem::path& work_dir, const std::filesystem::path& part,
                        const Job& job) {
  const auto temp = work_dir / (job.sha256 + ".tmp");
  for (const auto& target : job.targets) {
    auto step = decompress(part, temp, job.sha256, job.size);
    if (step) step = place(temp, target.path, target.exec);
    if (!step) {
      (void)files::system().remove_file(temp);
      return step;
    }
  }
  return library::remove_if_there(part);
}

}  // namespace

std::filesystem::path Downloader::part(std::string_view sha256) const {
  return work_dir / (std::string(sha256) + ".part");
}

Result<void> Downloader::unpack(const Job& job) const {
  // The digest names work files: one that is no digest could point outside the folder.
  proto::ensure(proto::hash::is_sha256_hex(job.sha256), "a download job without a digest");
  auto outcome = runtime::spawn_blocking([work_dir = work_dir, part = part(job.sha256), job = job] {
                   return unpack_job(work_dir, part, job);
                 }).join();
  if (!outcome) return io(IoError::custom(IoError::Kind::Other, outcome.error().message));
  return *std::move(outcome);
}

Result<void> decompress(const std::filesystem::path& part, const std::filesystem::path& destination,
                        std::string_view sha256, std::uint64_t size) {
  const auto damaged = [&] {
    return std::unexpected(CoreError::hash_mismatch(std::string(sha256)));
  };

  auto in = open_file(part, O_RDONLY);
  if (!in) return io(in.error());
  std::unique_ptr<ZSTD_DStream, FreeStream> stream(ZSTD_createDStream());
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) return damaged();
  ::posix_fadvise(in->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Decoder decoder(in->get(), stream.get());

  // One byte past the size is enough to know the stream is too long.
  const std::uint64_t limit = size == std::numeric_limits<std::uint64_t>::max() ? size : size + 1;

  auto created = files::create_new(destination, 0666);
  if (!created) return io(created.error());
  const Fd out(*created);

  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
  proto::Hasher hasher;
  std::uint64_t count = 0;
  while (count < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - count, buffer_size));
    auto n = decoder.read({buffer.get(), want});
    if (!n) return damaged();
    if (*n == 0) break;
    const std::span<const std::uint8_t> piece(buffer.get(), *n);
    hasher.update(piece);
    if (auto written = write_all(out.get(), piece); !written) return io(written.error());
    count += *n;
  }
  if (count != size || hasher.finish_hex() != sha256) return damaged();
  if (auto synced = files::system().sync(out.get()); !synced) return io(synced.error());
  return {};
}

Result<void> place(const std::filesystem::path& source, const std::filesystem::path& destination,
                   bool exec) {
  {
    // On the file itself: a link in its place is refused, never followed.
    auto file = open_file(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) return io(file.error());
    if (::fchmod(file->get(), exec ? 0755 : 0644) != 0) return io(IoError::last_os_error());
  }
  if (auto parent = destination.parent_path(); !parent.empty()) {
    if (auto made = files::system().create_folders(parent); !made) return io(made.error());
  }
  if (auto moved = files::system().rename(source, destination); !moved) return io(moved.error());
  return {};
}

std::expected<std::string, IoError> hash_file(const std::filesystem::path& path) {
  auto opened = files::open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  const Fd in(*opened);
  const int fd = in.get();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
  proto::Hasher hasher;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), buffer_size);
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
  }
  return hasher.finish_hex();
}

// ---- Transfers: resumption, retries, cancellation ----

namespace {

bool retryable(const CoreError& error) {
  if (error.is<CoreError::Offline>() || error.is<CoreError::HashMismatch>()) return true;
  const auto* service = error.get<CoreError::Service>();
  return service && service->status >= 500;
}

// The same share of `size` as `done` is of `total`; the product saturates.
std::uint64_t scaled(std::uint64_t done, std::uint64_t total, std::uint64_t size) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(std::min(done, total), size, &product)) {
    product = std::numeric_limits<std::uint64_t>::max();
  }
  return product / total;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The longest body a content of `size` bytes can have: zstd's bound for one frame
// (ZSTD_COMPRESSBOUND, saturating) and 128 KiB for the headers of further frames.
std::uint64_t body_limit(std::uint64_t size) {
  constexpr std::uint64_t small = 128 * 1024;
  const std::uint64_t margin = size < small ? (small - size) >> 11 : 0;
  return saturating_add(saturating_add(saturating_add(size, size >> 8), margin), small);
}

}  // namespace

Result<void> Downloader::run(const Job& job, const JobProgress& progress) const {
  if (auto made = files::system().create_folders(work_dir); !made) return io(made.error());
  auto delay = retry_delay;
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto outcome = fetch(job, progress);
    if (outcome) outcome = unpack(job);
    if (outcome) {
      progress(job.size);
      return {};
    }
    if (outcome.error().is<CoreError::HashMismatch>()) {
      // What arrived is no use: the next attempt starts from byte 0.
      if (auto removed = library::remove_if_there(part(job.sha256)); !removed) return removed;
    }
    if (!retryable(outcome.error()) || attempt == retry_limit) return outcome;
    if (runtime::sleep(delay, cancel) == runtime::Wake::Cancelled) {
      return std::unexpected(CoreError::cancelled());
    }
    delay *= 2;
  }
}

Result<void> Downloader::fetch(const Job& job, const JobProgress& progress) const {
  proto::ensure(proto::hash::is_sha256_hex(job.sha256), "a download job without a digest");
  const auto path = part(job.sha256);
  // Only a regular file of ours is resumed; anything else in its place is replaced.
  std::uint64_t offset = 0;
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    offset = static_cast<std::uint64_t>(st.st_size);

  auto response = service_client->blob(job.sha256, offset, &cancel);
  if (!response) {
    // The part file already holds the whole body; from byte 0 a 416 is the service's fault.
    if (const auto* refused = response.error().get<CoreError::Service>();
        refused && refused->status == 416 && offset > 0) {
      return {};
    }
    return std::unexpected(std::move(response.error()));
  }

  // A 206 from byte 0 has nothing to continue: it is written like a whole body.
  const bool resumed = response->status() == 206 && offset > 0;
  const std::uint64_t start = resumed ? offset : 0;
  const std::uint64_t total = saturating_add(start, response->content_length().value_or(0));
  auto opened = resumed
                    ? files::system().open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0)
                    : files::create_new(path, 0666);
  if (!opened) return io(opened.error());
  const Fd out(*opened);

  std::uint64_t done = start;
  const std::uint64_t limit = body_limit(job.size);
  for (;;) {
    auto piece = response->read();
    // Every piece went to the file as it came, so nothing is pending when the body stops.
    if (!piece) return std::unexpected(client::offline(piece.error()));
    if (piece->empty()) break;
    // A body that no encoding of the content reaches is damaged, and might never end.
    if (done > limit || piece->size() > limit - done)
      return std::unexpected(CoreError::hash_mismatch(job.sha256));
    if (auto written = write_all(out.get(), *piece); !written) return io(written.error());
    done += piece->size();
    if (total != 0) progress(scaled(done, total, job.size));
  }
  if (auto synced = files::system().sync(out.get()); !synced) return io(synced.error());
  return {};
}

}  // namespace quarvel::core::download
