// The error record that a failed command hands to the web interface.
#pragma once

#include <string>
#include <tuple>

#include "quarvel/core/error.hpp"
#include "quarvel/proto/json.hpp"

namespace quarvel::app {

// A failure of the desktop framework, by its own text.
struct FrameworkError {
  std::string message;
};

struct CommandError {
  std::string code;
  std::string message;

  // The error's text, and "disk_full" for any full disk, else the variant's code (the
  // service's own code for a service refusal).
  static CommandError from(core::CoreError error);
  // Code "app".
  static CommandError from(FrameworkError error);

  bool operator==(const CommandError&) const = default;
};

}  // namespace quarvel::app

// {"code": ..., "message": ...}
template <>
struct quarvel::proto::json::Record<quarvel::app::CommandError> {
  using E = quarvel::app::CommandError;
  static constexpr std::string_view name = "CommandError";
  static constexpr auto fields =
      std::tuple{required("code", &E::code), required("message", &E::message)};
};
