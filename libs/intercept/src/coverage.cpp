/*
 * Measures how far interception is in place for this user: whether the desktop proxy setting
 * (GNOME or KDE) or a proxy environment variable leads to the agent, whether every NSS database
 * lists the CA or the system store holds a copy, and whether the agent's proxy and PAC ports
 * answer. coverage_of gathers these into one Coverage. The two public coverage overloads differ
 * only in where the desktop back-ends come from: detected afresh, or taken from a DesktopKind
 * learned earlier, with just the GNOME mode queried again. interception_in_place reduces a
 * Coverage to one answer, and coverage_to_json renders it. The NSS checks run certutil -L on each
 * database and look for the CA's nickname in the listing.
 */
#include "qvnimbrel/intercept/coverage.hpp"

#include <array>
#include <optional>

#include "presence.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/tools.hpp"
#include "qvnimbrel/intercept/trust.hpp"
#include "text_lines.hpp"

namespace qvn::intercept {
namespace {

const std::string kSchema = "org.gnome.system.proxy";

// Removes every leading and trailing `c`, not just one: "''auto''" becomes "auto", and a text made
// only of `c` becomes empty.
std::string_view strip_all(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// gsettings prints GVariant text: 'auto'
std::string gsettings_value(std::string_view output) {
  // Single quotes are stripped before double quotes, so both 'auto' and "auto" give auto.
  return std::string(strip_all(strip_all(qvn::text::trim(output), '\''), '"'));
}

// `mode`: what the detection's query of the mode printed, so that it runs once.
bool gnome_covered(const InterceptTargets& targets, const Platform& platform,
                   const std::string& mode) {
  // The URL is queried even when the mode is not auto, because the query runs before the
  // comparison; covered needs mode auto and a URL equal to targets.pac_url.
  ToolOutput url = run_tool("gsettings", {"get", kSchema, "autoconfig-url"}, platform);
  return gsettings_value(mode) == "auto" && gsettings_value(url.output) == targets.pac_url;
}

// A missing kreadconfig counts as not covered. Coverage also needs both reads to succeed,
// ProxyType to trim to "2" (the value set_desktop_proxy writes) and the script to equal the PAC
// URL.
bool kde_covered(const InterceptTargets& targets, const Platform& platform) {
  auto tool = find_kde_config_tool("kreadconfig", platform);
  if (!tool) return false;
  auto read_key = [&](const char* key) {
    return run_tool(*tool, {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key},
                    platform);
  };
  ToolOutput type = read_key("ProxyType");
  ToolOutput script = read_key("Proxy Config Script");
  return type.success && qvn::text::trim(type.output) == "2" && script.success &&
         qvn::text::trim(script.output) == targets.pac_url;
}

// How long the [::1] probe may wait, so that checking coverage stays quick.
constexpr std::chrono::milliseconds kIpv6ProbeTimeout{150};

// A variable leads to the agent only where the agent listens: 127.0.0.1, where `start` runs
// it. Another user may listen on [::1] with the same port, so [::1] counts only while a
// process of this user's listens there, and "localhost" (a client may take [::1] first) the
// same.
bool env_covered(const Platform& platform) {
  // The proxy port that agent_ports assigns to this process's uid; a variable naming any other
  // port never counts.
  const std::uint16_t port = qvn::config::agent_ports(platform.uid).proxy;
  // The probe runs at most once per call, and only if some variable names [::1] or localhost.
  std::optional<bool> own_on_ipv6;  // probed once, when a variable asks for it
  auto ipv6_is_own = [&] {
    if (!own_on_ipv6) {
      own_on_ipv6 = probe_port(port, kIpv6ProbeTimeout, LoopbackFamily::ipv6).own_user();
    }
    return *own_on_ipv6;
  };
  // Both spellings of each variable are read. The first one that points at the agent settles the
  // answer.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
    auto value = platform.get(name);
    // Unset values and values that are not valid UTF-8 are passed over.
    if (!value || !qvn::text::is_valid_utf8(*value)) continue;
    switch (proxy_env_host(*value, port)) {
      case ProxyEnvHost::ipv4:
        return true;
      case ProxyEnvHost::ipv6:
      case ProxyEnvHost::localhost:
        if (ipv6_is_own()) return true;
        break;
      case ProxyEnvHost::none:
        break;
    }
  }
  return false;
}

// Accepts an optional '+', then decimal digits only. It fails as soon as the running value passes
// 65535, so "70000" fails at its fifth digit instead of overflowing. "+8080" and "08080" both give
// 8080, and "" or "+" alone fail.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Declared here so that the public coverage overloads can call it; its definition follows them in
// a second unnamed namespace.
Coverage coverage_of(const InterceptTargets& targets, const DesktopBackends& desktop,
                     const Platform& platform);

// The user database followed by every Firefox profile; nothing without HOME.
std::vector<std::string> user_nss_databases(const Platform& platform) {
  auto user = user_nss_db(platform);
  if (!user) return {};
  std::vector<std::string> databases{*user};
  for (std::string& profile : firefox_profiles(platform)) databases.push_back(std::move(profile));
  return databases;
}

}  // namespace

// Needs at least one service and every service covered. For example, gnome and env both covered,
// with the CA trusted and both ports up, gives true; an empty service list gives false even when
// everything else holds.
bool interception_in_place(const Coverage& coverage) {
  std::size_t covered = 0;
  for (const auto& service : coverage.services) covered += service.covered ? 1 : 0;
  return coverage.ca_trusted && covered >= 1 && covered == coverage.services.size() &&
         coverage.proxy_listening && coverage.pac_serving;
}

Json coverage_to_json(const Coverage& coverage) {
  Json services = Json::array();
  for (const ServiceCoverage& s : coverage.services) {
    Json entry = Json::object();
    entry["service"] = s.service;
    entry["covered"] = s.covered;
    services.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["ca_trusted"] = coverage.ca_trusted;
  out["services"] = std::move(services);
  out["proxy_listening"] = coverage.proxy_listening;
  out["pac_serving"] = coverage.pac_serving;
  return out;
}

Coverage coverage(const InterceptTargets& targets, const Platform& platform) {
  return coverage_of(targets, detect_desktop(platform), platform);
}

Coverage coverage(const InterceptTargets& targets, const DesktopKind& kind,
                  const Platform& platform) {
  // A copy, so the caller's DesktopKind keeps the mode it was learned with.
  DesktopBackends desktop = kind.backends;
  if (desktop.gnome_usable()) {
    // The kind is known; the mode is what may have changed since.
    desktop.gnome_mode = run_tool("gsettings", {"get", kSchema, "mode"}, platform).output;
  }
  return coverage_of(targets, desktop, platform);
}

DesktopKind learn_desktop_kind(const Platform& platform) {
  DesktopKind kind;
  kind.backends = detect_desktop(platform);
  return kind;
}

namespace {

// At most one desktop service is recorded: GNOME when usable, otherwise KDE. "env" is appended
// only when covered, so an uncovered variable never counts against interception_in_place.
Coverage coverage_of(const InterceptTargets& targets, const DesktopBackends& desktop,
                     const Platform& platform) {
  Coverage result;
  if (desktop.gnome_usable()) {
    result.services.push_back({"gnome", gnome_covered(targets, platform, desktop.gnome_mode)});
  } else if (desktop.kde_usable()) {
    result.services.push_back({"kde", kde_covered(targets, platform)});
  }
  if (env_covered(platform)) result.services.push_back({"env", true});

  // A system store copy that could not be looked at is not counted as trust: `status` says
  // it is unknown.
  result.ca_trusted = nss_trusts_ca(platform) || look_for(platform.system_store_file).present;

  // Both the proxy and the PAC port come from one probe.
  AgentPortsProbe ports = probe_agent_ports(platform);
  result.proxy_listening = ports.proxy_listening;
  result.pac_serving = ports.pac_serving;
  return result;
}

}  // namespace

// True only with HOME set and the CA listed in the user database and in every Firefox profile
// database.
bool nss_trusts_ca(const Platform& platform) {
  auto databases = user_nss_databases(platform);
  if (databases.empty()) return false;
  return !nss_missing_ca(databases, platform);
}

// A certutil -L that fails is an error, not a "not listed", so callers can tell the two apart.
Result<bool> nss_lists_ca(const std::string& db, const Platform& platform) {
  ToolOutput listing = run_tool("certutil", {"-d", db, "-L"}, platform);
  if (!listing.success) {
    return Error("certutil -L failed: " + listing.failure_text());
  }
  return certutil_lists_nickname(listing.output, kCaNickname);
}

// A database whose listing fails counts as missing the CA. An empty list is never missing
// anything.
bool nss_missing_ca(const std::vector<std::string>& databases, const Platform& platform) {
  for (const std::string& db : databases) {
    if (!nss_lists_ca(db, platform).value_or(false)) return true;
  }
  return false;
}

// A line matches when, after its leading white space, it starts with the nickname followed by the
// end of the line or a white-space code point. With nickname "Agent CA", the line "Agent CA
// CT,C,C" matches but "Agent CA2 ..." does not.
bool certutil_lists_nickname(std::string_view listing, std::string_view nickname) {
  for (std::string_view line : raw_lines(listing)) {
    std::string_view t = qvn::text::trim_start(line);
    if (t.substr(0, nickname.size()) != nickname) continue;
    std::string_view rest = t.substr(nickname.size());
    if (rest.empty()) return true;
    std::size_t pos = 0;
    if (qvn::text::is_white_space(qvn::text::next_code_point(rest, pos))) return true;
  }
  return false;
}

ProxyEnvHost proxy_env_host(std::string_view value, std::uint16_t port) {
  std::string_view v = qvn::text::trim(value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  std::string lowered = qvn::text::to_lower(v);
  std::string_view t = lowered;
  if (t.empty()) return ProxyEnvHost::none;
  if (std::size_t scheme = t.find("://"); scheme != std::string_view::npos) {
    t.remove_prefix(scheme + 3);
  }
  // Drops any path after the authority.
  t = t.substr(0, t.find('/'));
  // The last '@' ends any user name and password, which may themselves hold '@'.
  if (std::size_t at = t.rfind('@'); at != std::string_view::npos) t.remove_prefix(at + 1);
  // The last colon is taken so that the colons inside "[::1]" stay in the host: "[::1]:8080" gives
  // host "[::1]".
  std::size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return ProxyEnvHost::none;
  std::uint16_t parsed = 0;
  if (!parse_port(t.substr(colon + 1), parsed) || parsed != port) return ProxyEnvHost::none;
  std::string_view host = t.substr(0, colon);
  if (host == "127.0.0.1") return ProxyEnvHost::ipv4;
  if (host == "::1" || host == "[::1]") return ProxyEnvHost::ipv6;
  if (host == "localhost") return ProxyEnvHost::localhost;
  return ProxyEnvHost::none;
}

}  // namespace qvn::intercept
