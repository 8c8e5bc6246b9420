#include "qvnimbrel/intercept/desktop.hpp"

#include <optional>
#include <string>
#include <string_view>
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
  const std::string output = out.failure_text();
  if (output.empty()) return tool + " " + key + " failed with no output";
  return tool + " " + key + " failed: " + output;
}

Result<void> all_written(const std::string& context, const std::vector<std::string>& failed) {
  if (failed.empty()) return ok();
  std::string text = context;
  for (std::size_t i = 0; i < failed.size(); ++i) text += (i ? "; " : "") + failed[i];
  return Error(std::move(text));
}

// gsettings prints GVariant text ('auto'); it is compared without its quotes.
std::string gsettings_value(std::string_view text) {
  std::string_view value = qvn::text::trim(text);
  for (char quote : {'\'', '"'}) {
    while (!value.empty() && value.front() == quote) value.remove_prefix(1);
    while (!value.empty() && value.back() == quote) value.remove_suffix(1);
  }
  return std::string(value);
}

// The one value a read printed: its only line that is not blank, trimmed. Printing more than
// one such line, or none where a value is never empty, is no value that can be written back.
// `command` is the read as the error names it, such as "gsettings get mode".
Result<std::string> one_value(const std::string& command, std::string_view printed,
                              bool may_be_empty) {
  std::vector<std::string_view> lines;
  std::string_view rest = printed;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = qvn::text::trim(rest.substr(0, eol));
    if (!line.empty()) lines.push_back(line);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
  }
  if (lines.size() == 1) return std::string(lines[0]);
  if (lines.empty() && may_be_empty) return std::string();
  if (lines.empty()) return Error(command + " printed nothing, not one value");
  std::string gave;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) gave.append(i + 1 == lines.size() ? " and " : ", ");
    gave.push_back('\'');
    gave.append(lines[i]);
    gave.push_back('\'');
  }
  return Error(command + " printed " + std::to_string(lines.size()) + " lines, " + gave +
               ", not one value");
}

// The value of `key` that the read `out` printed, or what the read gave instead.
Result<std::string> read_value(const std::string& tool, const std::string& key,
                               const ToolOutput& out, bool may_be_empty) {
  if (!out.success) return Error(setting_failed(tool, key, out));
  return one_value(tool + " " + key, out.output, may_be_empty);
}

// Whether the proxy schema may be installed although querying it failed: the schemas
// cannot be listed, or the list names it. A gsettings that lists them without it is one
// outside GNOME, which is no desktop of ours.
bool proxy_schema_may_be_there(const Platform& platform) {
  ToolOutput listed = run_tool("gsettings", {"list-schemas"}, platform);
  if (!listed.success) return true;
  std::string_view rest = listed.output;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    if (qvn::text::trim(rest.substr(0, eol)) == kSchema) return true;
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
  }
  return false;
}

// How one back-end's settings are written and read back.
struct SettingTools {
  bool gnome = false;
  std::string writer;                 // the kwriteconfig tool (KDE)
  std::optional<std::string> reader;  // the kreadconfig tool (KDE); none: nothing reads it

  std::string writer_name() const { return gnome ? "gsettings set" : writer; }
};

SettingTools gnome_tools() {
  return {true, "gsettings", "gsettings"};
}

std::optional<SettingTools> kde_tools(const Platform& platform) {
  auto writer = find_kde_config_tool("kwriteconfig", platform);
  if (!writer) return std::nullopt;
  return SettingTools{false, *writer, find_kde_config_tool("kreadconfig", platform)};
}

ToolOutput write_setting(const SettingTools& tools, const std::string& key,
                         const std::string& value, const Platform& platform) {
  return tools.gnome ? run_tool("gsettings", {"set", kSchema, key, value}, platform)
                     : run_tool(tools.writer, kde_args(key, value), platform);
}

// The value as the desktop keeps it, in the form compared: gsettings' text without its
// quotes, kreadconfig's output trimmed.
std::string comparable(const SettingTools& tools, std::string_view text) {
  return tools.gnome ? gsettings_value(text) : std::string(qvn::text::trim(text));
}

// Reads `key` back after it was written with `wanted`: an error saying what it reads when
// that is not `wanted`. A write that exits 0 is not proof: without a session bus dconf drops
// it. Without a kreadconfig tool a KDE setting cannot be read and the write stands.
Result<void> read_back(const SettingTools& tools, const std::string& key, const std::string& wanted,
                       const Platform& platform) {
  if (!tools.reader) return ok();
  ToolOutput read =
      tools.gnome
          ? run_tool("gsettings", {"get", kSchema, key}, platform)
          : run_tool(*tools.reader,
                     {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key}, platform);
  if (!read.success) {
    return Error(setting_failed(tools.gnome ? "gsettings get" : *tools.reader, key, read));
  }
  const std::string now = comparable(tools, read.output);
  const std::string want = comparable(tools, wanted);
  if (now == want) return ok();
  return Error(tools.writer_name() + " " + key + " failed: it reads '" + now +
               "' afterwards, not '" + want + "'");
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// Reads every setting back: one failure text for each that does not read as written.
std::vector<std::string> check_kept(const SettingTools& tools, const Settings& settings,
                                    const Platform& platform) {
  std::vector<std::string> failed;
  for (const auto& [key, value] : settings) {
    if (auto kept = read_back(tools, key, value, platform); !kept) {
      failed.push_back(kept.error().message);
    }
  }
  return failed;
}

// Writes every setting in order, each attempted whatever the one before gave, then reads
// back those written: one failure text for each setting that did not take.
std::vector<std::string> write_all(const SettingTools& tools, const Settings& settings,
                                   const Platform& platform) {
  std::vector<std::string> failed;
  Settings written;
  for (const auto& [key, value] : settings) {
    ToolOutput out = write_setting(tools, key, value, platform);
    if (out.success) {
      written.emplace_back(key, value);
    } else {
      failed.push_back(setting_failed(tools.writer_name(), key, out));
    }
  }
  for (std::string& why : check_kept(tools, written, platform)) failed.push_back(std::move(why));
  return failed;
}

}  // namespace

DesktopBackends detect_desktop(const Platform& platform) {
  DesktopBackends found;
  ToolOutput version = run_tool("gsettings", {"--version"}, platform);
  found.has_gsettings = version.success;
  if (found.has_gsettings) {
    ToolOutput mode = run_tool("gsettings", {"get", kSchema, "mode"}, platform);
    found.gnome_proxy = mode.success;
    if (!mode.success && proxy_schema_may_be_there(platform)) {
      found.gnome_fault = setting_failed("gsettings get", "mode", mode);
    }
    found.gnome_mode = std::move(mode.output);
  } else if (version.started) {
    found.gnome_fault = setting_failed("gsettings", "--version", version);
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
    if (!url.success) return Error("gsettings set autoconfig-url failed: " + url.failure_text());
    ToolOutput mode = run_tool("gsettings", {"set", kSchema, "mode", "auto"}, platform);
    if (!mode.success) return Error("gsettings set mode failed: " + mode.failure_text());
    return all_written(
        "", check_kept(gnome_tools(), {{"autoconfig-url", targets.pac_url}, {"mode", "auto"}},
                       platform));
  }
  if (found.kde_usable()) {
    auto tools = kde_tools(platform);
    if (!tools) return Error("kwriteconfig not found \u2014 cannot configure the KDE proxy");
    const std::string& tool = tools->writer;
    ToolOutput script = run_tool(tool, kde_args("Proxy Config Script", targets.pac_url), platform);
    if (!script.success)
      return Error(tool + " Proxy Config Script failed: " + script.failure_text());
    ToolOutput type = run_tool(tool, kde_args("ProxyType", "2"), platform);
    if (!type.success) return Error(tool + " ProxyType failed: " + type.failure_text());
    return all_written(
        "", check_kept(*tools, {{"Proxy Config Script", targets.pac_url}, {"ProxyType", "2"}},
                       platform));
  }
  if (!found.gnome_fault.empty()) return Error(found.gnome_fault);
  return Error(no_desktop_reason(platform) + "\n\n" + manual_instructions(targets, platform));
}

Result<void> clear_pac(const Platform& platform) {
  DesktopBackends found = detect_desktop(platform);
  std::vector<std::string> failed;
  if (found.gnome_usable()) {
    // The URL is cleared whatever the mode gave: a later start sets both again.
    failed = write_all(gnome_tools(), {{"mode", "none"}, {"autoconfig-url", ""}}, platform);
  } else if (found.kde_usable()) {
    if (auto tools = kde_tools(platform)) {
      failed = write_all(*tools, {{"ProxyType", "0"}, {"Proxy Config Script", ""}}, platform);
    } else {
      failed.push_back("kwriteconfig not found \u2014 cannot clear the KDE proxy");
    }
  } else if (!found.gnome_fault.empty()) {
    failed.push_back(found.gnome_fault);
  }
  return all_written("could not clear the desktop proxy setting: ", failed);
}

Result<DesktopProxySnapshot> snapshot_desktop_proxy(const Platform& platform) {
  DesktopProxySnapshot snapshot;
  DesktopBackends found = detect_desktop(platform);
  if (found.gnome_usable()) {
    // gsettings prints GVariant text, which `gsettings set` reads back exactly; it is never
    // empty (an empty text prints as '').
    auto mode = one_value("gsettings get mode", found.gnome_mode, false);
    if (!mode) return mode.error();
    auto url =
        read_value("gsettings get", "autoconfig-url",
                   run_tool("gsettings", {"get", kSchema, "autoconfig-url"}, platform), false);
    if (!url) return url.error();
    snapshot.tool = "gsettings";
    snapshot.values = {{"mode", *mode}, {"autoconfig-url", *url}};
    return snapshot;
  }
  if (!found.kde_usable()) return snapshot;
  auto writer = find_kde_config_tool("kwriteconfig", platform);
  if (!writer) return snapshot;
  snapshot.tool = *writer;
  auto reader = find_kde_config_tool("kreadconfig", platform);
  if (!reader) {
    // Without a reader the earlier values are unknown: putting them back turns the proxy off.
    snapshot.values = {{"ProxyType", "0"}, {"Proxy Config Script", ""}};
    return snapshot;
  }
  // An unset ProxyType is KDE's "no proxy", which kreadconfig is asked to print as 0; an
  // unset script is the empty text it prints.
  auto type = read_value(*reader, "ProxyType",
                         run_tool(*reader,
                                  {"--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                                   "ProxyType", "--default", "0"},
                                  platform),
                         false);
  if (!type) return type.error();
  auto script = read_value(*reader, "Proxy Config Script",
                           run_tool(*reader,
                                    {"--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                                     "Proxy Config Script"},
                                    platform),
                           true);
  if (!script) return script.error();
  snapshot.values = {{"ProxyType", *type}, {"Proxy Config Script", *script}};
  return snapshot;
}

Result<void> restore_desktop_proxy(const DesktopProxySnapshot& snapshot, const Platform& platform) {
  if (snapshot.values.empty()) return ok();
  const SettingTools tools =
      snapshot.tool == "gsettings"
          ? gnome_tools()
          : SettingTools{false, snapshot.tool, find_kde_config_tool("kreadconfig", platform)};
  return all_written("could not put the desktop proxy setting back: ",
                     write_all(tools, snapshot.values, platform));
}

}  // namespace qvn::intercept
