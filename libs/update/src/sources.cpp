/*
 * Works out where update checks go: the two state-file paths, and an UpdatePlan built from the
 * effective settings. The plan says whether to check at all, which URLs to try in order, where to
 * fetch the floor, and whether to request a managed policy. resolve_update_plan supplies the
 * channel, taken from the stored config unless a loaded policy pins one.
 */
#include "qvnimbrel/update/sources.hpp"

#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/update/files.hpp"

namespace qvn::update {
namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace

UpdatePaths update_paths() {
  const std::filesystem::path dir = config::state_dir();
  return {dir / "update.json", dir / "policy.json"};
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // RFC 3986 unreserved characters pass through; every other byte, including each byte of a
    // UTF-8 sequence, becomes an uppercase %XX, so "a b" gives "a%20b".
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

UpdatePlan update_endpoints(const config::EffectiveConfig& settings, std::string_view channel,
                            std::string_view builtin_feed) {
  using config::Setting;
  using config::SettingSource;
  UpdatePlan plan;
  // Connected needs both an API key and an engine URL set by some source other than the defaults.
  const bool connected = settings.api_key.has_value() &&
                         settings.sources[Setting::engine_url] != SettingSource::defaults;
  if (connected) {
    plan.managed_policy = ManagedPolicyRequest{
        std::string(without_trailing_slashes(settings.engine_url)) + "/agent/managed-policy",
        *settings.api_key};
  } else if (settings.from_managed.empty() || settings.enrolment_token.has_value()) {
    plan.kind = UpdatePlan::Kind::not_enrolled;
    return plan;
  }
  if (!settings.updater_enabled) {
    plan.kind = UpdatePlan::Kind::disabled_by_organisation;
    return plan;
  }
  plan.kind = UpdatePlan::Kind::sources;
  // An explicit update URL becomes the single endpoint, with no floor URL and no built-in feed.
  if (settings.update_url) {
    plan.endpoints.push_back(*settings.update_url);
    return plan;
  }
  std::string_view base = settings.engine_url;
  constexpr std::string_view kApiSuffix = "/api/v1";
  // Only a final "/api/v1" is removed, and this happens before trailing slashes are stripped, so a
  // base ending in "/api/v1/" keeps it.
  if (base.size() >= kApiSuffix.size() && base.ends_with(kApiSuffix)) {
    base.remove_suffix(kApiSuffix.size());
  }
  base = without_trailing_slashes(base);
  const std::string encoded = percent_encode(channel);
  // The {{target}}, {{arch}} and {{current_version}} placeholders are left for the caller to fill;
  // the engine endpoint is listed ahead of the built-in feed.
  plan.endpoints.push_back(std::string(base) + "/agent/update/" + encoded +
                           "/{{target}}/{{arch}}/{{current_version}}");
  plan.endpoints.emplace_back(builtin_feed);
  plan.floor_url = std::string(base) + "/agent/policy?channel=" + encoded;
  return plan;
}

UpdatePlan resolve_update_plan(const UpdatePaths& paths, const config::EffectiveConfig& settings,
                               std::string_view builtin_feed) {
  const UpdateConfig config = load_update_config(paths.update_config);
  const PolicyLoad policy = load_managed_policy(paths.policy);
  std::string channel = config.channel;
  // A pinned channel counts only when the policy file loaded; a missing or unreadable one leaves
  // the stored channel in place.
  if (policy.kind == PolicyLoad::Kind::loaded && policy.policy.pinned()) {
    channel = *policy.policy.pinned();
  }
  return update_endpoints(settings, channel, builtin_feed);
}

}  // namespace qvn::update
