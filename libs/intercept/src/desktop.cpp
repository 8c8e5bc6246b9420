#include "qvnimbrel/intercept/desktop.hpp"

#include <string>
#include <utility>
#include <vector>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/tools.hpp"

namespace qvn::intercept {
namespace {

const std::string kSchema = "org.gnome.system.proxy";
const std::vector<std::string> kKdeGroup = {"--file", "kioslaverc", "--group", "Proxy Settings",
                                            "--key"};

std::vector<std::string> kde_args(const std::string& key, const std::string& value) {
  std::vector<std::string> args = kKdeGroup;
  args.push_back(key);
  args.push_back(value);
  return args;
}

std::string no_desktop_reason(const Platform& platform) {
  DesktopBackends fresh = detect_desktop(platform);
  if (fresh.has_gsettings) {
    return "gsettings is present but org.gnome.system.proxy is not \u2014 this is not a GNOME "
           "desktop (glib installs gsettings anywhere).";
  }
  if (fresh.has_kwriteconfig) {
    return "kwriteconfig is present but this is not a running KDE session, so KDE's proxy "
           "settings would not be read.";
  }
  return "No desktop proxy configuration this agent can set was found (looked for GNOME "
         "gsettings and KDE kwriteconfig).";
}

std::string manual_instructions(const InterceptTargets& targets, const Platform& platform) {
  return "Set your session or browser proxy to automatic configuration with this URL:\n    " +
         targets.pac_url +
         "\nOr export a proxy for the programs you want covered:\n    export "
         "https_proxy=http://127.0.0.1:" +
         std::to_string(qvn::config::agent_ports(platform.uid).proxy) +
         "\nQuorvel reads that variable and will report the surface as covered; it never sets it "
         "for you, because it belongs to your shell profile rather than to us.";
}

// "{tool} {key} failed: {output}" on one line, as the set-up reports a failed setting.
std::string setting_failed(const std::string& tool, const std::string& key, const ToolOutput& out) {
  return tool + " " + key + " failed: " + std::string(qvn::text::trim(out.output));
}

Result<void> all_written(const std::string& context, const std::vector<std::string>& failed) {
  if (failed.empty()) return ok();
  std::string text = context;
  for (std::size_t i = 0; i < failed.size(); ++i) text += (i ? "; " : "") + failed[i];
  return Error(std::move(text));
}

}  // namespace

DesktopBackends detect_desktop(const Platform& platform) {
  DesktopBackends found;
  found.has_gsettings = run_tool("gsettings", {"--version"}, platform).success;
  if (found.has_gsettings) {
    ToolOutput mode = run_tool("gsettings", {"get", kSchema, "mode"}, platform);
    found.gnome_proxy = mode.success;
    found.gnome_mode = std::move(mode.output);
  }
  found.has_kwriteconfig = find_kde_config_tool("kwriteconfig", platform).has_value();
  auto kde = platform.get("KDE_FULL_SESSION");
  found.kde_session = kde && qvn::text::ascii_iequals(*kde, "true");
  return found;
}

Result<void> set_desktop_proxy(const InterceptTargets& targets, const Platform& platform) {
  DesktopBackends found = detect_desktop(platform);
  if (found.gnome_usable()) {
    ToolOutput url =
        run_tool("gsettings", {"set", kSchema, "autoconfig-url", targets.pac_url}, platform);
    if (!url.success) return Error("gsettings set autoconfig-url failed: " + url.output);
    ToolOutput mode = run_tool("gsettings", {"set", kSchema, "mode", "auto"}, platform);
    if (!mode.success) return Error("gsettings set mode failed: " + mode.output);
    return ok();
  }
  if (found.kde_usable()) {
    auto tool = find_kde_config_tool("kwriteconfig", platform);
    if (!tool) return Error("kwriteconfig not found \u2014 cannot configure the KDE proxy");
    ToolOutput script = run_tool(*tool, kde_args("Proxy Config Script", targets.pac_url), platform);
    if (!script.success) return Error(*tool + " Proxy Config Script failed: " + script.output);
    ToolOutput type = run_tool(*tool, kde_args("ProxyType", "2"), platform);
    if (!type.success) return Error(*tool + " ProxyType failed: " + type.output);
    return ok();
  }
  return Error(no_desktop_reason(platform) + "\n\n" + manual_instructions(targets, platform));
}

Result<void> clear_pac(const Platform& platform) {
  DesktopBackends found = detect_desktop(platform);
  std::vector<std::string> failed;
  if (found.gnome_usable()) {
    // The URL is cleared whatever the mode gave: a later start sets both again.
    for (const auto& [key, value] : {std::pair{"mode", "none"}, std::pair{"autoconfig-url", ""}}) {
      ToolOutput out = run_tool("gsettings", {"set", kSchema, key, value}, platform);
      if (!out.success) failed.push_back(setting_failed("gsettings set", key, out));
    }
  } else if (found.kde_usable()) {
    if (auto tool = find_kde_config_tool("kwriteconfig", platform)) {
      for (const auto& [key, value] :
           {std::pair{"ProxyType", "0"}, std::pair{"Proxy Config Script", ""}}) {
        ToolOutput out = run_tool(*tool, kde_args(key, value), platform);
        if (!out.success) failed.push_back(setting_failed(*tool, key, out));
      }
    } else {
      failed.push_back("kwriteconfig not found \u2014 cannot clear the KDE proxy");
    }
  }
  return all_written("could not clear the desktop proxy setting: ", failed);
}

DesktopProxySnapshot snapshot_desktop_proxy(const Platform& platform) {
  DesktopProxySnapshot snapshot;
  DesktopBackends found = detect_desktop(platform);
  if (found.gnome_usable()) {
    // gsettings prints GVariant text, which `gsettings set` reads back exactly.
    ToolOutput url = run_tool("gsettings", {"get", kSchema, "autoconfig-url"}, platform);
    snapshot.tool = "gsettings";
    snapshot.values = {
        {"mode", std::string(qvn::text::trim(found.gnome_mode))},
        {"autoconfig-url", url.success ? std::string(qvn::text::trim(url.output)) : "''"}};
    return snapshot;
  }
  if (!found.kde_usable()) return snapshot;
  auto writer = find_kde_config_tool("kwriteconfig", platform);
  if (!writer) return snapshot;
  // Without a reader the earlier values are unknown: putting them back turns the proxy off.
  std::string type = "0";
  std::string script;
  if (auto reader = find_kde_config_tool("kreadconfig", platform)) {
    auto read_key = [&](const char* key) {
      return run_tool(*reader, {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key},
                      platform);
    };
    ToolOutput read_type = read_key("ProxyType");
    ToolOutput read_script = read_key("Proxy Config Script");
    if (read_type.success && !qvn::text::trim(read_type.output).empty()) {
      type = std::string(qvn::text::trim(read_type.output));
    }
    if (read_script.success) script = std::string(qvn::text::trim(read_script.output));
  }
  snapshot.tool = *writer;
  snapshot.values = {{"ProxyType", type}, {"Proxy Config Script", script}};
  return snapshot;
}

Result<void> restore_desktop_proxy(const DesktopProxySnapshot& snapshot, const Platform& platform) {
  std::vector<std::string> failed;
  const bool gnome = snapshot.tool == "gsettings";
  for (const auto& [key, value] : snapshot.values) {
    ToolOutput out = gnome ? run_tool("gsettings", {"set", kSchema, key, value}, platform)
                           : run_tool(snapshot.tool, kde_args(key, value), platform);
    if (!out.success) {
      failed.push_back(setting_failed(gnome ? "gsettings set" : snapshot.tool, key, out));
    }
  }
  return all_written("could not put the desktop proxy setting back: ", failed);
}

}  // namespace qvn::intercept
