/*
 * Merges the organisation's managed configuration, command-line flags, environment variables and
 * the saved config.json into one EffectiveConfig. It records which layer supplied each Setting and
 * collects notices for the user. Each setting walks its own precedence list through first_present,
 * with managed values first wherever they are consulted at all. The Disclosure is settled before
 * the Triage setting because metadata_only overrides triage, and the dashboard comes after the
 * Engine because it depends on the Engine's source. resolve_engine_config gathers all four layers
 * itself, while resolve_shell_config passes empty flag and environment layers.
 */
#include "qvnimbrel/config/effective_config.hpp"

#include <cstdlib>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/urls.hpp"

namespace qvn::config {
namespace {

// Suffixes added to the hold and hybrid notices to say which layer caused the condition; the
// third-party one applies when the Disclosure fell to metadata_only by default.
constexpr std::string_view kNoticeSuffixThirdParty =
    " (the default for an Engine Quorvel does not run; set `disclosure: masked` in managed "
    "configuration to have prompts checked)";
constexpr std::string_view kNoticeSuffixVariable = " (set by QVNIMBREL_LOCAL_CLASSIFIER)";
constexpr std::string_view kNoticeSuffixManaged =
    " (set by your organisation's managed configuration)";

std::string notice_bad_disclosure(std::string_view value) {
  return "the Disclosure `" + std::string(value) +
         "` set by your organisation's managed configuration is not `masked` or "
         "`metadata_only`; using `metadata_only`, which sends the Engine no prompt content";
}

std::string notice_triage_ignored(std::string_view value) {
  return "the Triage setting `" + std::string(value) +
         "` set by your organisation's managed configuration has no effect: the Disclosure is "
         "`metadata_only`, the default for an Engine Quorvel does not run, which runs the Triage "
         "setting at `local`; set `disclosure: masked` in managed configuration to use it";
}

std::string notice_hold_impossible(std::string_view suffix) {
  return "`on_engine_unreachable` is `hold`, but the Disclosure is `metadata_only`" +
         std::string(suffix) +
         ", so the Engine is never asked about a prompt and no prompt can be held";
}

std::string notice_hybrid_deprecated(std::string_view suffix) {
  return "the Triage setting `hybrid`" + std::string(suffix) +
         " is deprecated and will stop being accepted in the next release; use `escalate`, "
         "which behaves identically";
}

// A chosen value with its layer; the default-constructed form (no value, SettingSource::defaults)
// means that no layer set it.
struct Picked {
  std::optional<std::string> value;
  SettingSource source = SettingSource::defaults;
};

// The first present value of the layers, in the order given.
Picked first_present(
    std::initializer_list<std::pair<const std::optional<std::string>*, SettingSource>> layers) {
  for (const auto& [value, source] : layers) {
    if (*value) return {**value, source};
  }
  return {};
}

// Unset variables and values that are not valid UTF-8 both read as absent; a variable set to the
// empty string is present as "".
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view setting_name(Setting setting) {
  switch (setting) {
    case Setting::engine_url:
      return "EngineUrl";
    case Setting::api_key:
      return "ApiKey";
    case Setting::dashboard_url:
      return "DashboardUrl";
    case Setting::triage:
      return "Triage";
    case Setting::local_sample_rate:
      return "LocalSampleRate";
    case Setting::enrolment_token:
      return "EnrolmentToken";
    case Setting::updater_enabled:
      return "UpdaterEnabled";
    case Setting::update_url:
      return "UpdateUrl";
    case Setting::disclosure:
      return "Disclosure";
    case Setting::on_engine_unreachable:
      return "OnEngineUnreachable";
  }
  // Reached only for a value outside the enumerators, which gets the empty name; the same holds in
  // the two functions below.
  return "";
}

std::string_view source_name(SettingSource source) {
  switch (source) {
    case SettingSource::managed:
      return "managed";
    case SettingSource::flag:
      return "flag";
    case SettingSource::environment:
      return "environment";
    case SettingSource::saved:
      return "saved";
    case SettingSource::defaults:
      return "default";
  }
  return "";
}

std::string_view disclosure_name(Disclosure disclosure) {
  return disclosure == Disclosure::masked ? "masked" : "metadata_only";
}

std::string_view triage_name(TriageMode mode) {
  switch (mode) {
    case TriageMode::off:
      return "off";
    case TriageMode::escalate:
      return "escalate";
    case TriageMode::local:
      return "local";
  }
  return "";
}

// No dashboard variable is read, so env.dashboard_url keeps its default value.
ConfigOverrides read_env_overrides() {
  ConfigOverrides env;
  env.base_url = env_text("QUORVEL_BASE_URL");
  env.api_key = env_text("QUORVEL_API_KEY");
  env.local_classifier = env_text("QVNIMBREL_LOCAL_CLASSIFIER");
  env.local_sample_rate = env_text("QVNIMBREL_LOCAL_SAMPLE_RATE");
  env.on_engine_unreachable = env_text("QVNIMBREL_ON_ENGINE_UNREACHABLE");
  return env;
}

EffectiveConfig resolve_effective_config(const ManagedConfig& managed, const ConfigOverrides& flags,
                                         const ConfigOverrides& env, const Config& saved) {
  using S = SettingSource;
  EffectiveConfig out;
  // Every setting starts as defaults, and a source is overwritten only when a layer supplies the
  // value, so an unset Engine reports defaults even though engine_url then holds kCloudEngineUrl.
  out.sources.values.fill(S::defaults);

  // Engine address and key.
  Picked engine = first_present({{&managed.engine_url, S::managed},
                                 {&flags.base_url, S::flag},
                                 {&env.base_url, S::environment},
                                 {&saved.base_url, S::saved}});
  out.engine_url = engine.value ? *engine.value : std::string(kCloudEngineUrl);
  out.sources[Setting::engine_url] = engine.source;

  // The managed configuration has no API key layer; when flag, environment and saved file all lack
  // one, api_key stays absent.
  Picked key = first_present(
      {{&flags.api_key, S::flag}, {&env.api_key, S::environment}, {&saved.api_key, S::saved}});
  out.api_key = key.value;
  out.sources[Setting::api_key] = key.source;

  // An explicit dashboard counts only when the organisation does not fix the Engine.
  Picked dashboard;
  // When the Engine is managed, every user-chosen dashboard is ignored and dashboard stays empty,
  // so dashboard_url_for derives the address from the managed Engine.
  if (engine.source != S::managed) {
    dashboard = first_present({{&flags.dashboard_url, S::flag},
                               {&env.dashboard_url, S::environment},
                               {&saved.dashboard_url, S::saved}});
  }

  Picked sample = first_present(
      {{&flags.local_sample_rate, S::flag}, {&env.local_sample_rate, S::environment}});
  out.sources[Setting::local_sample_rate] = sample.source;

  Picked hold = first_present({{&managed.on_engine_unreachable, S::managed},
                               {&flags.on_engine_unreachable, S::flag},
                               {&env.on_engine_unreachable, S::environment}});
  // False whenever no layer names a policy.
  out.hold_on_unreachable = hold.value && parse_hold_policy(*hold.value);
  out.sources[Setting::on_engine_unreachable] = hold.source;

  // Computed before the Disclosure because an Engine that is neither cloud nor local defaults to
  // metadata_only.
  out.third_party_engine = is_third_party_engine(out.engine_url);

  // Disclosure.
  if (!managed.disclosure) {
    // Without a managed Disclosure its source stays defaults; a third-party Engine gets
    // metadata_only, plus a notice when holding was requested, because holding needs the Engine to
    // see prompts.
    out.disclosure = out.third_party_engine ? Disclosure::metadata_only : Disclosure::masked;
    if (out.third_party_engine && out.hold_on_unreachable) {
      out.notices.push_back(notice_hold_impossible(kNoticeSuffixThirdParty));
    }
  } else {
    out.sources[Setting::disclosure] = S::managed;
    auto parsed = parse_disclosure(*managed.disclosure);
    // A value parse_disclosure rejects is reported trimmed and falls back to metadata_only, which
    // sends no prompt content.
    if (!parsed) out.notices.push_back(notice_bad_disclosure(text::trim(*managed.disclosure)));
    out.disclosure = parsed.value_or(Disclosure::metadata_only);
    if (out.disclosure == Disclosure::metadata_only && out.hold_on_unreachable) {
      out.notices.push_back(notice_hold_impossible(""));
    }
  }

  // Triage setting: metadata_only forces "local".
  Picked triage;
  if (out.disclosure == Disclosure::metadata_only) {
    triage.value = "local";
    // The forced "local" inherits the Disclosure's source, defaults or managed. The ignored-triage
    // notice is raised only when that source is defaults; a managed metadata_only Disclosure
    // overrides a managed triage setting without a notice.
    triage.source = out.sources[Setting::disclosure];
    if (triage.source == S::defaults && managed.triage_setting &&
        parse_triage_setting(*managed.triage_setting) != TriageMode::local) {
      out.notices.push_back(notice_triage_ignored(text::trim(*managed.triage_setting)));
    }
  } else {
    triage = first_present({{&managed.triage_setting, S::managed},
                            {&flags.local_classifier, S::flag},
                            {&env.local_classifier, S::environment}});
  }
  // The check trims and ignores ASCII case, so " HYBRID " also warns; the suffix names the managed
  // file or QVNIMBREL_LOCAL_CLASSIFIER and stays empty for a flag.
  if (triage.value && text::ascii_iequals(text::trim(*triage.value), "hybrid")) {
    std::string_view suffix;  // a flag names no source
    if (triage.source == S::managed) suffix = kNoticeSuffixManaged;
    if (triage.source == S::environment) suffix = kNoticeSuffixVariable;
    out.notices.push_back(notice_hybrid_deprecated(suffix));
  }
  // No picked value means triage is off.
  out.triage = triage.value ? parse_triage_setting(*triage.value) : TriageMode::off;
  out.sources[Setting::triage] = triage.source;

  // Dashboard address.
  Config for_dashboard;
  // base_url is passed only when some layer set the Engine, so the built-in cloud address is never
  // handed to dashboard_url_for.
  if (engine.source != S::defaults) for_dashboard.base_url = out.engine_url;
  for_dashboard.dashboard_url = dashboard.value;
  out.dashboard_url = dashboard_url_for(for_dashboard);
  // A managed Engine marks the dashboard managed too, since the dashboard is then derived from it.
  out.sources[Setting::dashboard_url] =
      engine.source == S::managed ? S::managed : (dashboard.value ? dashboard.source : S::defaults);

  out.local_sample_rate = parse_sample_rate(sample.value);

  // Values only the organisation sets.
  out.enrolment_token = managed.enrolment_token;
  if (managed.enrolment_token) out.sources[Setting::enrolment_token] = S::managed;
  out.update_url = managed.update_url;
  if (managed.update_url) out.sources[Setting::update_url] = S::managed;
  // updater_enabled is written only when the organisation sets it; otherwise out keeps its
  // default.
  if (managed.updater_enabled) {
    out.updater_enabled = parse_updater_switch(*managed.updater_enabled);
    out.sources[Setting::updater_enabled] = S::managed;
  }

  // Lists managed settings in enum order, using the Setting values 0 to kSettingCount-1 as indices
  // into sources.values.
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (out.sources.values[i] == S::managed) out.from_managed.push_back(static_cast<Setting>(i));
  }
  return out;
}

// Loads the managed file (under managed_root when given), reads the environment and loads
// config.json on each call; nothing is cached.
EffectiveConfig resolve_engine_config(const ConfigOverrides& flags,
                                      const std::optional<std::filesystem::path>& managed_root) {
  return resolve_effective_config(load_managed_config(managed_root), flags, read_env_overrides(),
                                  load_config(config_path()));
}

// The empty flag and environment layers mean QUORVEL_* and QVNIMBREL_* variables have no effect on
// the shell's result.
EffectiveConfig resolve_shell_config(const ManagedConfig& managed) {
  return resolve_effective_config(managed, {}, {}, load_config(config_path()));
}

EffectiveConfig resolve_shell_config(const std::optional<std::filesystem::path>& managed_root) {
  return resolve_shell_config(load_managed_config(managed_root));
}

}  // namespace qvn::config
