/*
 * Decides how a proxied request is taken in. It finds the request's host, matches it against
 * monitored domains and their subdomains, checks that every listed content encoding is one that
 * can be read, and flags telemetry paths. It also labels a request's app and its api or web tier.
 * ToolsCache holds the unmonitored-tools list read from a file and hands it out as a shared
 * pointer under a mutex. fresh gives back the cached list while it is under two seconds old or the
 * file's stamp is unchanged, and returns null otherwise; refresh rereads the file.
 */
#include "qvnimbrel/pipeline/request_admission.hpp"

#include "qvnimbrel/base/file_stamp.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/detect/vendors.hpp"

namespace qvn::pipeline {

namespace {

bool printable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Tab is allowed; other control bytes and non-ASCII bytes make the value unusable, so such a
    // Host header yields an empty host.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

std::string request_host(const proxy::RequestHead& head) {
  std::string uri_host = head.uri_host();
  if (!uri_host.empty()) return uri_host;
  auto host = head.headers.get("Host");
  if (!host || !printable_header_value(*host)) return {};
  // The port after the first colon is dropped, so "Example.COM:443" becomes "example.com".
  return text::ascii_lower(host->substr(0, host->find(':')));
}

bool should_intercept_host(const std::vector<std::string>& monitored, std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  const std::string name = text::ascii_lower(host);
  for (const auto& m : monitored) {
    if (name == m) return true;
    // A suffix counts only at a dot boundary: "a.example.com" matches "example.com", but
    // "badexample.com" does not.
    if (name.size() > m.size() && name.compare(name.size() - m.size(), m.size(), m) == 0 &&
        name[name.size() - m.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool content_encoding_supported(const proxy::Headers& headers) {
  auto value = headers.get("Content-Encoding");
  if (!value) return true;
  if (!printable_header_value(*value)) return false;
  std::string_view rest = *value;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = text::trim(rest.substr(0, comma));
    // Empty pieces, as in "gzip, ,br", are skipped. "gzip, br" passes, while "compress" fails the
    // whole header.
    if (!piece.empty()) {
      const std::string coding = text::ascii_lower(piece);
      if (coding != "br" && coding != "gzip" && coding != "zstd" && coding != "deflate" &&
          coding != "identity") {
        return false;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

bool is_telemetry_path(std::string_view path) {
  const std::string lower = text::ascii_lower(path);
  for (std::string_view word :
       {"/event_logging", "/telemetry", "/analytics", "/sentry", "/statsig", "/ces/"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string app_label_for_host(std::string_view host) {
  if (host.empty()) return "desktop";
  if (auto label = detect::vendor_label_for_host(host)) return std::string(*label);
  return std::string(host);
}

std::string_view classify_tier(std::string_view host, std::string_view path) {
  const std::string h = text::ascii_lower(host);
  // An "api." host is the api tier whatever its path.
  if (h.starts_with("api.")) return "api";
  const std::string p = text::ascii_lower(path);
  for (std::string_view word :
       {"/v1/", "/chat/completions", "/messages", "/responses", "generatecontent"}) {
    if (p.find(word) != std::string::npos) return "api";
  }
  return "web";
}

std::vector<std::string> vendor_labels() {
  std::vector<std::string> labels;
  for (const auto& vendor : detect::builtin_vendors().vendors) labels.push_back(vendor.label);
  return labels;
}

ToolsCache::ToolsCache(std::filesystem::path tools_path) : path_(std::move(tools_path)) {}

bool ToolsCache::due(Clock::time_point now) const {
  if (!list_) return true;
  // The age is cut to whole seconds, so a list 1.9 seconds old is not due.
  return std::chrono::duration_cast<std::chrono::seconds>(now - read_at_).count() >= 2;
}

ToolsCache::List ToolsCache::fresh(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!due(now)) return list_;
  // This is null when there is no list yet, or when no settled stamp was kept at the last read.
  if (!list_ || !stamp_) return nullptr;
  // A stat of a small file in the user's state directory: far cheaper than the hop to the
  // blocking pool and back that a read costs, which every prompt after two idle seconds paid.
  const std::optional<FileStamp> now_stamp = file_stamp(path_);
  // A failed stat or a changed stamp needs a read; an unchanged stamp starts a new two-second
  // window.
  if (!now_stamp || *now_stamp != *stamp_) return nullptr;
  read_at_ = now;
  return list_;
}

ToolsCache::List ToolsCache::refresh(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Another caller may have refreshed while this one waited for the lock.
  if (!due(now)) return list_;
  // Taken before the read, so that a change made while it reads shows at the next check.
  std::optional<FileStamp> stamp = file_stamp(path_);
  list_ = std::make_shared<const std::vector<std::string>>(
      config::unmonitored_tools(path_, vendor_labels()));
  read_at_ = now;
  // The stamp is kept only when stamp_settled accepts it; otherwise fresh returns null after each
  // window until a later refresh keeps one.
  if (stamp && stamp_settled(*stamp)) {
    stamp_ = stamp;
  } else {
    stamp_.reset();
  }
  return list_;
}

}  // namespace qvn::pipeline
