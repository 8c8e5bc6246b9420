/*
 * Reads and writes two JSON files in the state folder: the user's update settings and a cached
 * managed policy. Parsing is strict: input that is not an object, a repeated known key, or a
 * member of the wrong kind rejects the whole file, and the loaders then fall back to defaults.
 * ManagedPolicy exposes its overrides only while fleet is set, and effective_min_version and
 * below_floor combine the user's floor with that override through parse_version. load_cohort_id
 * holds update_files_mutex while it reads, creates and saves a cohort id.
 */
#include "qvnimbrel/update/files.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/siphash.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/paths.hpp"

namespace qvn::update {
namespace {

// Only these top-level keys are checked for repeats; unknown keys are neither rejected nor kept.
constexpr std::array<std::string_view, 5> kConfigKeys = {"mode", "channel", "cohort_id",
                                                         "last_check", "min_version"};
constexpr std::array<std::string_view, 4> kPolicyKeys = {"fleet", "force_update_mode",
                                                         "pinned_channel", "min_version_override"};

// Builds a JSON pointer such as "/mode" for each key, so only top-level repeats are found.
template <std::size_t N>
bool has_duplicate(const ParsedJson& parsed, const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    std::string pointer = "/";
    pointer += key;
    if (parsed.is_duplicate(pointer)) return true;
  }
  return false;
}

// A member that must be null or a string; false when it is something else.
bool read_optional_string(const Json& object, std::string_view key,
                          std::optional<std::string>& out) {
  // When the member is absent or null, out keeps whatever it already held.
  const Json* value = json_member(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// An empty optional becomes JSON null, which read_optional_string reads back as "not set".
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view update_mode_text(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::automatic:
      return "automatic";
    case UpdateMode::notify:
      return "notify";
    case UpdateMode::off:
      return "off";
  }
  // Reached only for a value outside the three enumerators.
  return "automatic";
}

// Exact, case-sensitive match: "Notify" or " off" gives nullopt.
std::optional<UpdateMode> parse_update_mode(std::string_view text) {
  if (text == "automatic") return UpdateMode::automatic;
  if (text == "notify") return UpdateMode::notify;
  if (text == "off") return UpdateMode::off;
  return std::nullopt;
}

// Each accessor yields its field only while fleet is true; with fleet false the fields are still
// stored and written back, but they take no effect.
std::optional<UpdateMode> ManagedPolicy::forced_mode() const {
  return fleet ? force_update_mode : std::nullopt;
}
std::optional<std::string> ManagedPolicy::pinned() const {
  return fleet ? pinned_channel : std::nullopt;
}
std::optional<std::string> ManagedPolicy::min_version() const {
  return fleet ? min_version_override : std::nullopt;
}
bool ManagedPolicy::manages_anything() const {
  return fleet && (force_update_mode || pinned_channel || min_version_override);
}

std::filesystem::path update_config_path() {
  return config::state_dir() / "update.json";
}
std::filesystem::path policy_path() {
  return config::state_dir() / "policy.json";
}

// Absent members keep UpdateConfig's defaults. mode, channel and cohort_id must be strings when
// present, so a null there rejects the file, while last_check and min_version also accept null.
std::optional<UpdateConfig> parse_update_config(std::string_view bytes) {
  auto parsed = read_json(bytes);
  if (!parsed.ok() || !parsed->value.is_object() || has_duplicate(*parsed, kConfigKeys)) {
    return std::nullopt;
  }
  const Json& object = parsed->value;
  UpdateConfig config;
  if (const Json* mode = json_member(object, "mode")) {
    if (!mode->is_string()) return std::nullopt;
    auto parsed_mode = parse_update_mode(mode->get_ref<const std::string&>());
    if (!parsed_mode) return std::nullopt;
    config.mode = *parsed_mode;
  }
  // Each pair links a key to the field it fills, so both keys share one type check.
  for (auto [key, field] :
       {std::pair{"channel", &config.channel}, std::pair{"cohort_id", &config.cohort_id}}) {
    if (const Json* value = json_member(object, key)) {
      if (!value->is_string()) return std::nullopt;
      *field = value->get<std::string>();
    }
  }
  if (const Json* last = json_member(object, "last_check"); last && !last->is_null()) {
    // The strict reader keeps negative integers and fractions out of the unsigned kind.
    if (!last->is_number_unsigned()) return std::nullopt;
    config.last_check = last->get<std::uint64_t>();
  }
  if (!read_optional_string(object, "min_version", config.min_version)) return std::nullopt;
  return config;
}

// A missing fleet keeps the default. A force_update_mode that is not one of the three mode words,
// e.g. "fast", rejects the whole policy rather than being ignored.
std::optional<ManagedPolicy> managed_policy_from_json(const ParsedJson& parsed) {
  if (!parsed.value.is_object() || has_duplicate(parsed, kPolicyKeys)) return std::nullopt;
  const Json& object = parsed.value;
  ManagedPolicy policy;
  if (const Json* fleet = json_member(object, "fleet")) {
    if (!fleet->is_boolean()) return std::nullopt;
    policy.fleet = fleet->get<bool>();
  }
  std::optional<std::string> forced;
  if (!read_optional_string(object, "force_update_mode", forced)) return std::nullopt;
  if (forced) {
    policy.force_update_mode = parse_update_mode(*forced);
    if (!policy.force_update_mode) return std::nullopt;
  }
  if (!read_optional_string(object, "pinned_channel", policy.pinned_channel) ||
      !read_optional_string(object, "min_version_override", policy.min_version_override)) {
    return std::nullopt;
  }
  return policy;
}

// A JSON syntax error and a wrong shape both end in nullopt; callers cannot tell them apart.
std::optional<ManagedPolicy> parse_managed_policy(std::string_view bytes) {
  auto parsed = read_json(bytes);
  if (!parsed.ok()) return std::nullopt;
  return managed_policy_from_json(*parsed);
}

// Every field is written, with unset optionals as null, so parse_update_config reads the output
// back to the same values.
Result<std::string> update_config_to_json(const UpdateConfig& config) {
  Json object = Json::object();
  object["mode"] = std::string(update_mode_text(config.mode));
  object["channel"] = config.channel;
  object["cohort_id"] = config.cohort_id;
  object["last_check"] = config.last_check ? Json(*config.last_check) : Json(nullptr);
  object["min_version"] = optional_text(config.min_version);
  return write_json_pretty(object);
}

Result<std::string> managed_policy_to_json(const ManagedPolicy& policy) {
  Json object = Json::object();
  object["fleet"] = policy.fleet;
  object["force_update_mode"] = policy.force_update_mode
                                    ? Json(std::string(update_mode_text(*policy.force_update_mode)))
                                    : Json(nullptr);
  object["pinned_channel"] = optional_text(policy.pinned_channel);
  object["min_version_override"] = optional_text(policy.min_version_override);
  return write_json_pretty(object);
}

// A missing file, an unreadable file and an invalid file all give a default UpdateConfig, and the
// next save then overwrites the file.
UpdateConfig load_update_config(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes.ok()) return {};
  return parse_update_config(*bytes).value_or(UpdateConfig{});
}

namespace {

// The folder is made first. A serialisation error is then returned before any write, so an
// existing file stays as it was.
Result<void> save_text(const std::filesystem::path& path, const Result<std::string>& text) {
  if (auto dir = ensure_private_dir(path); !dir.ok()) return dir;
  if (!text.ok()) return text.error();
  return write_file_atomic(path, *text);
}

}  // namespace

Result<void> save_update_config(const UpdateConfig& config, const std::filesystem::path& path) {
  return save_text(path, update_config_to_json(config));
}

// Only ENOENT counts as missing. Any other read error, or content that fails parsing, counts as
// unreadable. Both carry a default policy.
PolicyLoad load_managed_policy(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes.ok()) {
    return {
        bytes.error().os_code == ENOENT ? PolicyLoad::Kind::missing : PolicyLoad::Kind::unreadable,
        {}};
  }
  auto policy = parse_managed_policy(*bytes);
  if (!policy) return {PolicyLoad::Kind::unreadable, {}};
  return {PolicyLoad::Kind::loaded, std::move(*policy)};
}

// The load kind is dropped, so a missing policy and a broken policy both become a default policy.
ManagedPolicy load_cached_policy() {
  return load_managed_policy(policy_path()).policy;
}

Result<void> save_managed_policy(const ManagedPolicy& policy, const std::filesystem::path& path) {
  return save_text(path, managed_policy_to_json(policy));
}

// Function-local static shared by every caller. load_cohort_id holds it across its read, create
// and save steps.
std::mutex& update_files_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hashes 20 bytes: the 16 bytes of nanoseconds, lowest first, then the 4 bytes of pid, lowest
// first. The 64-bit result is printed as 16 zero-padded lowercase hex digits, e.g. 0xab becomes
// "00000000000000ab".
std::string make_cohort_id(unsigned __int128 nanoseconds, std::uint32_t pid) {
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>((nanoseconds >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((pid >> (8 * i)) & 0xff));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(qvn::siphash13(0, 0, bytes)));
  return hex;
}

// Takes no lock itself. A clock reading before the epoch is clamped to 0. A failed save is
// ignored, so the new id is still returned, but the next load may not find it and may create
// another.
std::string ensure_cohort_id(UpdateConfig& config) {
  if (!config.cohort_id.empty()) return config.cohort_id;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  unsigned __int128 clock = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
  config.cohort_id = make_cohort_id(clock, static_cast<std::uint32_t>(::getpid()));
  (void)save_update_config(config, update_config_path());
  return config.cohort_id;
}

// The lock covers the load and the save, so two threads do not each create and store a different
// id.
std::string load_cohort_id(const std::filesystem::path& path) {
  std::lock_guard lock(update_files_mutex());
  UpdateConfig config = load_update_config(path);
  if (!config.cohort_id.empty()) return config.cohort_id;
  return ensure_cohort_id(config);
}

std::optional<Version> parse_version(std::string_view text) {
  std::string_view rest = qvn::text::trim(text);
  rest = rest.substr(0, rest.find_first_of("-+"));
  if (rest.empty()) return std::nullopt;
  Version version{0, 0, 0};
  for (std::size_t part = 0; part < 3; ++part) {
    std::size_t dot = rest.find('.');
    std::string_view digits = rest.substr(0, dot);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Rejects a part before value * 10 + digit could exceed UINT64_MAX.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    version[part] = value;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return version;
}

// Returns whichever floor is set; when both are set, it returns the higher one. Text that does not
// parse counts as 0.0.0. On a tie, the user's own text is kept.
std::optional<std::string> effective_min_version(const UpdateConfig& config,
                                                 const ManagedPolicy& policy) {
  std::optional<std::string> organisation = policy.min_version();
  if (!config.min_version) return organisation;
  if (!organisation) return config.min_version;
  Version floor = parse_version(*config.min_version).value_or(Version{0, 0, 0});
  Version override_version = parse_version(*organisation).value_or(Version{0, 0, 0});
  return override_version > floor ? organisation : config.min_version;
}

// False when there is no floor, or when either the floor or kCurrentVersion fails to parse, so an
// unreadable floor never forces an update.
bool below_floor(const UpdateConfig& config, const ManagedPolicy& policy) {
  auto floor_text = effective_min_version(config, policy);
  if (!floor_text) return false;
  auto floor = parse_version(*floor_text);
  auto current = parse_version(kCurrentVersion);
  return floor && current && *current < *floor;
}

}  // namespace qvn::update
