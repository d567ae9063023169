// The server side of the stand-in: start and stop, one dispatcher for every request
// (log, scripted faults, routes, byte ranges) and the delivery of answer bodies.
#include "quarvel/devservice/service.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "state.hpp"

namespace quarvel::devservice {
namespace {

// Requests reach `dispatch` from the pre-routing handler or the catch-all routes that `start`
// registers. It logs each one, takes at most one scripted fault, lets the route functions build a
// `Reply` under `impl.mutex` and hands that to `deliver`. The HTTP library sends the body only
// afterwards, calling `Delivery::write` piece by piece, so what a body needs lives in a shared
// `Delivery`. Narrower locks guard the rest: `log_mutex` the log, `fault_mutex` the faults,
// `stop_mutex` the stopping flag and the pacing time. Waits go through `pause`, `hold` and `pace`,
// which end early once `stop` raises that flag.
constexpr std::size_t chunk_size = 256 * 1024;

crypto::Seed default_seed() {
  // A fixed test key, so that manifests kept in a data folder stay valid across runs.
  auto hex = crypto::sha256_hex("quarvel devservice publishing key");
  crypto::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    // Two hex digits make one byte, so the 64-digit digest fills the 32 bytes exactly: byte 0
    // comes from digits 0 and 1, byte 31 from digits 62 and 63; "a3" gives 163.
    seed[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  }
  return seed;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it is kept as it stands instead of failing: "a%20b" gives "a
// b", while "50%" and "%zz" come out unchanged. "+" is not turned into a blank.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splits first and decodes each segment afterwards, so an encoded slash stays inside its segment:
// "/v1/a%2Fb" gives "v1" and "a/b". The result has at least one segment; "/" gives a single empty
// one, and a trailing slash adds an empty last one.
std::vector<std::string> split_path(std::string_view raw) {
  std::vector<std::string> segments;
  if (raw.starts_with('/')) raw.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto slash = raw.find('/', start);
    // For the last segment `slash` is npos; the count is then huge and `substr` clips it to the
    // end of the text.
    segments.push_back(percent_decode(raw.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Keeps a header that was not sent (none) apart from one sent with an empty value.
std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// "bytes=N-" or "bytes=N-M": the first and last byte asked for (last none: to the end).
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the multiplication
  // below cannot overflow. Signs and blanks are refused by the digit check.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Accepts a single range with an explicit start. "bytes=5-" has no last byte; "bytes=-500" fails
// on its empty first number, "bytes=9-3" on its order and "bytes=0-1,4-5" on the comma.
std::optional<ByteRange> parse_range(std::string_view value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  auto first = parse_number(value.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange range{*first, std::nullopt};
  if (dash + 1 < value.size()) {
    range.last = parse_number(value.substr(dash + 1));
    if (!range.last || *range.last < *first) return std::nullopt;
  }
  return range;
}

// A range that cannot be read as one byte range is ignored and the whole body answered.
void apply_range(const std::optional<std::string>& header_value, Reply& reply) {
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  if (!header_value || reply.status != 200) return;
  auto range = parse_range(*header_value);
  if (!range) return;
  std::uint64_t total = reply.body.length;
  // Also true for every range on an empty body, so `total - 1` below is not reached with a total
  // of 0.
  if (range->first >= total) {
    // The assignment replaces the whole reply, headers included, so Content-Range has to be added
    // after it.
    reply = error_reply(416, "range_not_satisfiable",
                        "the content has " + std::to_string(total) + " bytes");
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
    return;
  }
  std::uint64_t last = std::min(range->last.value_or(total - 1), total - 1);
  reply.status = 206;
  // Added to the offset rather than assigned, because the payload may already be a window into
  // larger bytes.
  reply.body.offset += range->first;
  reply.body.length = last - range->first + 1;
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                  std::to_string(last) + "/" +
                                                  std::to_string(total));
}

// Reads a payload's window piece by piece for one answer; memory is not copied.
class Reader {
 public:
  explicit Reader(Payload payload) : payload_(std::move(payload)) {
    if (!payload_.memory) file_.open(payload_.file, std::ios::binary);
  }
  // `at` counts from the start of the payload's window. The view points into the shared memory or
  // into `buffer_`, which the next call overwrites, so use it before reading again. A file that
  // did not open or ends too early gives none.
  std::optional<std::string_view> read(std::uint64_t at, std::size_t count) {
    if (payload_.memory) {
      return std::string_view(*payload_.memory).substr(payload_.offset + at, count);
    }
    buffer_.resize(count);
    file_.seekg(static_cast<std::streamoff>(payload_.offset + at));
    file_.read(buffer_.data(), static_cast<std::streamsize>(count));
    if (file_.gcount() != static_cast<std::streamsize>(count)) return std::nullopt;
    return buffer_;
  }

 private:
  Payload payload_;
  std::ifstream file_;
  std::string buffer_;
};

// How one answer's body goes out, after its fault.
struct Delivery {
  Service::Impl* impl = nullptr;
  Reader reader;
  std::uint64_t length = 0;
  // Counted, like `corrupt_at`, from the start of the body being sent, not of the stored content;
  // for a range answer that is the first byte of the range.
  std::optional<std::uint64_t> cut_after;
  std::optional<std::uint64_t> corrupt_at;
  std::size_t chunk = chunk_size;
  std::chrono::milliseconds interval{0};
  bool paced = false;  // a content answer, which shares the service's pace

  Delivery(Service::Impl* owner, Payload payload) : impl(owner), reader(std::move(payload)) {}

  // Writes the piece at `offset`; false ends the answer and closes the connection.
  bool write(std::size_t offset, httplib::DataSink& sink) {
    // With a cut at 300000 and chunks of 262144, the first call sends 262144 bytes, the second
    // 37856, and the third stops here, short of the announced length.
    if (cut_after && offset >= *cut_after) return false;
    std::uint64_t count = std::min<std::uint64_t>(chunk, length - offset);
    if (cut_after) count = std::min<std::uint64_t>(count, *cut_after - offset);
    auto piece = reader.read(offset, static_cast<std::size_t>(count));
    if (!piece) return false;
    std::string damaged;
    if (corrupt_at && *corrupt_at >= offset && *corrupt_at < offset + count) {
      // The piece may view memory that other answers share, so the byte is changed in a copy. XOR
      // with a non-zero value is sure to alter it. `damaged` has to live until `sink.write` has
      // taken the bytes.
      damaged = *piece;
      damaged[static_cast<std::size_t>(*corrupt_at - offset)] ^= 0x5A;
      piece = damaged;
    }
    if (paced && !impl->pace(piece->size())) return false;
    if (!sink.write(piece->data(), piece->size())) return false;
    // `pause` answers false when the service is stopping, which ends a slow body instead of
    // letting it hold up `stop`.
    return interval.count() == 0 || impl->pause(interval);
  }
};

void deliver(Service::Impl& impl, Reply reply, const std::optional<Fault>& fault,
             httplib::Response& res) {
  res.status = reply.status;
  for (auto& [name, value] : reply.headers) res.set_header(name, value);
  // A status fault has already made the answer; it changes nothing here.
  auto kind = fault ? fault->kind : Fault::Kind::Status;
  // Shared ownership, because the provider lambdas run after this function has returned; the last
  // copy of the lambda frees the reader and its open file.
  auto delivery = std::make_shared<Delivery>(&impl, reply.body);
  delivery->length = reply.body.length;
  delivery->paced = reply.ranges;
  if (kind == Fault::Kind::ShortBody) {
    // Shortened before the length is announced, so the client sees a consistent but smaller
    // answer. The `min` keeps the unsigned length from wrapping when more bytes are to be left out
    // than there are.
    delivery->length -= std::min<std::uint64_t>(fault->bytes, delivery->length);
  }
  if (kind == Fault::Kind::CutBody) delivery->cut_after = fault->bytes;
  if (kind == Fault::Kind::Corrupt && delivery->length > 0) {
    delivery->corrupt_at = delivery->length / 2;
  }
  if (kind == Fault::Kind::Trickle) {
    // At least one byte a piece: with 0 the offset would never move and the answer would never
    // end.
    delivery->chunk = std::max<std::size_t>(fault->bytes, 1);
    delivery->interval = fault->interval;
  }
  auto type =
      reply.content_type.empty() ? std::string("application/octet-stream") : reply.content_type;
  if (kind == Fault::Kind::NoLength) {
    // Without an announced length the library cannot tell when the body is complete, so
    // `sink.done()` has to say so once the offset reaches the end.
    res.set_chunked_content_provider(type, [delivery](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= delivery->length) {
        sink.done();
        return true;
      }
      return delivery->write(offset, sink);
    });
    return;
  }
  if (delivery->length == 0) {
    // Sends a type only if the reply named one, so a bare status does not get the octet-stream
    // default.
    if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
    return;
  }
  res.set_content_provider(static_cast<std::size_t>(delivery->length), type,
                           [delivery](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             return delivery->write(offset, sink);
                           });
}

}  // namespace

// ---- answers ----

Payload Payload::of(std::string bytes) {
  return shared(std::make_shared<const std::string>(std::move(bytes)));
}

Payload Payload::shared(std::shared_ptr<const std::string> bytes) {
  Payload payload;
  // Read before the move below, which leaves `bytes` null.
  payload.length = bytes->size();
  payload.memory = std::move(bytes);
  return payload;
}

Reply json_reply(int status, const Json& body) {
  Reply reply;
  reply.status = status;
  reply.content_type = "application/json";
  // Compact output. Text that is not valid UTF-8 gets replacement characters; with the default
  // handler `dump` would throw.
  reply.body = Payload::of(body.dump(-1, ' ', false, Json::error_handler_t::replace));
  return reply;
}

Reply error_reply(int status, std::string code, std::string message) {
  return json_reply(status, Json{{"error", std::move(code)}, {"message", std::move(message)}});
}

Reply empty_reply(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

// Joins decoded segments without the empty ones, so "/v1//blobs/x/" and "/v1/blobs/x" give the
// same key, "v1/blobs/x".
std::string path_key(const std::vector<std::string>& segments) {
  std::string key;
  for (const auto& segment : segments) {
    if (segment.empty()) continue;
    if (!key.empty()) key += '/';
    key += segment;
  }
  return key;
}

// ---- faults ----

Fault Fault::answer(int status) { return Fault{Kind::Status, status, std::nullopt, {}, 0, {}}; }
// The factories fill `Fault` by position, so a new field in the middle of the struct would shift
// their values. A set `error` is what makes `dispatch` send a JSON body instead of an empty one.
Fault Fault::answer(int status, std::string error, std::string message) {
  return Fault{Kind::Status, status, std::move(error), std::move(message), 0, {}};
}
Fault Fault::session_expired() { return answer(401, "session_expired", "the session has expired"); }
Fault Fault::banned() { return answer(403, "banned", "this profile is banned"); }
Fault Fault::stall(std::chrono::milliseconds duration) {
  return Fault{Kind::Stall, 0, std::nullopt, {}, 0, duration};
}
Fault Fault::cut(std::size_t after_bytes) {
  return Fault{Kind::CutBody, 0, std::nullopt, {}, after_bytes, {}};
}
Fault Fault::ignore_range() { return Fault{Kind::IgnoreRange, 0, std::nullopt, {}, 0, {}}; }
Fault Fault::no_length() { return Fault{Kind::NoLength, 0, std::nullopt, {}, 0, {}}; }
Fault Fault::corrupt() { return Fault{Kind::Corrupt, 0, std::nullopt, {}, 0, {}}; }
Fault Fault::short_body(std::size_t missing_bytes) {
  return Fault{Kind::ShortBody, 0, std::nullopt, {}, missing_bytes, {}};
}
Fault Fault::trickle(std::size_t bytes, std::chrono::milliseconds interval) {
  return Fault{Kind::Trickle, 0, std::nullopt, {}, bytes, interval};
}
Fault Fault::hold(std::shared_future<void> released) {
  return Fault{Kind::Hold, 0, std::nullopt, {}, 0, {}, std::move(released)};
}

// ---- the service ----

std::int64_t State::now() const {
  // A fixed time wins and ignores `clock_offset`, which only moves the system clock.
  if (fixed_now) return *fixed_now;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count() + clock_offset;
}

Service::Impl::Impl(Options opts) : options(std::move(opts)), state(default_seed()) {
  // A constructor has no result to return, so the failure is kept here and `start` reports it.
  if (auto read = read_accounts(*this); !read) unread_accounts = read.error();
}

Service::Impl::~Impl() = default;

// True when the whole duration has passed, false as soon as the service is stopping. The lock is
// released during the wait, so many answers can pause at once.
bool Service::Impl::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(stop_mutex);
  return !stop_signal.wait_for(lock, duration, [this] { return stopping; });
}

bool Service::Impl::hold(const std::shared_future<void>& released) {
  // A default-made future has no state to wait on; it counts as released.
  if (!released.valid()) return true;
  // A future cannot be waited for together with the stop signal, so it is polled, with short
  // pauses that notice a stop.
  while (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    if (!pause(std::chrono::milliseconds(5))) return false;
  return true;
}

// Books time on the shared link for one piece: at 1048576 bytes a second, a chunk of 262144 takes
// 0.25 s. A slot never starts before now, so idle time is not saved up for a later burst. False
// means that the service is stopping.
bool Service::Impl::pace(std::size_t bytes) {
  if (options.pace == 0) return true;
  using Clock = std::chrono::steady_clock;
  const auto takes = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(options.pace)));
  std::unique_lock lock(stop_mutex);
  // Each piece takes the next slot of the link, after the pieces of every other answer.
  paced_until = std::max(paced_until, Clock::now()) + takes;
  return !stop_signal.wait_until(lock, paced_until, [this] { return stopping; });
}

std::optional<std::filesystem::path> Service::Impl::blob_file(const std::string& sha256) const {
  if (!options.data_dir) return std::nullopt;
  return *options.data_dir / "v1" / "blobs" / sha256;
}

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Joins the server thread before `impl_` goes, since the handlers hold references to it.
Service::~Service() { stop(); }

namespace {

// Entries are found by id, not by index, because `clear_requests` may empty the log while an
// answer is still being made.
std::atomic<std::uint64_t> next_log_id{1};

std::uint64_t log_request(Service::Impl& impl, const httplib::Request& req, const std::string& body,
                          std::string_view raw_path, std::string_view raw_query) {
  LoggedRequest entry;
  entry.method = req.method;
  entry.path = raw_path;
  entry.query = raw_query;
  entry.authorization = req.has_header("Authorization");
  entry.if_none_match = header(req, "If-None-Match");
  entry.range = header(req, "Range");
  entry.content_type = header(req, "Content-Type");
  entry.body = body;
  auto id = next_log_id++;
  std::lock_guard lock(impl.log_mutex);
  // `log` and `log_ids` run in parallel: entry i belongs to id i, so both change together under
  // `log_mutex`.
  impl.log.push_back(std::move(entry));
  impl.log_ids.push_back(id);
  return id;
}

void log_status(Service::Impl& impl, std::uint64_t id, int status) {
  std::lock_guard lock(impl.log_mutex);
  // Searches from the newest entry, where a request just logged most likely is. If the log was
  // cleared meanwhile, nothing matches and the status is dropped.
  for (std::size_t i = impl.log_ids.size(); i-- > 0;) {
    if (impl.log_ids[i] == id) {
      impl.log[i].status = status;
      return;
    }
  }
}

std::optional<Fault> take_fault(Service::Impl& impl, const std::string& method,
                                std::string_view path) {
  std::lock_guard lock(impl.fault_mutex);
  for (auto it = impl.faults.begin(); it != impl.faults.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    // Compares the path as sent, still percent-encoded and without the query.
    if (!path.starts_with(it->prefix)) continue;
    // Copied before the counter drops, since erasing a used-up entry destroys the original.
    Fault fault = it->fault;
    if (--it->remaining <= 0) impl.faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

void dispatch(Service::Impl& impl, const httplib::Request& req, std::string body,
              httplib::Response& res) {
  // Byte ranges are answered by the rules below, not by the HTTP library.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::string_view target = req.target;
  auto question = target.find('?');
  auto raw_path = target.substr(0, question);
  auto raw_query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  // Logged before any fault or wait, so a test can see a stalled or held request, with status 0,
  // while it is still waiting.
  auto id = log_request(impl, req, body, raw_path, raw_query);
  auto fault = take_fault(impl, req.method, raw_path);

  Reply reply;
  if (fault && fault->kind == Fault::Kind::Status) {
    reply = fault->error ? error_reply(fault->status, *fault->error, fault->message)
                         : empty_reply(fault->status);
  } else {
    // Both waits come before `impl.mutex` is taken; otherwise one held request would block all the
    // others and the setup calls a test makes meanwhile.
    if (fault && fault->kind == Fault::Kind::Stall) impl.pause(fault->interval);
    if (fault && fault->kind == Fault::Kind::Hold) impl.hold(fault->released);
    Call call;
    call.method = req.method;
    call.segments = split_path(raw_path);
    call.body = std::move(body);
    call.authorization = header(req, "Authorization");
    call.if_none_match = header(req, "If-None-Match");
    for (const auto& [key, value] : req.params) call.params.emplace(key, value);
    std::optional<Reply> routed;
    {
      // One lock covers the routes and `keep_accounts`, so no other request changes the state in
      // between. The first route function to return a reply wins.
      std::lock_guard lock(impl.mutex);
      routed = account_route(impl, call);
      if (!routed) routed = content_route(impl, call);
      if (!routed) routed = launcher_route(impl, call);
      keep_accounts(impl);
    }
    reply = routed ? std::move(*routed) : error_reply(404, "not_found", "no such endpoint");
    // Ignoring ranges skips `apply_range` altogether, so Accept-Ranges is not sent either.
    if (reply.ranges && !(fault && fault->kind == Fault::Kind::IgnoreRange)) {
      apply_range(header(req, "Range"), reply);
    }
  }
  // Runs after the range step, so the log shows 206 or 416, and before the body goes out, so a
  // client that has its answer finds the status already logged.
  log_status(impl, id, reply.status);
  deliver(impl, std::move(reply), fault, res);
}

}  // namespace

std::expected<void, std::string> Service::start() {
  auto& impl = *impl_;
  if (impl.server) return std::unexpected(std::string("the service is already started"));
  if (impl.unread_accounts)
    return std::unexpected("cannot read the kept accounts: " + *impl.unread_accounts);
  {
    std::lock_guard lock(impl.stop_mutex);
    // An earlier `stop` left this true; every wait would then end at once and cut paced or
    // trickled answers.
    impl.stopping = false;
  }
  // Started again after `stop`: the same address, so that its clients find it back.
  if (impl.options.port == 0 && impl.port > 0) impl.options.port = impl.port;
  impl.server = std::make_unique<httplib::Server>();
  // Without it small answers wait on the peer's delayed acknowledgement (~40 ms each).
  impl.server->set_tcp_nodelay(true);
  auto& server = *impl.server;
  // A stalled, held or trickled answer occupies its worker throughout, so the pool size bounds how
  // many connections are served at once. The library owns and deletes the pool.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // An idle kept-alive connection also occupies a worker, so it is let go after one second.
  server.set_keep_alive_timeout(1);
  server.set_keep_alive_max_count(1000);
  server.set_payload_max_length(64 * 1024 * 1024);
  // A request without Content-Length or chunked body has an empty body; the HTTP library
  // would refuse such a POST, so it is answered before the library reads a body.
  server.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response& res) {
    // An ordinary GET carries neither header and is answered here; the routes below get only
    // requests that announce a body.
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    dispatch(impl, req, {}, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
    dispatch(impl, req, req.body, res);
  };
  // Bodies are read here as raw bytes: the library would otherwise parse form bodies and
  // refuse large ones, whatever the route does with them.
  auto reading = [&impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    std::string body;
    reader([&body](const char* data, std::size_t length) {
      body.append(data, length);
      return true;
    });
    dispatch(impl, req, std::move(body), res);
  };
  // Unlike ".", this also matches line breaks, which a decoded path can contain, so unknown paths
  // still reach `dispatch` and get its logged 404.
  const std::string any = "[\\s\\S]*";
  server.Get(any, handler);
  server.Options(any, handler);
  server.Post(any, reading);
  server.Put(any, reading);
  server.Patch(any, reading);
  server.Delete(any, reading);

  const std::string host = "127.0.0.1";
  if (impl.options.port != 0) {
    if (!server.bind_to_port(host, impl.options.port)) {
      return std::unexpected("cannot listen on " + host + ":" + std::to_string(impl.options.port));
    }
    impl.port = impl.options.port;
  } else {
    impl.port = server.bind_to_any_port(host);
    if (impl.port <= 0) return std::unexpected("cannot listen on " + host);
  }
  // Shared with the thread, which outlives this call. It lets the loop below end if listening
  // stops before the server was ever seen running.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  impl.thread = std::thread([&server, finished] {
    server.listen_after_bind();
    *finished = true;
  });
  // Returns only after the server runs or has given up, because the library's `stop` has no effect
  // on a server that is not running yet.
  while (!server.is_running() && !*finished)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Service::stop() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.stop_mutex);
    // Set under the mutex, so a waiter cannot miss the signal between checking the flag and going
    // to sleep.
    impl.stopping = true;
  }
  // Wakes the waiting answers before the join: the server thread ends only when its workers do,
  // and a held request might otherwise never finish.
  impl.stop_signal.notify_all();
  if (impl.thread.joinable()) {
    impl.server->stop();
    impl.thread.join();
  }
  // Only after the join, since the thread uses the server by reference. An empty pointer is also
  // what allows another `start`.
  impl.server.reset();
}

// `stop` does not clear it, so it still names the last address, which a later `start` takes again.
int Service::port() const { return impl_->port; }

std::string Service::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::int64_t Service::now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.now();
}

void Service::set_now(std::int64_t unix_seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.fixed_now = unix_seconds;
}

void Service::advance(std::int64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state.fixed_now) {
    *impl_->state.fixed_now += seconds;
  } else {
    impl_->state.clock_offset += seconds;
  }
}

void Service::use_system_clock() {
  std::lock_guard lock(impl_->mutex);
  // Both are cleared: an offset from an earlier `advance` would otherwise reappear once the fixed
  // time is gone.
  impl_->state.fixed_now.reset();
  impl_->state.clock_offset = 0;
}

void Service::fault(std::string method, std::string path_prefix, int times, Fault fault) {
  // Keeps `remaining` at 1 or more for every listed fault, as `take_fault` counts down only after
  // a match.
  if (times <= 0) return;
  // Request paths begin with a slash, so "v1/blobs" becomes "/v1/blobs", and an empty prefix
  // becomes "/", which matches them all.
  if (!path_prefix.starts_with('/')) path_prefix.insert(0, "/");
  std::lock_guard lock(impl_->fault_mutex);
  impl_->faults.push_back({std::move(method), std::move(path_prefix), times, std::move(fault)});
}

void Service::clear_faults() {
  std::lock_guard lock(impl_->fault_mutex);
  impl_->faults.clear();
}

std::vector<LoggedRequest> Service::requests() const {
  std::lock_guard lock(impl_->log_mutex);
  // A copy made under the lock, so the caller can inspect it while requests go on; a status still
  // at 0 does not update in it.
  return impl_->log;
}

std::vector<LoggedRequest> Service::requests(const std::string& method,
                                             const std::string& path_prefix) const {
  auto prefix = path_prefix.starts_with('/') ? path_prefix : "/" + path_prefix;
  std::vector<LoggedRequest> found;
  std::lock_guard lock(impl_->log_mutex);
  for (const auto& entry : impl_->log) {
    if ((method.empty() || entry.method == method) && entry.path.starts_with(prefix)) {
      found.push_back(entry);
    }
  }
  return found;
}

void Service::clear_requests() {
  std::lock_guard lock(impl_->log_mutex);
  impl_->log.clear();
  impl_->log_ids.clear();
}

}  // namespace quarvel::devservice
