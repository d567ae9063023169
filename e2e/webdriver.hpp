// A small W3C WebDriver client over libcurl: just what the end-to-end tests use to drive
// the launcher's page as a user would. Every failure throws `WebDriverError`, which
// GoogleTest reports as the test's failure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvel::e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

struct WebDriverError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HttpAnswer {
  long status = 0;
  Json body;
};

// One request to the driver; a transport failure throws.
HttpAnswer http_request(const std::string& method, const std::string& url,
                        const std::optional<Json>& body = std::nullopt,
                        std::chrono::milliseconds timeout = 60s);

class Session;

class Element {
 public:
  void click() const;
  void type(const std::string& text) const;
  void clear() const;
  std::string text() const;
  std::optional<std::string> attribute(const std::string& name) const;
  Json property(const std::string& name) const;
  bool enabled() const;
  const std::string& id() const { return id_; }
  Json reference() const;  // as a script argument

 private:
  friend class Session;
  Element(const Session* session, std::string id) : session_(session), id_(std::move(id)) {}
  const Session* session_;
  std::string id_;
  Json capabilities_;
};

class Session {
 public:
  // Opens a session on the driver at `driver_url` ("http://127.0.0.1:PORT").
  Session(std::string driver_url, const Json& capabilities);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creating a session: the driver's error text when it refuses, or a note when no session
  // came within `timeout`; none when a session was made (and ended again).
  static std::optional<std::string> refused(const std::string& driver_url, const Json& capabilities,
                                            std::chrono::milliseconds timeout);

  // Elements by CSS selector or XPath; `find` waits up to `timeout` for the first match.
  Element find(const std::string& css, std::chrono::milliseconds timeout = 30s) const;
  Element find_xpath(const std::string& xpath, std::chrono::milliseconds timeout = 30s) const;
  std::vector<Element> all(const std::string& css) const;
  // The button whose whole visible text is `label` (white space normalised).
  Element button(const std::string& label, std::chrono::milliseconds timeout = 30s) const;
  bool has(const std::string& css) const { return !all(css).empty(); }

  Json execute(const std::string& script, const Json& args = Json::array()) const;
  // Runs the script with a `done` callback as its last argument and answers what it gets.
  Json execute_async(const std::string& script, const Json& args = Json::array()) const;

  // Polls `ready` until it holds; throws with `what` after `timeout`.
  void wait_until(const std::string& what, const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = 30s) const;
  // The page's whole visible text.
  std::string page_text() const;
  void wait_for_text(const std::string& text, std::chrono::milliseconds timeout = 30s) const;

  // A PNG of the window's page, taken once two animation frames have been drawn.
  std::string screenshot() const;

  // Ends the session (the launcher closes its window); a session already gone is fine.
  void close();
  bool open() const { return !id_.empty(); }
  // The capabilities that the driver answered when the session was made.
  const Json& capabilities() const { return capabilities_; }

  // Raw command on this session.
  Json command(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
               std::chrono::milliseconds timeout = 60s) const;

 private:
  Element find_by(const std::string& strategy, const std::string& value, std::chrono::milliseconds timeout) const;
  std::string driver_url_;
  std::string id_;
  Json capabilities_;
};

}  // namespace quarvel::e2e
