// The front end's files as the shell serves them under qv://app/: the table compiled into
// the program, the content security policy that goes out with every response, and the
// response for a path. Nothing is read from disk at run time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::desktop {

// One file: its absolute path ("/index.html", "/assets/…") and its bytes as one brotli
// stream.
struct AssetEntry {
  std::string_view path;
  std::string_view brotli;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // 'sha256-<base64>' of each module script the entry page loads, in document order.
  std::span<const std::string_view> script_hashes;
};

// The policy of every page, 93 characters; the script hash list is added to script-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'";

// kContentSecurityPolicy with " " and each hash appended, in order.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

// The decoded bytes of the entry for `path`; none when there is no such entry (or its
// stream does not decode).
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view path);

// The Content-Type for a path, by its extension.
std::string_view content_type_for(std::string_view path);

// The path of a qv://app/ address without its query or fragment; none for any other
// scheme or host.
std::optional<std::string_view> app_path_of(std::string_view uri);

struct AssetResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
};

// 200 with the decoded bytes, or 404 with an empty body; either way with the
// Content-Security-Policy and Content-Type headers.
AssetResponse serve_asset(const AssetTable& table, std::string_view path);

}  // namespace qvn::desktop
