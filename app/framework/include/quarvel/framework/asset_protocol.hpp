// The asset scheme: serving the embedded assets: the path fallbacks, the content type and the page's
// content security policy with the hashes of its scripts and styles added.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/framework/context.hpp"

namespace quarvel::framework {

struct ServedAsset {
  std::string key;
  Bytes body;
  std::string mime;
  std::optional<std::string> csp;  // only for pages
};

// Every "%XX" becomes its byte; bytes that are no UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

std::string prepare_csp(std::string_view policy, const std::vector<PolicyHash>& hashes);

struct AssetFailure {
  int status;  // 404: not even "/index.html" exists; 500: a stored asset does not decode
  std::string message;
};

// `path` as the web view gives it, still percent-encoded.
std::expected<ServedAsset, AssetFailure> serve_asset(const AssetSource& assets,
                                                    const ApplicationConfig& config,
                                                    std::string_view path);

std::string mime_for(std::string_view path, std::span<const std::uint8_t> body);

}  // namespace quarvel::framework
