#include "qvnimbrel/desktop/app_assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace qvn::desktop {

namespace {

// Decodes one whole brotli stream; none when it is not one.
std::optional<std::string> decode_brotli(std::string_view stream) {
  // Holding the decoder in a unique_ptr with its destroy function frees it on every return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 16384> buffer;
  // The decoder advances next_in and lowers available_in as it consumes the whole stream, which is
  // handed over at once.
  std::size_t available_in = stream.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    // Appends only what this round produced. For example, with 16384 bytes of room and 0 left, the
    // full buffer is appended.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Trailing bytes after a complete stream make the whole input invalid.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    // The buffer filled up, so the next round decodes into it again from its start.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the stream ended early
  }
}

}  // namespace

// Each hash is appended after a space; an empty span leaves the base policy unchanged.
std::string content_security_policy(std::span<const std::string_view> script_hashes) {
  std::string policy(kContentSecurityPolicy);
  for (auto hash : script_hashes) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view path) {
  // Linear search where the first exact match wins. A matching entry that fails to decode gives
  // none, the same as no entry.
  for (const auto& entry : table.entries) {
    if (entry.path == path) return decode_brotli(entry.brotli);
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Kind, 8> kKinds = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& kind : kKinds) {
    // The suffix match is case-sensitive, so "INDEX.HTML" falls through to
    // application/octet-stream.
    if (path.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

std::optional<std::string_view> app_path_of(std::string_view uri) {
  constexpr std::string_view kOrigin = "qv://app";
  // substr clamps, so a URI shorter than the origin compares unequal instead of throwing.
  if (uri.substr(0, kOrigin.size()) != kOrigin) return std::nullopt;
  std::string_view rest = uri.substr(kOrigin.size());
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  return rest.substr(0, rest.find_first_of("?#"));
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
  AssetResponse response;
  if (auto bytes = lookup_asset(table, path)) {
    response.status = 200;
    response.body = std::move(*bytes);
  }
  // Both headers are added even when the asset was not found.
  response.headers.emplace_back("Content-Security-Policy",
                                content_security_policy(table.script_hashes));
  response.headers.emplace_back("Content-Type", std::string(content_type_for(path)));
  return response;
}

}  // namespace qvn::desktop
