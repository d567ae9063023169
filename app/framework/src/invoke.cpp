/*
 * Turns the outcome of a command into one JSON reply for the page. A Responder wraps its value as
 * ok, err or refused and hands the text to its ReplyChannel, which sends the first answer and
 * drops later ones. A channel destroyed unanswered sends a refusal itself, so the page is not left
 * waiting.
 */
#include "quarvel/framework/invoke.hpp"

#include "reply.hpp"

namespace quarvel::framework {

ReplyChannel::~ReplyChannel() {
  if (!answered.exchange(true)) send(R"({"refused":)" + Json(refusals::unanswered(command)).dump() + "}");
}

void ReplyChannel::answer(std::string reply) {
  // The exchange tests and sets the flag in one step, so of two threads answering at once just one
  // sends.
  if (answered.exchange(true)) return;
  send(std::move(reply));
}

void Responder::resolve(const nlohmann::ordered_json& value) { resolve_json(value.dump()); }
// The text is spliced in unquoted, so it must already be valid JSON: 5 gives {"ok":5}.
void Responder::resolve_json(std::string json_text) {
  channel_->answer(R"({"ok":)" + json_text + "}");
}
void Responder::reject(const nlohmann::ordered_json& value) { reject_json(value.dump()); }
void Responder::reject_json(std::string json_text) {
  channel_->answer(R"({"err":)" + json_text + "}");
}
void Responder::reject_text(std::string text) {
  channel_->answer(R"({"refused":)" + Json(std::move(text)).dump() + "}");
}
Responder::~Responder() = default;

namespace refusals {

std::string not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string unanswered(std::string_view command) {
  return "command " + std::string(command) + " ended without an answer";
}

}  // namespace refusals

}  // namespace quarvel::framework
