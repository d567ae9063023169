// Absolute URLs as the WHATWG URL Standard parses and serialises them, and the joining rules
// by which the service client builds its addresses from the base address.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::core::url {

class Parser;

class Url {
 public:
  // None when the text is not an absolute URL.
  static std::optional<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Serialised: a domain in ASCII, an IPv4 address in dotted decimal, IPv6 in brackets.
  const std::optional<std::string>& host() const { return host_; }
  // None for no port and for the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // A URL with an opaque path (such as "mailto:someone@example.com") cannot be a base: the
  // character after its scheme's colon is not "/".
  bool can_be_base() const { return !opaque_; }

  std::string text() const;

  // Appends name=value, both form-encoded, to the query ("&" between pairs).
  void append_query_pair(std::string_view name, std::string_view value);

  bool operator==(const Url&) const = default;

 private:
  friend class Parser;
  friend Url join(const Url& base, std::span<const std::string_view> pieces);

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_ = false;
  std::string opaque_path_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The base with one trailing "/" of its path removed and each piece appended as one path
// segment. Every byte that could add, remove or climb a level or start a query or fragment
// is percent-encoded; pieces "." and ".." are skipped; an empty piece is an empty segment.
// The base's query and fragment stay. The base must be able to serve as a base.
Url join(const Url& base, std::span<const std::string_view> pieces);
Url join(const Url& base, std::initializer_list<std::string_view> pieces);

// Each "%" with two hexadecimal digits as that byte; everything else as it stands.
std::string percent_decode(std::string_view text);

// `join` with the text split at "/" and the empty pieces dropped: the result never leaves
// the base, even for a text that is a full address.
Url join_path(const Url& base, std::string_view path);

}  // namespace quarvel::core::url
