#include "qvnimbrel/intercept/leftover_setting.hpp"

#include <string>

#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/coverage.hpp"

namespace qvn::intercept {
namespace {

std::string value_of(const DesktopProxySnapshot& setting, std::string_view key) {
  for (const auto& [name, value] : setting.values) {
    if (name == key) return value;
  }
  return {};
}

}  // namespace

bool setting_names_pac(const DesktopProxySnapshot& setting, std::string_view pac_url) {
  if (setting.tool.empty() || pac_url.empty()) return false;
  if (setting.tool == "gsettings") {
    // gsettings prints GVariant text; a URL without quotes or backslashes is printed as it is,
    // between single quotes.
    std::string quoted(1, '\'');
    quoted.append(pac_url);
    quoted.push_back('\'');
    return value_of(setting, "mode") == "'auto'" && value_of(setting, "autoconfig-url") == quoted;
  }
  return value_of(setting, "ProxyType") == "2" &&
         value_of(setting, "Proxy Config Script") == pac_url;
}

Result<bool> clear_setting_naming(std::string_view pac_url, const Platform& platform) {
  // A setting that cannot be read is not known to name it, and is left.
  auto setting = snapshot_desktop_proxy(platform);
  if (!setting || !setting_names_pac(*setting, pac_url)) return false;
  if (auto cleared = clear_pac(platform); !cleared) return cleared.error();
  return true;
}

Result<bool> clear_unserved_pac_setting(const Platform& platform) {
  if (probe_agent_ports(platform).pac_serving) return false;
  return clear_setting_naming(qvn::config::pac_url(platform.uid), platform);
}

}  // namespace qvn::intercept
