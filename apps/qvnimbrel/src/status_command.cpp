// `qvnimbrel status`: interception coverage and proxy liveness.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "commands.hpp"
#include "console.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/intercept/intercept.hpp"
#include "qvnimbrel/intercept/platform.hpp"
#include "qvnimbrel/pipeline/request_admission.hpp"
#include "socket_address.hpp"

namespace qvn::cli {
namespace {

// "yes" or "no"; a system store copy that could not be looked at is neither: it may be there.
std::string ca_trust_text(bool trusted) {
  if (trusted) return "yes";
  const std::filesystem::path file = intercept::Platform::current().system_store_file;
  struct stat st {};
  const int error = ::stat(file.c_str(), &st) == 0 ? 0 : errno;
  if (error == 0 || error == ENOENT || error == ENOTDIR) return "no";
  return "unknown (" + file.string() + " cannot be read: " + os_error_text(error) + ")";
}

}  // namespace

void status_command(std::uint16_t proxy_port) {
  banner("status");
  const intercept::Coverage cov = intercept::coverage(intercept::user_intercept_targets());
  out_line("  CA trusted:        " + ca_trust_text(cov.ca_trusted));
  if (cov.services.empty()) {
    out_line("  Network services:  (none reported — unsupported platform?)");
  } else {
    out_line("  Network services:");
    for (const auto& s : cov.services) {
      out_line("    - " + qvn::text::pad_right(s.service, 20) + " " +
               (s.covered ? "covered" : "NOT covered"));
    }
  }
  const bool intercepting = intercept::interception_in_place(cov);
  // Traffic that reaches the proxy is still passed on unchecked when tools.json leaves every
  // AI tool unmonitored, as a new installation does.
  const bool no_tool_checked =
      intercepting &&
      config::monitored_tool_count(config::tools_path(), pipeline::vendor_labels()) == 0;
  const char* overall = !intercepting     ? "not protected"
                        : no_tool_checked ? "not protected (no AI tool is checked)"
                                          : "protected";
  out_line(std::string("  Overall:           ") + overall);
  const PortProbe probe = probe_tcp(SocketAddress::loopback_v4(proxy_port));
  // Another user's listener on this user's port is not this user's proxy.
  std::string state = "not listening";
  if (probe.own_user()) {
    state = "listening";
  } else if (probe.foreign()) {
    state = probe.owner ? "held by another user (uid " + std::to_string(*probe.owner) + ")"
                        : "held by a process whose user could not be read";
  }
  out_line("  Proxy port " + std::to_string(proxy_port) + ":   " + state);

  // A desktop setting that names this user's PAC address while no PAC server of this user
  // serves it (after a crash, or with another user on that port) sends this user's browsers
  // nowhere or to whoever binds the port next: it is said, with the way to turn it off.
  const std::uint32_t uid = config::current_uid();
  const SocketAddress pac_at = SocketAddress::loopback_v4(config::agent_ports(uid).pac);
  const auto names_pac = [&] {
    const auto setting = intercept::snapshot_desktop_proxy();
    return setting && intercept::setting_names_pac(*setting, config::pac_url(uid));
  };
  if (!cov.pac_serving && names_pac()) {
    const PortProbe pac = probe_tcp(pac_at);
    std::string holder;
    if (pac.foreign()) {
      holder = foreign_holder_text(pac, pac_at.text());
    } else if (pac.own_user()) {
      holder = "a process of this user that does not serve this user's PAC script holds " +
               pac_at.text();
    } else {
      holder = "nothing listens on " + pac_at.text();
    }
    out_line("  Desktop proxy:     names this user's PAC address, but " + holder +
             " — `qvnimbrel stop` turns the setting off");
  }
}

}  // namespace qvn::cli
