// The framework's side of one call: sends the reply text to the page once.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "quarvel/framework/context.hpp"
#include "quarvel/framework/invoke.hpp"

namespace quarvel::framework {

namespace refusals {
std::string unanswered(std::string_view command);
}

// `send` takes the reply as JSON text: {"ok": value}, {"err": value} or {"refused": text}.
struct ReplyChannel {
  std::string command;
  std::function<void(std::string reply)> send;
  std::atomic<bool> answered{false};

  ReplyChannel(std::string command, std::function<void(std::string)> send)
      : command(std::move(command)), send(std::move(send)) {}
  ~ReplyChannel();
  void answer(std::string reply);
};

// Made by the bridge; its friendship with Responder ends here.
struct Bridge {
  static Responder responder(std::shared_ptr<ReplyChannel> channel) {
    return Responder(std::move(channel));
  }
};

}  // namespace quarvel::framework
