// The account state shown to the web interface: whether this computer's device key belongs
// to a profile and whether the service still accepts it. The account operations themselves
// are methods of Launcher, defined in account.cpp.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quarvel/proto/api.hpp"
#include "quarvel/proto/json.hpp"

namespace quarvel::core {

class Account {
 public:
  // The variants, in their fixed order.
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  struct NoProfile {
    bool operator==(const NoProfile&) const = default;
  };
  struct SignedIn {
    proto::api::Profile profile;
    bool operator==(const SignedIn&) const = default;
  };
  struct Removed {
    bool operator==(const Removed&) const = default;
  };
  struct Banned {
    bool operator==(const Banned&) const = default;
  };

  using Variant = std::variant<Unknown, NoProfile, SignedIn, Removed, Banned>;

  Account() = default;
  // clang-format off
  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, Account>)
  Account(V&& variant) : value_(std::forward<V>(variant)) {}
  // clang-format on

  const Variant& variant() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  // The profile while signed in, else none.
  const proto::api::Profile* profile() const;
  // "unknown", "no_profile", "signed_in", "removed" or "banned".
  std::string_view state_name() const;

  // Equal variants, and for SignedIn the three profile texts equal byte for byte: the
  // test that decides whether an account event is due.
  bool operator==(const Account&) const = default;

 private:
  Variant value_;
};

}  // namespace quarvel::core

// The wire form: {"state": name}, and "profile" after it while signed in. Only written.
template <>
struct quarvel::proto::json::Codec<quarvel::core::Account> {
  static Result<Value> write(const quarvel::core::Account& account);
};
