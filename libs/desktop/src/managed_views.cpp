#include "qvnimbrel/desktop/managed_views.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/effective_config.hpp"

namespace qvn::desktop {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::managed";

// Where the authority begins: after "://", or at the start of a URL written without a
// scheme (a password there is hidden all the same).
std::size_t authority_start(std::string_view url) {
  const auto scheme_end = url.find("://");
  return scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
}

// The position of the "@" that closes the user information of `url`, if it has any: the
// last "@" of the whole URL. A password may hold any of "/", "?", "#" and "@" unescaped, so
// no character before it can be taken for the end of the authority; an "@" in a path, query
// or fragment is taken for one too, which hides part of that URL: the view only displays
// it, and no part of a password may show.
std::optional<std::size_t> user_information_end(std::string_view url) {
  const std::size_t start = authority_start(url);
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return at;
}

}  // namespace

std::string url_without_password(std::string_view url) {
  const auto at = user_information_end(url);
  if (!at) return std::string(url);
  const std::size_t start = authority_start(url);
  const std::size_t colon = url.substr(0, *at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(*at));
}

ManagedSettingsView managed_settings_rows(
    const std::optional<std::filesystem::path>& managed_root) {
  const config::ManagedConfig managed = config::load_managed_config(managed_root);
  for (const auto& problem : managed.problems) {
    log::warn(kModule, "managed configuration", {{"problem", problem}});
  }
  const config::EffectiveConfig effective = config::resolve_shell_config(managed);
  ManagedSettingsView view;
  auto add = [&view](bool held, const char* key, const char* label, std::string value) {
    if (held) view.settings.push_back({key, label, std::move(value)});
  };
  // A password written into a URL is not shown.
  add(managed.engine_url.has_value(), "engine_url", "Engine URL",
      url_without_password(effective.engine_url));
  add(managed.enrolment_token.has_value(), "enrolment_token", "Enrolment token", "Provided");
  add(managed.updater_enabled.has_value(), "updater_enabled", "Software updates",
      effective.updater_enabled ? "On" : "Off");
  add(managed.update_url.has_value(), "update_url", "Update server",
      url_without_password(effective.update_url.value_or("")));
  add(managed.disclosure.has_value(), "disclosure", "Disclosure",
      std::string(config::disclosure_name(effective.disclosure)));
  add(managed.on_engine_unreachable.has_value(), "on_engine_unreachable",
      "When the Engine is unreachable", effective.hold_on_unreachable ? "hold" : "allow");
  add(managed.triage_setting.has_value(), "triage_setting", "Triage setting",
      std::string(config::triage_name(effective.triage)));
  view.problems = managed.problems;
  return view;
}

DisclosureNotice build_disclosure_notice(const std::optional<std::filesystem::path>& managed_root) {
  const config::ManagedConfig managed = config::load_managed_config(managed_root);
  const config::EffectiveConfig effective = config::resolve_shell_config(managed);
  return {effective.disclosure == config::Disclosure::metadata_only, effective.third_party_engine,
          managed.disclosure.has_value()};
}

Json to_json(const ManagedSettingsView& view) {
  Json settings = Json::array();
  for (const auto& row : view.settings) {
    Json item = Json::object();
    item["key"] = row.key;
    item["label"] = row.label;
    item["value"] = text::utf8_lossy(row.value);
    settings.push_back(std::move(item));
  }
  Json problems = Json::array();
  for (const auto& problem : view.problems) problems.push_back(text::utf8_lossy(problem));
  Json out = Json::object();
  out["settings"] = std::move(settings);
  out["problems"] = std::move(problems);
  return out;
}

Json to_json(const DisclosureNotice& notice) {
  Json out = Json::object();
  out["disclosure"] = notice.metadata_only ? "metadata_only" : "masked";
  out["deployment"] = notice.self_hosted ? "self_hosted" : "cloud";
  out["organisation_set"] = notice.organisation_set;
  return out;
}

}  // namespace qvn::desktop
