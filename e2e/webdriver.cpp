/*
 * Drives a page over the WebDriver protocol, turning clicks, lookups and scripts into JSON
 * requests that block until the driver answers. `Session` holds the session id, and an `Element`
 * is just an element id with a pointer back to its session, so it must not outlive it. Both go
 * through `Session::command`, which turns any status but 200 into `WebDriverError`, and then
 * `http_request`, which throws when the transfer itself fails. Lookups and text waits poll through
 * `wait_until`; `all` answers at once with what is there.
 */
#include "webdriver.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <thread>

namespace quarvel::e2e {

namespace {

// The key the WebDriver standard fixes for element references: ids are read from answers under it
// and handed back to scripts under it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// curl may call this several times for one answer, so it appends; returning anything but the full
// byte count would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Prefers the standard error object, giving "error: message"; any other body, such as plain text,
// falls back to the status and the raw body.
std::string driver_error(const HttpAnswer& answer) {
  const auto& value = answer.body.is_object() ? answer.body.value("value", Json()) : Json();
  if (value.is_object() && value.contains("error"))
    return value.value("error", std::string()) + ": " + value.value("message", std::string());
  return "HTTP " + std::to_string(answer.status) + " " + answer.body.dump();
}

std::string decode_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  // Each 4 characters become 3 bytes, and padding is decoded as zero bytes that are counted in
  // `n`. "TQ==" gives n = 3 with 2 padding signs, so the resize below keeps 1 byte, "M".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) throw WebDriverError("the screenshot is not base64");
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(std::size_t(n) - padding);
  return out;
}

// XPath string literal of any text.
std::string xpath_literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  return "\"" + text + "\"";
}

}  // namespace

// An HTTP error status is returned, not thrown, so that callers can read the driver's own error
// text from the body.
HttpAnswer http_request(const std::string& method, const std::string& url, const std::optional<Json>& body,
                        std::chrono::milliseconds timeout) {
  CURL* curl = curl_easy_init();
  if (!curl) throw WebDriverError("curl_easy_init failed");
  std::string received;
  const std::string sent = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Bypasses proxies for every host, so a proxy set in the environment can't catch requests meant
  // for the local driver.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  // Only POST sends `body`. curl keeps the pointer without copying, so `sent` has to live until
  // the transfer is done.
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(sent.size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  HttpAnswer answer;
  // Has to be read before the cleanup below frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) throw WebDriverError(method + " " + url + ": " + curl_easy_strerror(code));
  answer.body = Json::parse(received, nullptr, false);
  // A body that isn't JSON is kept as a JSON string, so it can still be shown in an error.
  if (answer.body.is_discarded()) answer.body = Json(received);
  return answer;
}

// ---- Element ----

void Element::click() const { session_->command("POST", "/element/" + id_ + "/click", Json::object()); }

void Element::type(const std::string& text) const {
  session_->command("POST", "/element/" + id_ + "/value", Json{{"text", text}});
}

void Element::clear() const { session_->command("POST", "/element/" + id_ + "/clear", Json::object()); }

std::string Element::text() const { return session_->command("GET", "/element/" + id_ + "/text").get<std::string>(); }

std::optional<std::string> Element::attribute(const std::string& name) const {
  const auto value = session_->command("GET", "/element/" + id_ + "/attribute/" + name);
  // The driver answers null for a missing attribute; one that is present but empty gives an empty
  // string instead.
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

Json Element::property(const std::string& name) const {
  return session_->command("GET", "/element/" + id_ + "/property/" + name);
}

bool Element::enabled() const { return session_->command("GET", "/element/" + id_ + "/enabled").get<bool>(); }

Json Element::reference() const { return Json{{kElementKey, id_}}; }

// ---- Session ----

Session::Session(std::string driver_url, const Json& capabilities) : driver_url_(std::move(driver_url)) {
  const auto answer =
      http_request("POST", driver_url_ + "/session", Json{{"capabilities", {{"alwaysMatch", capabilities}}}}, 60s);
  if (answer.status != 200) throw WebDriverError("no session: " + driver_error(answer));
  id_ = answer.body.at("value").at("sessionId").get<std::string>();
  capabilities_ = answer.body.at("value").value("capabilities", Json::object());
}

std::optional<std::string> Session::refused(const std::string& driver_url, const Json& capabilities,
                                            std::chrono::milliseconds timeout) {
  HttpAnswer answer;
  try {
    answer = http_request("POST", driver_url + "/session", Json{{"capabilities", {{"alwaysMatch", capabilities}}}},
                          timeout);
  } catch (const WebDriverError& failed) {
    return std::string("no session within the time-out: ") + failed.what();
  }
  if (answer.status == 200) {
    // The driver accepted after all, so the session is ended here, as no `Session` object owns it.
    const auto id = answer.body.at("value").at("sessionId").get<std::string>();
    (void)http_request("DELETE", driver_url + "/session/" + id, std::nullopt, 20s);
    return std::nullopt;
  }
  return driver_error(answer);
}

// A destructor that throws would end the test program, so failures of the closing request are
// dropped.
Session::~Session() {
  try {
    close();
  } catch (const std::exception&) {
    // The driver went away first; the fixture ends the processes.
  }
}

void Session::close() {
  if (id_.empty()) return;
  // The id is cleared before the request, so even if that throws, a second `close` or the
  // destructor sends nothing and `open` is false.
  const auto id = std::exchange(id_, std::string());
  (void)http_request("DELETE", driver_url_ + "/session/" + id, std::nullopt, 20s);
}

Json Session::command(const std::string& method, const std::string& path, const std::optional<Json>& body,
                      std::chrono::milliseconds timeout) const {
  if (id_.empty()) throw WebDriverError("the session has ended");
  const auto answer = http_request(method, driver_url_ + "/session/" + id_ + path, body, timeout);
  if (answer.status != 200) throw WebDriverError(method + " " + path + ": " + driver_error(answer));
  return answer.body.value("value", Json());
}

Element Session::find_by(const std::string& strategy, const std::string& value,
                         std::chrono::milliseconds timeout) const {
  std::optional<Element> found;
  wait_until(
      "an element " + value,
      [&] {
        // Asks for the plural "/elements" because no match is then an empty list, which means poll
        // again, and not an error that would end the wait.
        const auto list = command("POST", "/elements", Json{{"using", strategy}, {"value", value}});
        if (list.empty()) return false;
        found = Element(this, list.at(0).at(kElementKey).get<std::string>());
        return true;
      },
      timeout);
  // Filled whenever `wait_until` returns, since it throws on a time-out.
  return *found;
}

Element Session::find(const std::string& css, std::chrono::milliseconds timeout) const {
  return find_by("css selector", css, timeout);
}

Element Session::find_xpath(const std::string& xpath, std::chrono::milliseconds timeout) const {
  return find_by("xpath", xpath, timeout);
}

// Compares the whole text, so "Remove" doesn't match a "Remove it" button. Only the page's side is
// normalised: `label` must have no outer or doubled spaces.
Element Session::button(const std::string& label, std::chrono::milliseconds timeout) const {
  return find_xpath("//button[normalize-space(.)=" + xpath_literal(label) + "]", timeout);
}

std::vector<Element> Session::all(const std::string& css) const {
  std::vector<Element> out;
  for (const auto& item : command("POST", "/elements", Json{{"using", "css selector"}, {"value", css}}))
    out.push_back(Element(this, item.at(kElementKey).get<std::string>()));
  return out;
}

Json Session::execute(const std::string& script, const Json& args) const {
  return command("POST", "/execute/sync", Json{{"script", script}, {"args", args}});
}

Json Session::execute_async(const std::string& script, const Json& args) const {
  return command("POST", "/execute/async", Json{{"script", script}, {"args", args}});
}

void Session::wait_until(const std::string& what, const std::function<bool()>& ready,
                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      if (ready()) return;
    } catch (const WebDriverError& failed) {
      // The page redrew or reloaded under the question: ask again.
      const std::string_view what = failed.what();
      // Only these two errors are retried; any other ends the wait at once.
      if (what.find("stale element") == what.npos && what.find("no such frame") == what.npos) throw;
    }
    // Checked after `ready`, so even a zero time-out asks once, and a success that comes late
    // still counts. A slow command inside `ready` can overrun the deadline.
    if (std::chrono::steady_clock::now() > deadline)
      throw WebDriverError("waited " + std::to_string(timeout.count()) + " ms for " + what +
                           "; the page shows: " + page_text());
    std::this_thread::sleep_for(50ms);
  }
}

std::string Session::page_text() const {
  // The body can be missing while a page loads; that reads as empty text, so waits keep polling.
  const auto text = execute("return document.body ? document.body.innerText : '';");
  return text.is_string() ? text.get<std::string>() : std::string();
}

void Session::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) const {
  wait_until("the text \"" + text + "\"", [&] { return page_text().find(text) != std::string::npos; }, timeout);
}

// The frame requests are nested because a callback runs before its own frame is painted; the
// second one shows that the first frame has gone by.
std::string Session::screenshot() const {
  (void)execute_async(
      "const done = arguments[arguments.length - 1];"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  return decode_base64(command("GET", "/screenshot").get<std::string>());
}

}  // namespace quarvel::e2e
