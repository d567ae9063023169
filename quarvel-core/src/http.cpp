/*
 * Sends HTTP requests through libcurl and hands the answer's body out piece by piece, all on the
 * caller's thread: a transfer advances while send or Response::read drives it. send checks the
 * request, borrows a channel from the pool, configures it and drives until the final header block
 * is in. The Response then owns the Transfer, and read drives it further whenever no body bytes
 * are waiting. The curl callbacks write into the Transfer, and drive looks at that state between
 * steps. Destroying the Transfer returns the channel to the pool, which it keeps alive by shared
 * ownership.
 */
#include "quarvel/core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace quarvel::core::http {

namespace {

using Clock = std::chrono::steady_clock;
using uchar = unsigned char;

// Pieces handed to the reader are about this large; curl pauses the transfer beyond it.
constexpr std::size_t piece_size = 128 * 1024;
// Idle transfer channels kept, each with the connections it holds open.
constexpr std::size_t idle_limit = 16;

// ASCII only and independent of the locale: 'A' (65) becomes 'a' (97), while bytes from 0x80 up
// stay as they are.
uchar lower(uchar c) { return c >= 'A' && c <= 'Z' ? static_cast<uchar>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(static_cast<uchar>(x)) == lower(static_cast<uchar>(y));
         });
}

// The token characters of the HTTP grammar. Blanks, colons, line breaks and the empty string fail,
// so a name that passes cannot break the "Name: value" line built from it.
bool is_token(std::string_view text) {
  constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char ch) {
    const auto c = static_cast<uchar>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           marks.find(ch) != std::string_view::npos;
  });
}

// Header text: anything but control characters, tab excepted.
bool is_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char ch) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative, fall
    // below 0x20 and be refused as a control character.
    const auto c = static_cast<uchar>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Error transport(std::string message) { return Error{Error::Kind::Transport, std::move(message)}; }
Error cancelled() { return Error{Error::Kind::Cancelled, "the request was cancelled"}; }

bool global_init() {
  // Initialised once, even when several threads arrive together; a failure is remembered for the
  // life of the process.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// A plain pair of handles without ownership of its own: copies refer to the same handles, so
// exactly one holder may close it or give it back.
struct Channel {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Accepts a half-made pair from take. The easy handle must already be out of the multi handle.
void close_channel(Channel channel) {
  if (channel.easy) curl_easy_cleanup(channel.easy);
  if (channel.multi) curl_multi_cleanup(channel.multi);
}

}  // namespace

// Connections live in a multi handle's cache and curl shares them with no other thread, so
// each transfer borrows a multi handle with its easy handle and gives both back, open
// connections included. Name lookups and TLS sessions are shared by all.
struct detail::Pool {
  // Written in create before the pool is shared, then read by transfers without a lock.
  Options options;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data. Shared access also locks
  // exclusively, since the access argument is ignored.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex mutex;
  std::vector<Channel> idle;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    // Idle easy handles remain tied to the share, as curl_easy_reset keeps it, and curl refuses to
    // free a share in use. They must therefore be closed first.
    for (const Channel channel : idle) close_channel(channel);
    if (share) curl_share_cleanup(share);
  }

  std::optional<Channel> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // The channel given back last goes out first, as its connections are the likeliest to be
        // still open.
        const Channel channel = idle.back();
        idle.pop_back();
        return channel;
      }
    }
    Channel channel{curl_multi_init(), curl_easy_init()};
    if (!channel.multi || !channel.easy) {
      close_channel(channel);
      return std::nullopt;
    }
    return channel;
  }

  void give_back(Channel channel) {
    // Clears the callbacks, user pointers and error buffer that point into the Transfer being
    // destroyed. This must happen before the channel is visible to another thread through idle.
    curl_easy_reset(channel.easy);
    {
      std::lock_guard lock(mutex);
      if (idle.size() < idle_limit) {
        idle.push_back(channel);
        return;
      }
    }
    // Reached when 16 channels are already idle. Closing may involve the network, so it is done
    // after the lock is released.
    close_channel(channel);
  }

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_locks[data].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_locks[data].unlock();
  }
};

// ---- One transfer ----------------------------------------------------------------------

struct Response::Transfer {
  // Lets a Response outlive the client that made it; the destructor still needs the pool.
  std::shared_ptr<detail::Pool> pool;
  runtime::CancelToken cancel;
  Channel channel;
  // curl keeps the pointer and does not copy the list, so it may be freed only once the transfer
  // is detached.
  curl_slist* header_list = nullptr;
  std::vector<std::uint8_t> request_body;
  std::array<char, CURL_ERROR_SIZE> error_text{};

  std::uint16_t status = 0;
  Headers headers;
  bool head_done = false;
  std::optional<std::uint64_t> length;

  // Two buffers, because curl may add to pending while the reader still looks at handed.
  std::vector<std::uint8_t> pending;  // received, not yet handed out
  std::vector<std::uint8_t> handed;   // the piece the reader holds
  // Set by on_body when it refuses a piece, cleared by resume.
  bool paused = false;
  bool attached = false;
  bool finished = false;
  // Set only together with finished; finished without a failure means the transfer ended well.
  std::optional<Error> failure;

  bool sent = false;  // the connection is up and the request on its way
  Clock::time_point last_activity = Clock::now();
  std::optional<Deadline> deadline;
  curl_off_t uploaded = 0;

  runtime::CancelCallback wake;

  Transfer(std::shared_ptr<detail::Pool> owner, runtime::CancelToken token, Channel borrowed)
      : pool(std::move(owner)), cancel(std::move(token)), channel(borrowed) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    wake = {};  // no wake-up may reach the multi handle once it is given back
    detach();
    curl_slist_free_all(header_list);
    pool->give_back(channel);
  }

  std::string curl_message(CURLcode code) const {
    return error_text[0] != '\0' ? std::string(error_text.data()) : curl_easy_strerror(code);
  }

  // May be called repeatedly: fail and done detach early, and the destructor calls it again.
  void detach() {
    if (!attached) return;
    curl_multi_remove_handle(channel.multi, channel.easy);
    attached = false;
  }

  void fail(Error error) {
    detach();  // abandons the transfer; its connection is closed
    finished = true;
    failure = std::move(error);
  }

  void done(CURLcode result) {
    detach();
    finished = true;
    if (result == CURLE_OK) return;
    // on_progress aborts the transfer when it sees the cancellation, and curl reports that as a
    // callback abort. It is turned back into Cancelled here, so the caller gets the same kind of
    // error as from the check in drive.
    if (result == CURLE_ABORTED_BY_CALLBACK && cancel.is_cancelled()) {
      failure = cancelled();
    } else {
      failure = transport(curl_message(result));
    }
  }

  void resume() {
    if (!paused || finished) return;
    // Cleared before the call, because curl may deliver the held piece to on_body from inside
    // curl_easy_pause, and on_body may set it again.
    paused = false;
    if (const CURLcode code = curl_easy_pause(channel.easy, CURLPAUSE_CONT); code != CURLE_OK) {
      fail(transport(curl_message(code)));
    }
  }

  Error timed_out() const {
    return transport("no data received for " + std::to_string(pool->options.read_timeout.count()) +
                     " ms");
  }

  // Runs the transfer on this thread until `ready` holds or it ends.
  template <class Ready>
  void drive(Ready ready) {
    while (!finished && !ready()) {
      if (cancel.is_cancelled()) return fail(cancelled());
      const auto read_timeout = pool->options.read_timeout;
      // Silence counts only once the request is on its way; until then curl's own connect time-out
      // applies.
      if (sent && Clock::now() - last_activity >= read_timeout) return fail(timed_out());
      if (deadline && Clock::now() >= *deadline)
        return fail(transport("the answer did not end in the time allowed"));
      int running = 0;
      if (const CURLMcode code = curl_multi_perform(channel.multi, &running); code != CURLM_OK) {
        return fail(transport(curl_multi_strerror(code)));
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(channel.multi, &queued)) {
        // The result is passed by value because done removes the easy handle, after which the
        // message is no longer valid.
        if (message->msg == CURLMSG_DONE) done(message->data.result);
      }
      // Checked again before waiting, since the step above may have brought what the caller wants.
      if (finished || ready()) return;
      // Cancellation wakes the poll at once; the read time-out and the deadline are checked
      // when they are due.
      const auto until = [&](Clock::time_point due) {
        // Rounded up, so that the poll does not end just short of the due time and spin through
        // waits of zero.
        return std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
      };
      // Starts at one second, and each clamp can only shorten it, never below 1 ms. With a read
      // time-out of 500 ms, activity 200 ms ago and a deadline in 120 ms, it goes from 1000 to 300
      // to 120.
      auto wait = std::chrono::milliseconds(1000);
      if (sent)
        wait = std::clamp(until(last_activity + read_timeout), std::chrono::milliseconds(1), wait);
      if (deadline) wait = std::clamp(until(*deadline), std::chrono::milliseconds(1), wait);
      curl_multi_poll(channel.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  // Called by curl for each header line, which is not null-terminated. Returning anything but the
  // full length would abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    t.last_activity = Clock::now();
    if (t.head_done) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t.headers.clear();  // a new status line, after an interim answer
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t.channel.easy, CURLINFO_RESPONSE_CODE, &code);
      // An interim answer such as 103 also ends with an empty line, but does not complete the
      // head; the next status line clears its headers. Redirects are not followed, so the first
      // code from 200 up is final.
      if (code >= 200) {
        t.head_done = true;
        t.status = static_cast<std::uint16_t>(code);
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      // "X-A: one" followed by a line "\ttwo" gives the value "one two". A continuation before any
      // header is dropped.
      if (!t.headers.empty()) {  // an old-style continuation line
        auto& value = t.headers.back().value;
        value += ' ';
        value += trim_blanks(line);
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      // Split at the first colon, so a value may contain more of them. Repeated names stay
      // separate entries in the order received.
      t.headers.push_back(Header{std::string(trim_blanks(line.substr(0, colon))),
                                 std::string(trim_blanks(line.substr(colon + 1)))});
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Tested before appending, so pending may pass the limit by part of one piece: with 131071
    // bytes waiting, 16384 more are still taken, making 147455, and the next piece is refused.
    if (t.pending.size() >= piece_size) {
      t.paused = true;  // curl keeps this piece and offers it again on resume
      return CURL_WRITEFUNC_PAUSE;
    }
    t.last_activity = Clock::now();
    // As bytes of the vector's own type, so that the copy is one memmove, not a byte loop.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    t.pending.insert(t.pending.end(), bytes, bytes + length);
    return length;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& t = *static_cast<Transfer*>(user);
    // curl calls this regularly even when nothing moves, so only a changed upload count is
    // activity. Received data is noted in on_header and on_body.
    if (uploaded != t.uploaded) {
      t.uploaded = uploaded;
      t.last_activity = Clock::now();
    }
    return t.cancel.is_cancelled() ? 1 : 0;
  }

  // curl calls this for new and reused connections alike, just before the request goes out; the
  // read time-out starts here.
  static int on_connected(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.sent = true;
    t.last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  bool has_header(std::string_view name, const Headers& given) const {
    return std::any_of(given.begin(), given.end(),
                       [&](const Header& h) { return iequals(h.name, name); });
  }

  void add_header(const std::string& line) {
    header_list = curl_slist_append(header_list, line.c_str());
  }

  // Everything the request needs; the first failing option gives the error.
  std::optional<Error> configure(Request& request) {
    CURL* easy = channel.easy;
    CURLcode code = CURLE_OK;
    // curl_easy_setopt is variadic and cannot convert its argument, so each value must already
    // have the exact type the option expects, long or curl_off_t; hence the suffixes and casts at
    // the calls.
    const auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_text.data());
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SHARE, pool->share);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(pool->options.connect_timeout.count()));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, static_cast<long>(piece_size));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    set(CURLOPT_PREREQDATA, this);

    const std::string& method = request.method;
    if (request.body) {
      // curl reads a POSTFIELDS body from the caller's memory, so it moves into the Transfer to
      // last until the upload ends. The URL and method are copied by curl and may go with the
      // request.
      request_body = std::move(*request.body);
      // An empty vector may return a null data pointer, which would make curl ask a read callback
      // for the body. Static, so that the address outlives this call.
      static constexpr char nothing[] = "";
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
      set(CURLOPT_POSTFIELDS,
          request_body.empty() ? nothing : reinterpret_cast<const char*>(request_body.data()));
      // POSTFIELDS makes the request a POST; this replaces just the method word, so a PUT keeps
      // its body.
      if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      set(CURLOPT_POSTFIELDS, "");
    } else {
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // "Name;" is curl's form for a header with an empty value; "Name:" removes a header of
    // its own.
    for (const auto& header : request.headers) {
      add_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // curl would add these by itself, for instance a form Content-Type on a POST. They are
    // suppressed unless the caller gave them, in whatever letter case.
    for (const char* own : {"Accept", "Expect", "Content-Type"}) {
      if (!has_header(own, request.headers)) add_header(std::string(own) + ":");
    }
    if (!header_list) return transport("out of memory for the request headers");
    set(CURLOPT_HTTPHEADER, header_list);
    if (code != CURLE_OK) return transport(curl_easy_strerror(code));
    return std::nullopt;
  }
};

// ---- Response --------------------------------------------------------------------------

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Defaulted here, where Transfer is a complete type that unique_ptr can delete. A moved-from
// Response has no transfer, so its accessors and read must not be called.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return transfer_->status; }

const Headers& Response::headers() const { return transfer_->headers; }

// Gives the first match when a name is repeated. The view points into the stored headers and lasts
// as long as the transfer.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& header : transfer_->headers) {
    if (iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const { return transfer_->length; }

// An empty span means the body has ended. A piece stays valid until the next read or the end of
// the Response, since both release its buffer.
std::expected<std::span<const std::uint8_t>, Error> Response::read() {
  Transfer& t = *transfer_;
  t.handed.clear();
  if (t.pending.empty() && !t.finished) {
    t.last_activity = Clock::now();  // the time the reader took is no silence of the peer
    t.resume();
    t.drive([&] { return !t.pending.empty(); });
  }
  if (!t.pending.empty()) {
    // The buffers change places, so the cleared one keeps its memory for the data to come.
    std::swap(t.handed, t.pending);
    // May take in the piece curl held back, which goes to pending and leaves handed alone. If it
    // fails, this piece is still returned and the next read reports the error.
    t.resume();
    return std::span<const std::uint8_t>(t.handed);
  }
  // Reached once pending is empty, so bytes received before a failure are delivered first. Further
  // reads repeat the same error.
  if (t.failure) return std::unexpected(*t.failure);
  return std::span<const std::uint8_t>();
}

std::expected<std::vector<std::uint8_t>, Error> Response::read_all() {
  std::vector<std::uint8_t> body;
  for (;;) {
    const auto piece = read();
    // What was collected so far is discarded; a partial body is not returned.
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return body;
    body.insert(body.end(), piece->begin(), piece->end());
  }
}

// ---- Client ----------------------------------------------------------------------------

std::expected<HttpClient, Error> HttpClient::create(Options options) {
  if (!global_init()) return std::unexpected(transport("the HTTP library cannot start"));
  auto pool = std::make_shared<detail::Pool>();
  pool->options = options;
  pool->share = curl_share_init();
  if (!pool->share) return std::unexpected(transport("the HTTP client cannot be created"));
  CURLSH* share = pool->share;
  // curl calls the lock functions with the pool's address, which stays fixed on the heap. On any
  // failure here the pool's destructor frees the share.
  if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &detail::Pool::lock_share) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &detail::Pool::unlock_share) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_USERDATA, pool.get()) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return std::unexpected(transport("the HTTP client cannot be created"));
  }
  return HttpClient(std::move(pool));
}

const Options& HttpClient::options() const { return pool_->options; }

std::expected<Response, Error> HttpClient::send(Request request) const {
  return send(std::move(request), runtime::CancelToken());
}

std::expected<Response, Error> HttpClient::send(Request request,
                                                const runtime::CancelToken& cancel) const {
  // Checked before a channel is borrowed. Names and values become header lines, where a line break
  // inside a value would start another header.
  if (!is_token(request.method)) return std::unexpected(transport("invalid HTTP method"));
  for (const auto& header : request.headers) {
    if (!is_token(header.name)) return std::unexpected(transport("invalid HTTP header name"));
    if (!is_header_value(header.value)) {
      return std::unexpected(transport("invalid value for the HTTP header " + header.name));
    }
  }
  if (cancel.is_cancelled()) return std::unexpected(cancelled());

  const auto channel = pool_->take();
  if (!channel) return std::unexpected(transport("no HTTP transfer can be started"));
  // From here the destructor gives the channel back on every early return. The Transfer lives on
  // the heap because curl holds its address for the callbacks, so moving the Response must not
  // move it.
  auto transfer = std::make_unique<Response::Transfer>(pool_, cancel, *channel);
  transfer->deadline = request.deadline;
  if (auto error = transfer->configure(request)) return std::unexpected(std::move(*error));

  if (const CURLMcode code = curl_multi_add_handle(channel->multi, channel->easy);
      code != CURLM_OK) {
    return std::unexpected(transport(curl_multi_strerror(code)));
  }
  // Set only after curl accepted the handle, so that detach never removes one that was not added.
  transfer->attached = true;
  // curl_multi_wakeup may be called from another thread, so a cancellation can interrupt the poll.
  // One that came before this registration is caught by the first check in drive.
  transfer->wake = cancel.on_cancel([multi = channel->multi] { curl_multi_wakeup(multi); });

  Response::Transfer& t = *transfer;
  t.drive([&] { return t.head_done; });
  // Tests the head, not the failure: a transfer that broke after its headers still yields a
  // Response, and read reports the error.
  if (!t.head_done) {
    return std::unexpected(t.failure.value_or(transport("the server sent no answer")));
  }
  curl_off_t length = -1;
  // curl gives -1 when the size is unknown, which leaves the length unset.
  if (curl_easy_getinfo(t.channel.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    t.length = static_cast<std::uint64_t>(length);
  }
  return Response(std::move(transfer));
}

}  // namespace quarvel::core::http
