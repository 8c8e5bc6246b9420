#include "qvnimbrel/config/effective_config.hpp"

#include <cstdlib>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/urls.hpp"

namespace qvn::config {
namespace {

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

struct Picked {
  std::optional<std::string> value;
  SettingSource source = SettingSource::Default;
};

// The first present value of the layers, in the order given.
Picked first_present(
    std::initializer_list<std::pair<const std::optional<std::string>*, SettingSource>> layers) {
  for (const auto& [value, source] : layers) {
    if (*value) return {**value, source};
  }
  return {};
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view setting_name(Setting setting) {
  switch (setting) {
    case Setting::EngineUrl:
      return "EngineUrl";
    case Setting::ApiKey:
      return "ApiKey";
    case Setting::DashboardUrl:
      return "DashboardUrl";
    case Setting::Triage:
      return "Triage";
    case Setting::LocalSampleRate:
      return "LocalSampleRate";
    case Setting::EnrolmentToken:
      return "EnrolmentToken";
    case Setting::UpdaterEnabled:
      return "UpdaterEnabled";
    case Setting::UpdateUrl:
      return "UpdateUrl";
    case Setting::Disclosure:
      return "Disclosure";
    case Setting::OnEngineUnreachable:
      return "OnEngineUnreachable";
  }
  return "";
}

std::string_view source_name(SettingSource source) {
  switch (source) {
    case SettingSource::Managed:
      return "managed";
    case SettingSource::Flag:
      return "flag";
    case SettingSource::Environment:
      return "environment";
    case SettingSource::Saved:
      return "saved";
    case SettingSource::Default:
      return "default";
  }
  return "";
}

std::string_view disclosure_name(Disclosure disclosure) {
  return disclosure == Disclosure::Masked ? "masked" : "metadata_only";
}

std::string_view triage_name(TriageMode mode) {
  switch (mode) {
    case TriageMode::Off:
      return "off";
    case TriageMode::Escalate:
      return "escalate";
    case TriageMode::Local:
      return "local";
  }
  return "";
}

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
  out.sources.values.fill(S::Default);

  // Engine address and key.
  Picked engine = first_present({{&managed.engine_url, S::Managed},
                                 {&flags.base_url, S::Flag},
                                 {&env.base_url, S::Environment},
                                 {&saved.base_url, S::Saved}});
  out.engine_url = engine.value ? *engine.value : std::string(kCloudEngineUrl);
  out.sources[Setting::EngineUrl] = engine.source;

  Picked key = first_present(
      {{&flags.api_key, S::Flag}, {&env.api_key, S::Environment}, {&saved.api_key, S::Saved}});
  out.api_key = key.value;
  out.sources[Setting::ApiKey] = key.source;

  // An explicit dashboard counts only when the organisation does not fix the Engine.
  Picked dashboard;
  if (engine.source != S::Managed) {
    dashboard = first_present({{&flags.dashboard_url, S::Flag},
                               {&env.dashboard_url, S::Environment},
                               {&saved.dashboard_url, S::Saved}});
  }

  Picked sample = first_present(
      {{&flags.local_sample_rate, S::Flag}, {&env.local_sample_rate, S::Environment}});
  out.sources[Setting::LocalSampleRate] = sample.source;

  Picked hold = first_present({{&managed.on_engine_unreachable, S::Managed},
                               {&flags.on_engine_unreachable, S::Flag},
                               {&env.on_engine_unreachable, S::Environment}});
  out.hold_on_unreachable = hold.value && parse_hold_policy(*hold.value);
  out.sources[Setting::OnEngineUnreachable] = hold.source;

  out.third_party_engine = is_third_party_engine(out.engine_url);

  // Disclosure.
  if (!managed.disclosure) {
    out.disclosure = out.third_party_engine ? Disclosure::MetadataOnly : Disclosure::Masked;
    if (out.third_party_engine && out.hold_on_unreachable) {
      out.notices.push_back(notice_hold_impossible(kNoticeSuffixThirdParty));
    }
  } else {
    out.sources[Setting::Disclosure] = S::Managed;
    auto parsed = parse_disclosure(*managed.disclosure);
    if (!parsed) out.notices.push_back(notice_bad_disclosure(text::trim(*managed.disclosure)));
    out.disclosure = parsed.value_or(Disclosure::MetadataOnly);
    if (out.disclosure == Disclosure::MetadataOnly && out.hold_on_unreachable) {
      out.notices.push_back(notice_hold_impossible(""));
    }
  }

  // Triage setting: metadata_only forces "local".
  Picked triage;
  if (out.disclosure == Disclosure::MetadataOnly) {
    triage.value = "local";
    triage.source = out.sources[Setting::Disclosure];
    if (triage.source == S::Default && managed.triage_setting &&
        parse_triage_setting(*managed.triage_setting) != TriageMode::Local) {
      out.notices.push_back(notice_triage_ignored(text::trim(*managed.triage_setting)));
    }
  } else {
    triage = first_present({{&managed.triage_setting, S::Managed},
                            {&flags.local_classifier, S::Flag},
                            {&env.local_classifier, S::Environment}});
  }
  if (triage.value && text::ascii_iequals(text::trim(*triage.value), "hybrid")) {
    std::string_view suffix;  // a flag names no source
    if (triage.source == S::Managed) suffix = kNoticeSuffixManaged;
    if (triage.source == S::Environment) suffix = kNoticeSuffixVariable;
    out.notices.push_back(notice_hybrid_deprecated(suffix));
  }
  out.triage = triage.value ? parse_triage_setting(*triage.value) : TriageMode::Off;
  out.sources[Setting::Triage] = triage.source;

  // Dashboard address.
  Config for_dashboard;
  if (engine.source != S::Default) for_dashboard.base_url = out.engine_url;
  for_dashboard.dashboard_url = dashboard.value;
  out.dashboard_url = dashboard_url_for(for_dashboard);
  out.sources[Setting::DashboardUrl] =
      engine.source == S::Managed ? S::Managed : (dashboard.value ? dashboard.source : S::Default);

  out.local_sample_rate = parse_sample_rate(sample.value);

  // Values only the organisation sets.
  out.enrolment_token = managed.enrolment_token;
  if (managed.enrolment_token) out.sources[Setting::EnrolmentToken] = S::Managed;
  out.update_url = managed.update_url;
  if (managed.update_url) out.sources[Setting::UpdateUrl] = S::Managed;
  if (managed.updater_enabled) {
    out.updater_enabled = parse_updater_switch(*managed.updater_enabled);
    out.sources[Setting::UpdaterEnabled] = S::Managed;
  }

  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (out.sources.values[i] == S::Managed) out.from_managed.push_back(static_cast<Setting>(i));
  }
  return out;
}

EffectiveConfig resolve_engine_config(const ConfigOverrides& flags,
                                      const std::optional<std::filesystem::path>& managed_root) {
  return resolve_effective_config(load_managed_config(managed_root), flags, read_env_overrides(),
                                  load_config(config_path()));
}

}  // namespace qvn::config
