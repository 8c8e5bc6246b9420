// Resolution of every agent setting from the managed configuration, the command line,
// the environment, config.json and the built-in defaults, with sources and notices.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/config/managed_config.hpp"
#include "qvnimbrel/config/saved_config.hpp"

namespace qvn::config {

// One layer of optional overrides (command line or environment); used untrimmed.
struct ConfigOverrides {
  std::optional<std::string> base_url;               // QUORVEL_BASE_URL
  std::optional<std::string> api_key;                // QUORVEL_API_KEY
  std::optional<std::string> dashboard_url;          // never from the environment
  std::optional<std::string> local_classifier;       // QVNIMBREL_LOCAL_CLASSIFIER
  std::optional<std::string> local_sample_rate;      // QVNIMBREL_LOCAL_SAMPLE_RATE
  std::optional<std::string> on_engine_unreachable;  // QVNIMBREL_ON_ENGINE_UNREACHABLE
};

// The settings that carry a source, in their fixed order.
enum class Setting : std::uint8_t {
  engine_url,
  api_key,
  dashboard_url,
  triage,
  local_sample_rate,
  enrolment_token,
  updater_enabled,
  update_url,
  disclosure,
  on_engine_unreachable,
};
inline constexpr std::size_t kSettingCount = 10;

enum class SettingSource : std::uint8_t {
  managed = 0,
  flag = 1,
  environment = 2,
  saved = 3,
  defaults = 4,
};

// One source per Setting, in Setting order.
struct SettingSources {
  std::array<SettingSource, kSettingCount> values{};

  SettingSource operator[](Setting s) const { return values[static_cast<std::size_t>(s)]; }
  SettingSource& operator[](Setting s) { return values[static_cast<std::size_t>(s)]; }
  bool operator==(const SettingSources&) const = default;
};

enum class Disclosure : std::uint8_t { masked, metadata_only };

enum class TriageMode : std::uint8_t { off = 0, escalate = 1, local = 2 };

struct EffectiveConfig {
  std::string engine_url;
  std::optional<std::string> api_key;
  std::string dashboard_url;
  Disclosure disclosure = Disclosure::masked;
  bool hold_on_unreachable = false;
  TriageMode triage = TriageMode::off;
  double local_sample_rate = 0.0;
  std::optional<std::string> enrolment_token;
  std::optional<std::string> update_url;
  bool updater_enabled = true;
  bool third_party_engine = false;
  SettingSources sources;
  std::vector<Setting> from_managed;  // in Setting order
  std::vector<std::string> notices;   // printed by the CLI as "warning: <notice>"
};

// Names for display and tests: "EngineUrl", "managed", "masked"/"metadata_only",
// "off"/"escalate"/"local".
std::string_view setting_name(Setting setting);
std::string_view source_name(SettingSource source);
std::string_view disclosure_name(Disclosure disclosure);
std::string_view triage_name(TriageMode mode);

// Value parsers (trimmed of Unicode White_Space).
std::optional<Disclosure> parse_disclosure(std::string_view text);
TriageMode parse_triage_setting(std::string_view text);
bool parse_hold_policy(std::string_view text);
bool parse_updater_switch(std::string_view text);
// A decimal in [0, 1], else 0 (absent, unparsable, out of range, infinite, NaN).
double parse_sample_rate(const std::optional<std::string>& text);

// The environment layer; unset or non-UTF-8 variables are absent, empty ones present.
ConfigOverrides read_env_overrides();

// Pure resolution of the four layers (the managed problems are not read).
EffectiveConfig resolve_effective_config(const ManagedConfig& managed, const ConfigOverrides& flags,
                                         const ConfigOverrides& env, const Config& saved);

// Loads the managed configuration (from `managed_root` when given, a test seam), the
// environment and config.json of the state directory, then resolves. Never fails.
EffectiveConfig resolve_engine_config(
    const ConfigOverrides& flags,
    const std::optional<std::filesystem::path>& managed_root = std::nullopt);

// The settings as the shell and the device's own requests see them: the managed
// configuration, then config.json of the state directory. Never the command line or the
// environment: there a device key given only through QUORVEL_API_KEY counts as not
// connected. The first form takes a managed configuration already loaded (its problems are
// not read); the second loads it (from `managed_root` when given, a test seam). Never fails.
EffectiveConfig resolve_shell_config(const ManagedConfig& managed);
EffectiveConfig resolve_shell_config(
    const std::optional<std::filesystem::path>& managed_root = std::nullopt);

}  // namespace qvn::config
