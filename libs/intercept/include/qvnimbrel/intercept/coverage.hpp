// Coverage: which desktop settings and proxy variables route to this user's PAC script
// or proxy, whether the CA is trusted, and whether the proxy and PAC server answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/base/socket_owner.hpp"
#include "qvnimbrel/intercept/desktop.hpp"
#include "qvnimbrel/intercept/platform.hpp"

namespace qvn::intercept {

struct ServiceCoverage {
  std::string service;  // "gnome", "kde" or "env"
  bool covered = false;
  bool operator==(const ServiceCoverage&) const = default;
};

struct Coverage {
  bool ca_trusted = false;
  std::vector<ServiceCoverage> services;
  bool proxy_listening = false;
  bool pac_serving = false;
};

// Interception fully in place, the one rule by which `qvnimbrel status`, the window and the
// tray call this user protected: the CA trusted, at least one service found and every service
// found covered, the proxy and the PAC server up.
bool interception_in_place(const Coverage& coverage);

// {"ca_trusted":..,"services":[{"service":..,"covered":..}],"proxy_listening":..,
//  "pac_serving":..} in this key order.
Json coverage_to_json(const Coverage& coverage);

// Never fails: every measurement that cannot be made counts as false.
Coverage coverage(const InterceptTargets& targets, const Platform& platform = Platform::current());

// Which desktop tools the session has, learned once (detect_desktop): a session's desktop
// does not change while it runs.
struct DesktopKind {
  DesktopBackends backends;
  // The detection met a failing gsettings: learn it again next time.
  bool settled() const { return backends.gnome_fault.empty(); }
};
DesktopKind learn_desktop_kind(const Platform& platform = Platform::current());
// coverage() with the desktop's kind known: the detection's own programs are not run again,
// only those that read the settings.
Coverage coverage(const InterceptTargets& targets, const DesktopKind& kind,
                  const Platform& platform = Platform::current());

struct AgentPortsProbe {
  bool proxy_listening = false;
  bool pac_serving = false;
};
// Connects to the proxy port (150 ms) and fetches this user's PAC script (1 s connect,
// 1 s per read), looking for its owner line "// quorvel-user: {uid}". A port counts only when
// the process that listens on it is this user's: another user may bind this user's ports
// first, and its listener is never taken for this user's agent.
AgentPortsProbe probe_agent_ports(const Platform& platform = Platform::current());

// A TCP connection to 127.0.0.1:port is made within `timeout` (it is closed at once).
bool port_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

enum class LoopbackFamily { ipv4, ipv6 };

// A TCP connection to 127.0.0.1:port (or [::1]:port) made within `timeout`, and whose process
// listens there (it is closed at once). Blocks for the connect and a read of the kernel's
// socket tables.
PortProbe probe_port(std::uint16_t port, std::chrono::milliseconds timeout,
                     LoopbackFamily family = LoopbackFamily::ipv4);

// Every NSS database of the user (user database, Firefox profiles) lists the CA.
bool nss_trusts_ca(const Platform& platform = Platform::current());
// Whether `certutil -L` of `db` lists the CA nickname; the error holds certutil's output
// when the listing fails.
Result<bool> nss_lists_ca(const std::string& db, const Platform& platform = Platform::current());
// True as soon as one database's listing fails or lacks the CA nickname.
bool nss_missing_ca(const std::vector<std::string>& databases,
                    const Platform& platform = Platform::current());
// Some line of a `certutil -L` listing starts with `nickname` then white space or its end.
bool certutil_lists_nickname(std::string_view listing, std::string_view nickname);
// Which loopback host a proxy variable's value names with exactly `port`: "127.0.0.1",
// "[::1]" (or "::1"), "localhost" (which a client may take for either), or none of them.
enum class ProxyEnvHost { none, ipv4, ipv6, localhost };
ProxyEnvHost proxy_env_host(std::string_view value, std::uint16_t port);

}  // namespace qvn::intercept
