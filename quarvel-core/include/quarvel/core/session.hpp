// The session file handed to a started game through QUARVEL_SESSION.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "quarvel/core/files.hpp"
#include "quarvel/proto/api.hpp"
#include "quarvel/proto/json.hpp"

namespace quarvel::core {

// All seven keys are required when read.
struct SessionFile {
  std::uint32_t format = 1;
  std::string game;
  // The service base address without trailing "/".
  std::string service;
  proto::api::Profile user;
  // The user's cached picture as text, or empty when there is none.
  std::string picture_file;
  // Empty, with ticket_expires 0, when no ticket is at hand.
  std::string ticket;
  std::int64_t ticket_expires = 0;

  bool operator==(const SessionFile&) const = default;
};

// The ticket is a credential: the file is never readable by other users, not even while it
// is being replaced.
template <>
inline constexpr bool files::holds_secret<SessionFile> = true;

}  // namespace quarvel::core

template <>
struct quarvel::proto::json::Record<quarvel::core::SessionFile> {
  using S = quarvel::core::SessionFile;
  static constexpr std::string_view name = "SessionFile";
  static constexpr auto fields = std::tuple{required("format", &S::format),
                                            required("game", &S::game),
                                            required("service", &S::service),
                                            required("user", &S::user),
                                            required("picture_file", &S::picture_file),
                                            required("ticket", &S::ticket),
                                            required("ticket_expires", &S::ticket_expires)};
};
