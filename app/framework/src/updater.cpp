/*
 * Finds, fetches and installs a newer release of an AppImage. The builder checks the settings and
 * hands them to an Updater; check asks the endpoints in order and yields an Update, download
 * fetches that package into memory and verifies its signature, and install swaps the file on disk.
 * Both requests go through one curl helper that caps the size of the answer. install writes
 * whatever bytes it is given, so it must get only what download returned.
 */
#include "quarvel/framework/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bounded_json.hpp"

namespace quarvel::framework {

namespace {

// Keeps letters, digits and "-_.~" and writes other bytes as two hex digits: "1.2.0+5" becomes
// "1.2.0%2B5", as "+" is 0x2B. The loop variable is unsigned so that bytes above 127 give valid
// indexes into digits.
std::string percent_encode(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
    else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that contains the placeholder itself
  // cannot loop forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Each placeholder in its literal and its percent-encoded forms.
std::string fill_placeholders(std::string url, const UpdaterSettings& settings) {
  // Only the version is encoded, since it may hold a "+"; the other values go into the address as
  // they are.
  const std::pair<std::string_view, std::string> values[] = {
      {"target", settings.target},
      {"arch", settings.arch},
      {"current_version", percent_encode(settings.current_version)},
      {"bundle_type", settings.bundle_type},
  };
  for (const auto& [name, value] : values) {
    std::string word(name);
    replace_all(url, "{{" + word + "}}", value);
    replace_all(url, "%7B%7B" + word + "%7D%7D", value);
    replace_all(url, "%7b%7b" + word + "%7d%7d", value);
  }
  return url;
}

// The longest answers held in memory: the feed's release document and the package.
constexpr std::size_t feed_limit = 1u << 20;
constexpr std::size_t package_limit = 512u << 20;

// An empty error means that curl finished, whatever the HTTP status; on failure status stays 0.
// Exceeding the limit fills error as well, so callers test too_large first to give the clearer
// message.
struct Transfer {
  Bytes body;
  long status = 0;
  std::string error;
  bool too_large = false;  // announced or grown past the limit; the body was not read on
};

// Lent to on_body for one transfer. Its pointers lead into the frame of get and are valid only
// while curl_easy_perform runs.
struct Receiver {
  CURL* curl;
  Bytes* body;
  const std::function<void(std::size_t, std::optional<std::uint64_t>)>* progress;
  std::size_t limit;
  bool* too_large;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* receiver = static_cast<Receiver*>(user);
  std::size_t length = size * count;
  // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 1048576
  // and 1048000 bytes held, 576 are left and a piece of 600 ends the transfer.
  if (length > receiver->limit - receiver->body->size()) {
    *receiver->too_large = true;
    // Taking fewer bytes than offered makes curl abort with a write error; the flag set above
    // tells this case from other failures.
    return 0;
  }
  receiver->body->insert(receiver->body->end(), data, data + length);
  if (receiver->progress && *receiver->progress) {
    long status = 0;
    curl_easy_getinfo(receiver->curl, CURLINFO_RESPONSE_CODE, &status);
    // The text of an error answer is not counted as progress. The total stays empty when the
    // server announces no length, which curl reports as -1.
    if (status >= 200 && status < 300) {
      curl_off_t total = -1;
      curl_easy_getinfo(receiver->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      (*receiver->progress)(length, total >= 0 ? std::optional<std::uint64_t>(std::uint64_t(total)) : std::nullopt);
    }
  }
  return length;
}

Transfer get(const std::string& url, const HttpClientConfig& client, std::string_view accept,
             const std::function<void(std::size_t, std::optional<std::uint64_t>)>* progress,
             std::size_t limit) {
  Transfer transfer;
  CURL* curl = curl_easy_init();
  if (!curl) {
    transfer.error = "the HTTP client cannot start";
    return transfer;
  }
  curl_slist* headers = nullptr;
  bool accept_given = false;
  for (const auto& [name, value] : client.headers) {
    // Header names ignore case, so a configured "accept" also replaces the default one.
    if (strcasecmp(name.c_str(), "Accept") == 0) accept_given = true;
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  if (!accept_given) headers = curl_slist_append(headers, ("Accept: " + std::string(accept)).c_str());
  Receiver receiver{curl, &transfer.body, progress, limit, &transfer.too_large};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Holds for redirects too through the next option. The package address comes from the feed and
  // has not passed the check in build, so this is where other schemes are refused.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiver);
  // An announced length above the limit ends the transfer before its body.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limit));
  if (client.connect_timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(client.connect_timeout.count()));
  if (client.read_timeout.count() > 0) {
    // The read time-out is expressed as less than one byte a second for this long. curl counts
    // whole seconds, so it is rounded up: 1500 ms gives 2 and 200 ms gives 1, where plain division
    // would give 0 and switch the limit off.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long((client.read_timeout.count() + 999) / 1000));
  }
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_FILESIZE_EXCEEDED) transfer.too_large = true;
  // curl does not fill the message buffer for every failure; the general text for the code stands
  // in then.
  if (code != CURLE_OK) transfer.error = *message ? message : curl_easy_strerror(code);
  else curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return transfer;
}

// The version that a trusted comment names: its "version:" field.
std::optional<std::string> signed_version(std::string_view comment) {
  // Walks the fields between blanks and tabs. For "file:app version:1.4.0" the first field ends at
  // 8, the next starts at 9, and cutting the 8 characters of "version:" leaves "1.4.0". Doubled
  // blanks give empty fields that match nothing.
  std::size_t start = 0;
  while (start < comment.size()) {
    auto end = comment.find_first_of(" \t", start);
    auto field = comment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (field.starts_with("version:")) return std::string(field.substr(8));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string os_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings) : settings_(std::move(settings)) {}

UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  endpoints_ = std::move(urls);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::configure_client(std::function<void(HttpClientConfig&)> hook) {
  hook_ = std::move(hook);
  return *this;
}

std::expected<Updater, std::string> UpdaterBuilder::build() const {
  if (endpoints_.empty()) return std::unexpected(std::string("the updater has no endpoint"));
  for (const auto& endpoint : endpoints_)
    if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
      return std::unexpected("the update endpoint " + endpoint + " is no http or https address");
  // check dereferences the parsed running version without testing it, and relies on this.
  if (!SemVer::parse(settings_.current_version))
    return std::unexpected("the running version " + settings_.current_version + " is no version");
  Updater updater;
  updater.settings_ = settings_;
  updater.endpoints_ = endpoints_;
  if (hook_) hook_(updater.client_);
  return updater;
}

// An endpoint that cannot be reached, answers with a bad status or sends no JSON object leaves the
// turn to the next. A 204 or a JSON object settles the matter, even if that means an error. An
// empty optional means there is nothing newer.
std::expected<std::optional<Update>, std::string> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : endpoints_) {
    auto url = fill_placeholders(endpoint, settings_);
    auto transfer = get(url, client_, "application/json", nullptr, feed_limit);
    if (transfer.too_large) {
      last_error = "the update feed's answer is larger than 1 MiB";
      continue;
    }
    if (!transfer.error.empty()) {
      last_error = "the update feed cannot be reached: " + transfer.error;
      continue;
    }
    if (transfer.status == 204) return std::nullopt;
    if (transfer.status < 200 || transfer.status >= 300) {
      last_error = "the update feed answered with status " + std::to_string(transfer.status);
      continue;
    }
    auto parsed = parse_bounded(
        std::string_view(reinterpret_cast<const char*>(transfer.body.data()), transfer.body.size()),
        value_depth_limit);
    auto& release = parsed.value;
    if (parsed.too_deep || !release.is_object()) {
      last_error = "the update feed's answer is no JSON object";
      continue;
    }
    if (!release.contains("version") || !release["version"].is_string())
      return std::unexpected(std::string("the `version` field was not set on the updater response"));
    std::string version = release["version"].get<std::string>();
    // "v1.4.0" is kept as "1.4.0", and download compares the signed version with this shortened
    // form.
    if (version.starts_with('v')) version.erase(0, 1);
    auto offered = SemVer::parse(version);
    if (!offered) return std::unexpected("the updater response's version " + version + " is no version");
    auto current = SemVer::parse(settings_.current_version);
    // An equal or older offer counts as no update, so the feed cannot lead to a downgrade here.
    if (compare(*offered, *current) <= 0) return std::nullopt;
    auto platforms = release.find("platforms");
    if (platforms == release.end() || !platforms->is_object())
      return std::unexpected(std::string("the `platforms` field was not set on the updater response"));
    // The key with the bundle type is tried first, then the general one. An object found under a
    // key is final: if its url or signature is missing, that is an error and the second key is not
    // tried.
    const std::string keys[] = {settings_.target + "-" + settings_.arch + "-" + settings_.bundle_type,
                                settings_.target + "-" + settings_.arch};
    for (const auto& key : keys) {
      auto platform = platforms->find(key);
      if (platform == platforms->end() || !platform->is_object()) continue;
      if (!platform->contains("url") || !(*platform)["url"].is_string())
        return std::unexpected(std::string("the `url` field was not set on the updater response"));
      if (!platform->contains("signature") || !(*platform)["signature"].is_string())
        return std::unexpected(std::string("the `signature` field was not set on the updater response"));
      Update update;
      update.current_version = settings_.current_version;
      update.version = version;
      if (auto notes = release.find("notes"); notes != release.end() && notes->is_string()) update.notes = *notes;
      if (auto date = release.find("pub_date"); date != release.end() && date->is_string()) update.pub_date = *date;
      update.target = key;
      update.download_url = (*platform)["url"].get<std::string>();
      update.signature = (*platform)["signature"].get<std::string>();
      update.raw = release;
      return update;
    }
    return std::unexpected("the updater response has no package for " + keys[0] + " or " + keys[1]);
  }
  // Each path that reaches the next endpoint has set the text, and build refuses an empty list, so
  // the message is not empty.
  return std::unexpected(last_error);
}

std::expected<Bytes, std::string> Updater::download(
    const Update& update, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& progress,
    const std::function<void()>& complete) const {
  auto transfer = get(update.download_url, client_, "application/octet-stream", &progress, package_limit);
  if (transfer.too_large) return std::unexpected(std::string("the update package is larger than 512 MiB"));
  if (!transfer.error.empty()) return std::unexpected("the update download failed: " + transfer.error);
  if (transfer.status < 200 || transfer.status >= 300)
    return std::unexpected("Download request failed with status: " + std::to_string(transfer.status));
  // Tells that the bytes have arrived, not that they were accepted: the signature is checked only
  // afterwards.
  if (complete) complete();
  auto comment = verify_minisign(transfer.body, update.signature, settings_.pubkey);
  if (!comment) return std::unexpected(comment.error());
  // A valid signature alone does not say which release it belongs to. This ties the package to the
  // announced version by exact text, so "1.4" does not match "1.4.0".
  if (settings_.require_signed_version) {
    auto signed_for = signed_version(*comment);
    if (!signed_for)
      return std::unexpected(std::string(
          "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
          "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."));
    if (*signed_for != update.version)
      return std::unexpected("The update was signed for version " + *signed_for +
                             " but the update endpoint announced version " + update.version +
                             ". The endpoint response may have been tampered with to force installing a "
                             "different release.");
  }
  // A member is not moved by itself on return; without std::move up to 512 MiB would be copied.
  return std::move(transfer.body);
}

std::expected<void, std::string> Updater::install(const Update&, const Bytes& package) const {
  std::filesystem::path image;
  // A configured path wins over APPIMAGE, the variable in which the AppImage runtime names the
  // file it was started from.
  if (settings_.image) image = *settings_.image;
  else if (const char* path = std::getenv("APPIMAGE"); path && *path) image = path;
  if (image.empty()) return std::unexpected(std::string("the program does not run from an AppImage"));
  struct stat info{};
  if (::stat(image.c_str(), &info) != 0) return std::unexpected(os_error("cannot read " + image.string(), errno));
  auto folder = image.parent_path();
  // In the same folder, so that the rename stays within one file system and swaps the file in one
  // step. For "tool.AppImage" in process 4242 it is ".tool.AppImage.update-4242".
  auto temporary = folder / ("." + image.filename().string() + ".update-" + std::to_string(getpid()));
  // O_EXCL refuses a file that already exists under this name. The umask may strip bits from the
  // mode, which is why fchmod sets it again below.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
  if (fd < 0) return std::unexpected(os_error("cannot write " + temporary.string(), errno));
  std::size_t written = 0;
  while (written < package.size()) {
    auto n = ::write(fd, package.data() + written, package.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += std::size_t(n);
  }
  int error = errno;
  // The data must be on disk before the rename; otherwise a crash could leave the program's name
  // on an incomplete file.
  bool ok = written == package.size() && ::fchmod(fd, info.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  // Saved before close and unlink, which may overwrite errno.
  if (!ok) error = errno;
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), image.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return std::unexpected(os_error("cannot replace " + image.string(), error));
  }
  // Syncing the folder makes the rename itself last through a crash. A failure here is not
  // reported, as the new file is already in place.
  if (int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace quarvel::framework
