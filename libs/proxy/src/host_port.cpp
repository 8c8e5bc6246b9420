/*
 * Parses and writes authority texts: it detects IP literals, splits a target into a lower-cased
 * host and a port, and formats them back with IPv6 brackets and the default port left out.
 */
#include "host_port.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "qvnimbrel/base/text.hpp"

namespace qvn::proxy {

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  // inet_pton accepts only complete address text, so names and bracketed forms fail; 16 bytes hold
  // the binary form of either family.
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool split_authority(std::string_view authority, std::uint16_t default_port, std::string& host,
                     std::uint16_t& port) {
  std::string_view h = authority;
  std::string_view p;
  // "[::1]:8443" gives host "::1" and port text "8443"; any text after ']' must start with ':'.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = h.substr(close + 1);
    h = h.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
    }
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits, so "a.com:" gives an empty port text and therefore the default port.
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.empty()) return false;
  port = default_port;
  if (!p.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // "0", "80x" and "70000" all fail.
    if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) {
      return false;
    }
    port = static_cast<std::uint16_t>(value);
  }
  host = text::ascii_lower(h);
  return true;
}

std::string certificate_name(const std::string& host) {
  if (host.size() > 1 && host.back() == '.') return host.substr(0, host.size() - 1);
  return host;
}

std::string authority_text(const std::string& host, std::uint16_t port,
                           std::uint16_t default_port) {
  // ("::1", 8443, 443) gives "[::1]:8443"; ("a.com", 443, 443) gives "a.com".
  const bool v6 = host.find(':') != std::string::npos;
  std::string out;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  if (port != default_port) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

}  // namespace qvn::proxy
