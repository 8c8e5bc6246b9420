// Which proxied requests are inspected: the request host, the monitored hosts, supported
// content codings, telemetry paths, the tool label and tier of a request, and the cache of
// the user's unmonitored tools (tools.json).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/file_stamp.hpp"
#include "qvnimbrel/proxy/http_model.hpp"

namespace qvn::pipeline {

// The URI's host when the URI has an authority, else the first Host header (printable
// bytes only, cut at its first colon); lower-cased. Empty when there is neither.
std::string request_host(const proxy::RequestHead& head);

// True when `host` (trailing dots removed, ASCII lower-cased) is one of `monitored` or a
// dot-separated subdomain of one.
bool should_intercept_host(const std::vector<std::string>& monitored, std::string_view host);

// True without Content-Encoding; else when every coding listed in the FIRST header is one of
// br, gzip, zstd, deflate and identity (case-insensitive, blanks skipped).
bool content_encoding_supported(const proxy::Headers& headers);

// Paths of analytics and telemetry endpoints (case-insensitive substrings).
bool is_telemetry_path(std::string_view path);

// "desktop" for an empty host, else the vendor label of the host, else the host itself.
std::string app_label_for_host(std::string_view host);

// "api" for hosts starting with "api." or API-looking paths, else "web".
std::string_view classify_tier(std::string_view host, std::string_view path);

// The labels of every vendor row, in table order (repeats kept).
std::vector<std::string> vendor_labels();

// The unmonitored tools of tools.json, re-read when the cached list is two whole seconds old
// and the file has changed since it was read (another identity, size, modification or change
// time; a file changed within a second of its read is read again regardless, since a second
// change in the same clock tick would leave its times as they were).
// A missing file is created with every vendor label (so nothing is inspected on a first run).
class ToolsCache {
 public:
  using List = std::shared_ptr<const std::vector<std::string>>;
  using Clock = std::chrono::steady_clock;

  explicit ToolsCache(std::filesystem::path tools_path);

  // The cached list when it is still fresh, or when it is due and the file is as it was read
  // (one stat, no read); null when a read is due.
  List fresh(Clock::time_point now = Clock::now());
  // The list, reading the file first when it is due. Blocking: call it off the event loop.
  List refresh(Clock::time_point now = Clock::now());

 private:
  bool due(Clock::time_point now) const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  List list_;
  Clock::time_point read_at_{};
  std::optional<FileStamp> stamp_;  // of the file as read; none when it may have changed since
};

}  // namespace qvn::pipeline
