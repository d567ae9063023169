// One call of the page: a command name, its JSON arguments and a responder that answers
// the page's promise exactly once, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/framework/acl.hpp"

namespace quarvel::framework {

class App;
struct ReplyChannel;

class Responder {
 public:
  // Fulfils the promise with a JSON value.
  void resolve(const nlohmann::ordered_json& value);
  // The same with JSON text the caller wrote already (compact, valid).
  void resolve_json(std::string json_text);
  // Rejects the promise with a JSON value: a command's own failure ({code, message}).
  void reject(const nlohmann::ordered_json& value);
  void reject_json(std::string json_text);
  // Rejects with a plain text: a refusal of the framework.
  void reject_text(std::string text);

  // Unanswered when the last copy goes: the call is rejected with a plain text.
  ~Responder();
  Responder(const Responder&) = default;
  Responder(Responder&&) noexcept = default;
  Responder& operator=(const Responder&) = default;
  Responder& operator=(Responder&&) noexcept = default;

 private:
  friend struct ReplyChannel;
  friend struct Bridge;
  explicit Responder(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<ReplyChannel> channel_;
};

struct Invocation {
  std::string command;
  nlohmann::ordered_json args;  // always an object
  std::string window;           // label of the calling window
  std::string webview;
  std::vector<CommandGrant> grants;  // what the gate attached; own commands ignore it
  Responder responder;
};

// Returns false when it has no command of that name; the framework then answers
// "Command {} not found".
using CommandHandler = std::function<bool(const App&, Invocation&)>;

// The framework's own refusal texts.
namespace refusals {
std::string not_found(std::string_view command);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
}  // namespace refusals

}  // namespace quarvel::framework
