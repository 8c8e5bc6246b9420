// qvn-probe commands for the settings library: paths, saved config, tools file,
// managed configuration, resolution, URL helpers, user id and ports.

#include <charconv>
#include <cstdio>
#include <iostream>

#include "probe.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/effective_config.hpp"
#include "qvnimbrel/config/managed_config.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/config/saved_config.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/config/urls.hpp"

namespace qvn::probe {
namespace {

using namespace qvn::config;

// Texts from the command line or the environment may hold any bytes.
Json text_value(const std::string& s) {
  // Passing the text through utf8_lossy first means write_json always gets valid UTF-8, whatever
  // bytes came in.
  return Json(text::utf8_lossy(s));
}

Json optional_text(const std::optional<std::string>& s) {
  // An absent value becomes JSON null, so the key is still written.
  return s ? text_value(*s) : Json(nullptr);
}

// A serialisation failure goes to stderr with status 1; otherwise the JSON is one line on stdout
// and the status is 0.
int print(const Json& value) {
  auto written = write_json(value);
  if (!written.ok()) return fail(written.error().message);
  std::cout << *written << '\n';
  return 0;
}

// Only the fields that are set appear; unset ones are left out rather than written as null.
Json config_json(const Config& config) {
  Json out = Json::object();
  if (config.base_url) out["base_url"] = text_value(*config.base_url);
  if (config.api_key) out["api_key"] = text_value(*config.api_key);
  if (config.dashboard_url) out["dashboard_url"] = text_value(*config.dashboard_url);
  return out;
}

Json managed_json(const ManagedConfig& managed) {
  Json out = Json::object();
  // problems is always present, as an empty array when there are none.
  out["problems"] = Json::array();
  for (const auto& problem : managed.problems) out["problems"].push_back(text_value(problem));
  // Each row pairs a key with the field it reads, and the loop writes only the set fields; a new
  // managed string field needs its own row here to appear.
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"engine_url", &managed.engine_url},
      {"enrolment_token", &managed.enrolment_token},
      {"updater_enabled", &managed.updater_enabled},
      {"update_url", &managed.update_url},
      {"disclosure", &managed.disclosure},
      {"on_engine_unreachable", &managed.on_engine_unreachable},
      {"triage_setting", &managed.triage_setting},
  };
  for (const auto& [name, value] : fields) {
    if (*value) out[name] = text_value(**value);
  }
  return out;
}

Json effective_json(const EffectiveConfig& c) {
  Json out = Json::object();
  // Unlike config_json, every key is always written, with null for absent optional texts.
  out["engine_url"] = text_value(c.engine_url);
  out["api_key"] = optional_text(c.api_key);
  out["dashboard_url"] = text_value(c.dashboard_url);
  out["disclosure"] = disclosure_name(c.disclosure);
  out["hold_on_unreachable"] = c.hold_on_unreachable;
  out["triage"] = triage_name(c.triage);
  out["local_sample_rate"] = c.local_sample_rate;
  out["enrolment_token"] = optional_text(c.enrolment_token);
  out["update_url"] = optional_text(c.update_url);
  out["updater_enabled"] = c.updater_enabled;
  out["third_party_engine"] = c.third_party_engine;
  Json sources = Json::object();
  // Each index below kSettingCount is cast to a Setting, so every setting appears in sources only
  // if the enumerators run from 0 up to kSettingCount - 1.
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    sources[std::string(setting_name(static_cast<Setting>(i)))] = source_name(c.sources.values[i]);
  }
  out["sources"] = sources;
  out["from_managed"] = Json::array();
  for (Setting s : c.from_managed) out["from_managed"].push_back(setting_name(s));
  out["notices"] = Json::array();
  for (const auto& notice : c.notices) out["notices"].push_back(text_value(notice));
  return out;
}

std::optional<std::uint32_t> parse_u32(const std::string& s) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Whole-string parse: "4294967296" overflows, and "", "-1" and "7a" fail, all giving nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

ProbeCommand ports_cmd("ports", "UID", [](const Args& args) {
  if (args.size() != 1) return usage_error("ports UID");
  auto uid = parse_u32(args[0]);
  // A non-numeric or overflowing UID gets its own usage message, still with status 2.
  if (!uid) return usage_error("ports UID (an unsigned 32-bit number)");
  AgentPorts ports = agent_ports(*uid);
  // pac_url is derived from the uid separately from the agent_ports result.
  return print(Json{{"proxy", ports.proxy},
                    {"pac", ports.pac},
                    {"extension", ports.extension},
                    {"pac_url", pac_url(*uid)}});
});

// Takes no arguments but does not check for extra ones.
ProbeCommand uid_cmd("uid", "", [](const Args&) {
  std::cout << current_uid() << '\n';
  return 0;
});

ProbeCommand name_hash_cmd("name-hash", "", [](const Args&) {
  std::cout << user_name_hash() << '\n';
  return 0;
});

ProbeCommand state_dir_cmd("state-dir", "", [](const Args&) {
  std::cout << state_dir().native() << '\n';
  return 0;
});

ProbeCommand config_load_cmd("config-load", "FILE", [](const Args& args) {
  if (args.size() != 1) return usage_error("config-load FILE");
  // Only the fields the file sets appear in the printed object.
  return print(config_json(load_config(args[0])));
});

ProbeCommand config_save_cmd("config-save", "FILE [--base-url V] [--api-key V] [--dashboard-url V]",
                             [](const Args& in) {
                               Args args = in;
                               Config config;
                               std::string value;
                               // Options are taken before counting, so FILE may come before, after
                               // or between them; an option given twice leaves its second pair
                               // behind, which the count below rejects.
                               if (take_option(args, "--base-url", value)) config.base_url = value;
                               if (take_option(args, "--api-key", value)) config.api_key = value;
                               if (take_option(args, "--dashboard-url", value))
                                 config.dashboard_url = value;
                               if (args.size() != 1)
                                 return usage_error("config-save FILE [--base-url V] ...");
                               // Only the options given are set in the saved Config.
                               auto saved = save_config(args[0], config);
                               return saved.ok() ? 0 : fail(saved.error().message);
                             });

ProbeCommand sign_out_cmd("sign-out", "[--rejected-key K]", [](const Args& in) {
  Args args = in;
  std::string rejected;
  bool has_rejected = take_option(args, "--rejected-key", rejected);
  if (!args.empty()) return usage_error("sign-out [--rejected-key K]");
  // Without --rejected-key the no-argument overload runs; with it the key goes in as a string_view
  // into `rejected`, which outlives the call.
  auto result = has_rejected ? sign_out_locally(std::string_view(rejected)) : sign_out_locally();
  return result.ok() ? 0 : fail(result.error().message);
});

ProbeCommand tools_load_cmd("tools-load", "FILE", [](const Args& args) {
  if (args.size() != 1) return usage_error("tools-load FILE");
  ToolsConfigLoad load = load_tools_config(args[0]);
  // Missing and unreadable files print a word and still exit 0, so tests tell the cases apart by
  // stdout, not by status.
  switch (load.kind) {
    case ToolsConfigLoad::Kind::missing:
      std::cout << "Missing\n";
      return 0;
    case ToolsConfigLoad::Kind::unreadable:
      std::cout << "Unreadable\n";
      return 0;
    case ToolsConfigLoad::Kind::loaded:
      break;
  }
  Json list = Json::array();
  for (const auto& label : load.config.unmonitored) list.push_back(text_value(label));
  auto written = write_json(list);
  if (!written.ok()) return fail(written.error().message);
  // Output is "Loaded " followed by the labels as a one-line JSON array.
  std::cout << "Loaded " << *written << '\n';
  return 0;
});

ProbeCommand tools_save_cmd("tools-save", "FILE [LABEL...]", [](const Args& args) {
  if (args.empty()) return usage_error("tools-save FILE [LABEL...]");
  // Every argument after FILE is a label; with none an empty list is saved.
  ToolsConfig config{Args(args.begin() + 1, args.end())};
  auto saved = save_tools_config(args[0], config);
  return saved.ok() ? 0 : fail(saved.error().message);
});

ProbeCommand managed_cmd("managed", "[--root DIR]", [](const Args& in) {
  Args args = in;
  std::string root;
  bool has_root = take_option(args, "--root", root);
  if (!args.empty()) return usage_error("managed [--root DIR]");
  // Without --root the library's no-argument overload chooses the location.
  return print(managed_json(has_root ? load_managed_config(std::filesystem::path(root))
                                     : load_managed_config()));
});

ProbeCommand resolve_cmd("resolve", "[--base-url V] [--api-key V] [--managed-root DIR]",
                         [](const Args& in) {
                           Args args = in;
                           // Only the flags given are set in the overrides; the managed root stays
                           // nullopt unless --managed-root is given.
                           ConfigOverrides flags;
                           std::string value;
                           if (take_option(args, "--base-url", value)) flags.base_url = value;
                           if (take_option(args, "--api-key", value)) flags.api_key = value;
                           std::optional<std::filesystem::path> root;
                           if (take_option(args, "--managed-root", value)) root = value;
                           if (!args.empty())
                             return usage_error(
                                 "resolve [--base-url V] [--api-key V] [--managed-root DIR]");
                           return print(effective_json(resolve_engine_config(flags, root)));
                         });

ProbeCommand url_info_cmd("url-info", "URL", [](const Args& args) {
  if (args.size() != 1) return usage_error("url-info URL");
  const std::string& url = args[0];
  // dashboard_url_for gets a Config whose only set field is base_url.
  Config engine;
  engine.base_url = url;
  // origin is null when url_origin returns nothing for the URL.
  return print(Json{{"origin", optional_text(url_origin(url))},
                    {"local", is_local_engine(url)},
                    {"cloud", is_cloud_engine(url)},
                    {"third_party", is_third_party_engine(url)},
                    {"dashboard", text_value(dashboard_url_for(engine))}});
});

}  // namespace
}  // namespace qvn::probe
