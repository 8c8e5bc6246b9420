/*
 * Implements the HTTP model's header list and request-target helpers: ASCII case-insensitive
 * lookup, replacement and removal over an ordered field vector, path and host extraction, status
 * reason phrases, and removal of hop-by-hop fields before forwarding. Field order is kept
 * throughout, and repeated fields stay separate entries until set() or remove() collapses them.
 */
#include "qvnimbrel/proxy/http_model.hpp"

#include <algorithm>

namespace qvn::proxy {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Strips only spaces and tabs, the optional whitespace around list elements in field values.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Only A-Z fold to lower case; every other byte, including non-ASCII ones, must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns the value of the first matching field only; get_all() returns the values of repeated
// fields.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals_ascii(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals_ascii(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back(Header{std::move(name), std::move(value)});
}

// The first matching field keeps its position and takes the new value, and later duplicates are
// erased; when no field matches, the new one goes at the end.
void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Header& f) { return iequals_ascii(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back(Header{std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  auto pos = static_cast<std::size_t>(first - fields_.begin());
  fields_.erase(
      std::remove_if(fields_.begin() + static_cast<std::ptrdiff_t>(pos) + 1, fields_.end(),
                     [&](const Header& f) { return iequals_ascii(f.name, name); }),
      fields_.end());
}

// Returns how many fields were erased, zero when none matched.
std::size_t Headers::remove(std::string_view name) {
  auto before = fields_.size();
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Header& f) { return iequals_ascii(f.name, name); }),
                fields_.end());
  return before - fields_.size();
}

std::string RequestHead::path() const {
  std::string_view rest = uri;
  auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos) return "";
    rest.remove_prefix(path_start);
  }
  auto query = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, query);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string RequestHead::uri_host() const {
  std::string_view rest = uri;
  auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return "";
  rest.remove_prefix(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends any userinfo, so an '@' inside the userinfo is not taken as the start of the
  // host.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    host = close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string out(host);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Codes not listed give an empty phrase.
      return "";
  }
}

// Removes the fields named in any Connection value, the fixed hop-by-hop set and Connection
// itself; with keep_upgrade, Upgrade is kept and a single "Connection: upgrade" is appended.
void remove_hop_by_hop(Headers& headers, bool keep_upgrade) {
  // Names listed in Connection are hop-by-hop too.
  std::vector<std::string> listed;
  for (std::string_view value : headers.get_all("Connection")) {
    std::size_t start = 0;
    // A value "a, ,b," yields "a" and "b": empty tokens, including the one after a trailing comma,
    // are skipped, and the loop ends at the last segment that has no comma.
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      std::string_view token = trim_ows(value.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!token.empty()) listed.emplace_back(token);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (const auto& name : listed) {
    // An Upgrade field named in Connection is kept when the upgrade is to be forwarded.
    if (keep_upgrade && (iequals_ascii(name, "upgrade"))) continue;
    headers.remove(name);
  }
  for (std::string_view name : {"Proxy-Connection", "Keep-Alive", "TE", "Trailer",
                                "Transfer-Encoding", "Proxy-Authenticate", "Proxy-Authorization"}) {
    headers.remove(name);
  }
  headers.remove("Connection");
  if (keep_upgrade) {
    // Added after Connection was removed, so it is the only Connection field that goes on.
    headers.add("Connection", "upgrade");
  } else {
    headers.remove("Upgrade");
  }
}

}  // namespace qvn::proxy
