// Custom URI schemes of the web view, answered asynchronously.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::framework {

class App;
struct SchemeReply;

struct SchemeRequest {
  std::string uri;
  std::string path;  // still percent-encoded, without query, "/" for an empty path
  std::string method;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

class SchemeResponder {
 public:
  // Exactly once, from any thread; an unanswered request fails with 500 when the last copy
  // goes.
  void respond(SchemeResponse response);

 private:
  friend struct SchemeReply;
  explicit SchemeResponder(std::shared_ptr<SchemeReply> reply) : reply_(std::move(reply)) {}
  std::shared_ptr<SchemeReply> reply_;
};

using SchemeHandler = std::function<void(const App&, const SchemeRequest&, SchemeResponder)>;

}  // namespace quarvel::framework
