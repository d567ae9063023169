/*
 * Looks assets up by exact key in a borrowed table and decodes a hit from Brotli afresh on each
 * request. The listing hands out the stored bytes still compressed, while the policy hashes are
 * gathered from a shared list and the lists of the matching page.
 */
#include <brotli/decode.h>

#include "quarvel/app/context.hpp"

namespace quarvel::app {

std::optional<framework::Bytes> AssetTable::get(std::string_view key) const {
  for (const auto& asset : assets_) {
    if (asset.key != key) continue;
    framework::Bytes out;
    auto* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder) return std::nullopt;
    std::size_t available_in = asset.stored.size();
    const std::uint8_t* next_in = asset.stored.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buffer[16384];
    // The decoder asks for more output when the 16 KiB buffer is full, so a 40000-byte asset
    // arrives as 16384, 16384 and 7232 bytes. A request for more input ends the loop, because the
    // whole stream was offered at the start.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::size_t available_out = sizeof buffer;
      std::uint8_t* next_out = buffer;
      result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
      out.insert(out.end(), buffer, next_out);
    }
    BrotliDecoderDestroyInstance(decoder);
    // A damaged or truncated stream answers nothing rather than part of the asset.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetTable::entries() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  for (const auto& asset : assets_) out.emplace_back(asset.key, asset.stored);
  return out;
}

std::vector<framework::PolicyHash> AssetTable::policy_hashes(std::string_view page_key) const {
  // The shared hashes come first; a page without a list of its own gets just these.
  std::vector<framework::PolicyHash> out(global_.begin(), global_.end());
  for (const auto& page : pages_)
    if (page.page == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

}  // namespace quarvel::app
