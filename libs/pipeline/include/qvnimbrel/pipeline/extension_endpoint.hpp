// The browser-extension event endpoint: request reading, routing and the stored event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvnimbrel/events/events_store.hpp"

namespace qvn::pipeline {

inline constexpr std::string_view kExtensionEventPath = "/v1/extension_event";
inline constexpr std::size_t kExtensionRequestLimit = 16384;
inline constexpr std::size_t kExtensionReadChunk = 2048;

struct ExtensionRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names trimmed, lower-cased
  std::string body;
};

// Collects the bytes of one request as they arrive.
class ExtensionRequestReader {
 public:
  enum class State { need_more, complete, bad_request };

  // Appends one read's bytes (an empty chunk means the client closed its side).
  State feed(std::string_view chunk);
  State state() const { return state_; }
  // Valid once Complete.
  const ExtensionRequest& request() const { return request_; }

 private:
  State parse_head();

  State state_ = State::need_more;
  std::string buffer_;
  std::size_t head_end_ = std::string::npos;  // offset of the blank line
  std::uint64_t content_length_ = 0;
  ExtensionRequest request_;
};

std::vector<std::pair<std::string, std::string>> parse_extension_headers(
    const std::vector<std::string_view>& lines);
// An unsigned 64-bit decimal with an optional leading "+"; anything else gives 0.
std::uint64_t parse_extension_content_length(std::string_view value);

struct ExtensionRoute {
  enum class Kind { preflight, store, forbidden, not_found, bad_request };
  Kind kind = Kind::not_found;
  events::Event event;  // for Store
};
ExtensionRoute route_extension_request(const ExtensionRequest& request);

// Nothing when the body is not one JSON document.
std::optional<events::Event> parse_extension_event(std::string_view body);
// The host of a page URL as the extension event stores it.
std::string extension_url_host(std::string_view url);

// "204 No Content", "403 Forbidden", "404 Not Found" or "400 Bad Request".
std::string_view extension_status_text(ExtensionRoute::Kind kind);
std::string extension_reply(std::string_view status_text);

}  // namespace qvn::pipeline
