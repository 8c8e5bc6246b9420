// The proxy auto-configuration script and the routing of PAC server requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::pipeline {

// The ports handed to the PAC server and the extension endpoint.
struct ServerPorts {
  std::uint32_t uid = 0;
  std::uint16_t proxy_port = 0;      // the port the intercepting proxy listens on
  std::uint16_t pac_port = 0;        // 20001 + 3n
  std::uint16_t extension_port = 0;  // 20002 + 3n
};

// The host the PAC script sends to the extension endpoint (reserved ".invalid" domain).
inline constexpr std::string_view kSentinelHost = "nimbrel-extension.invalid";
// The search engine whose search and suggestion URLs go through the proxy.
inline constexpr std::string_view kSearchDomain = "google.com";

// "/u/{uid}/proxy.pac"
std::string pac_path(std::uint32_t uid);

// The script for these ports and vendor hosts (sorted, without duplicates).
std::string build_pac_script(const ServerPorts& ports, const std::vector<std::string>& hosts);
// The script served to another OS user's browser.
std::string_view direct_only_pac_script();

enum class PacRoute { own_script, direct_only, not_found };
PacRoute route_pac_request(std::string_view method, std::string_view target,
                           std::string_view pac_path);

// The whole 200 reply carrying a script.
std::string pac_script_reply(std::string_view script);
inline constexpr std::string_view kPacNotFoundReply =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The reply for the bytes of one read of a PAC request (`own_script` is this user's script).
std::string pac_reply_for(std::string_view request_bytes, std::string_view own_script,
                          std::string_view pac_path);

}  // namespace qvn::pipeline
