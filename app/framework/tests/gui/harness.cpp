/*
 * Runs one test page inside a real application and returns what came of it. test_context puts the
 * page and its script into MemoryAssets, which also supplies the script hashes for the content
 * policy, and run_page builds the application from that context and blocks in its main loop. The
 * page's "report" command stores a value in a shared Outcome and ends the loop; otherwise a
 * watchdog timer ends it. The adjust callback runs after the harness has registered its own
 * handlers and before the build, so additions must be made there.
 */
#include "harness.hpp"

#include <glib.h>

#include <thread>

#include "quarvel/app/context.hpp"

namespace quarvel::framework::testing {

namespace {

// Gives a script's hash in the form a content security policy expects, where the single quotes are
// part of the syntax. The 32 digest bytes become 44 base64 characters, so the result has 53
// characters.
std::string script_hash(const std::string& text) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), gssize(text.size()));
  guint8 digest[32];
  // In and out parameter: the buffer size going in, the number of bytes written coming out.
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string out = "'sha256-" + std::string(encoded) + "'";
  g_free(encoded);
  return out;
}

// Put in front of each test script, so these names are ready for use. refusal() gives the
// rejection value, or the text 'resolved' if the call unexpectedly succeeds, so a test can compare
// either with one string.
constexpr const char* kPrelude = R"JS(
const q = window.__QUARVEL__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const report = (value) => q.invoke('report', { value });
const refusal = async (promise) => { try { await promise; return 'resolved'; } catch (e) { return e; } };
)JS";

}  // namespace

MemoryAssets::MemoryAssets(std::map<std::string, std::string> files) {
  for (auto& [key, text] : files) {
    // The hash must be taken before the next line moves the text away. It covers the exact bytes
    // served, prelude included.
    if (key.ends_with(".js")) hashes_.push_back(script_hash(text));
    files_.emplace(key, std::move(text));
  }
}

std::optional<Bytes> MemoryAssets::get(std::string_view key) const {
  auto found = files_.find(key);
  if (found == files_.end()) return std::nullopt;
  return Bytes(found->second.begin(), found->second.end());
}

// The views point into files_, so they are valid only as long as this object lives. The map is not
// changed after construction.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> MemoryAssets::entries() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  for (const auto& [key, text] : files_)
    out.emplace_back(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return out;
}

// The page argument is ignored: the hashes of all scripts are given for whichever page is asked
// about.
std::vector<PolicyHash> MemoryAssets::policy_hashes(std::string_view) const {
  std::vector<PolicyHash> out;
  for (const auto& hash : hashes_) out.push_back({PolicyHash::Kind::Script, hash});
  return out;
}

ApplicationContext test_context(const std::string& script, WindowSettings window) {
  ApplicationContext context;
  auto& config = context.configuration;
  config.product_name = "QuarvelTest";
  config.version = "0.1.0";
  config.identifier = "net.quarvel.test";
  if (window.title.empty()) window.title = "Quarvel test";
  config.app.windows.push_back(window);
  // There is no script-src, so scripts fall under default-src and must come from the application
  // itself. Images may also come from the qvrl scheme that run_page registers.
  config.app.security.csp = "default-src 'self'; img-src 'self' qvrl: data:; style-src 'self' 'unsafe-inline'";
  std::map<std::string, std::string> files = {
      {"/index.html",
       "<!doctype html><html><head><meta charset=\"UTF-8\"><script type=\"module\" crossorigin "
       "src=\"/test.js\"></script></head><body><div id=\"app\"></div></body></html>"},
      {"/test.js", std::string(kPrelude) + script},
  };
  context.web_assets = std::make_unique<MemoryAssets>(std::move(files));
  context.package.name = "QuarvelTest";
  context.package.version = *SemVer::parse("0.1.0");
  auto manifests = app::permission_manifests();
  // The table is made while the manifests are still intact, since the next line moves both into
  // the authority.
  auto table = app::permission_table(manifests);
  context.command_authority = build_authority(std::move(manifests), std::move(table));
  return context;
}

Bytes tiny_png() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
      0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05,
      0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
      0x60, 0x82};
  return Bytes(png, png + sizeof png);
}

Outcome run_page(ApplicationContext context, const std::function<void(Builder&)>& adjust, int seconds,
                 std::vector<std::string> args) {
  // Shared with the command handler, which holds its own reference for as long as the builder or
  // application keeps it.
  auto outcome = std::make_shared<Outcome>();
  Builder builder;
  builder.invoke_handler([outcome](const App& app, Invocation& call) {
    const auto& c = call.command;
    if (c == "report") {
      // A report without a value is stored as JSON null, so the optional is still set and the test
      // can tell it from no report at all.
      outcome->report = call.args.value("value", Json());
      // The page's call is answered before the loop is told to end.
      call.responder.resolve(nullptr);
      app.exit(0);
    } else if (c == "echo") {
      call.responder.resolve(call.args);
    } else if (c == "later") {
      // The responder is copied into the thread, because the answer comes 50 ms after this handler
      // has returned.
      std::thread([r = call.responder]() mutable { std::this_thread::sleep_for(std::chrono::milliseconds(50)); r.resolve("later"); })
          .detach();
    } else if (c == "fails") {
      call.responder.reject(Json{{"code", "io"}, {"message", "x"}});
    } else if (c == "twice") {
      // Answers one call twice, so a test can check what the page gets.
      call.responder.resolve(1);
      call.responder.resolve(2);
    } else if (c == "dropped") {
      // The responder goes without an answer.
    } else if (c == "emit") {
      // A copy, since the detached thread may still run after the call is gone.
      auto args = call.args;
      call.responder.resolve(nullptr);
      std::thread([app, args] { (void)app.emit(args.value("event", ""), args.value("payload", Json())); }).detach();
    } else {
      return false;
    }
    return true;
  });
  builder.register_asynchronous_uri_scheme("qvrl", [](const App&, const SchemeRequest& request, SchemeResponder responder) {
    std::thread([path = request.path, responder]() mutable {
      SchemeResponse response;
      // The path is compared with its percent-encoding intact: "/picture%2Fok" gets the image,
      // while "/picture/ok" gets 404.
      if (path == "/picture%2Fok") {
        response.headers = {{"Content-Type", "image/png"}, {"Cache-Control", "max-age=31536000, immutable"}};
        response.body = tiny_png();
      } else {
        response.status = 404;
      }
      responder.respond(std::move(response));
    }).detach();
  });
  if (adjust) adjust(builder);
  if (args.empty()) args.push_back("quarvel-framework-gui-tests");
  std::vector<char*> argv;
  // The pointers refer to the strings in args, so args must not change from here on. The closing
  // null is not counted in the argument count.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto app = builder.build(std::move(context), int(args.size()), argv.data());
  if (!app) {
    // Tells a failed build (-2) from an Outcome whose run never ended (-1).
    outcome->exit_code = -2;
    return *outcome;
  }
  using Watch = std::pair<App*, Outcome*>;
  // Ends a run whose page never reports. The watch holds plain pointers to the application and the
  // outcome, both of which outlive the loop in which the timer fires.
  guint watchdog = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, guint(seconds),
      [](gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        watch->second->timed_out = true;
        watch->first->exit(3);
        return G_SOURCE_REMOVE;
      },
      new Watch(&*app, outcome.get()), [](gpointer data) { delete static_cast<Watch*>(data); });
  outcome->exit_code = app->run();
  // After a timeout the source has already removed itself, and GLib complains when asked to remove
  // an unknown id.
  if (!outcome->timed_out) g_source_remove(watchdog);
  return *outcome;
}

}  // namespace quarvel::framework::testing
