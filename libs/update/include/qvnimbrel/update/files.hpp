// The two update files of the state directory: update.json (the user's update settings
// and what the update check learned) and policy.json (the organisation's update policy).
// Both are read afresh by every operation; nothing is kept in memory between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/base/version.hpp"

namespace qvn::update {

// The shell's own version, the one every release is compared with.
inline constexpr const std::string_view& kCurrentVersion = kProductVersion;

enum class UpdateMode { automatic, notify, off };

// "automatic", "notify", "off"; parse_update_mode compares exactly (case included).
std::string_view update_mode_text(UpdateMode mode);
std::optional<UpdateMode> parse_update_mode(std::string_view text);

struct UpdateConfig {
  UpdateMode mode = UpdateMode::automatic;
  std::string channel = "stable";
  std::string cohort_id;
  std::optional<std::uint64_t> last_check;
  std::optional<std::string> min_version;

  bool operator==(const UpdateConfig&) const = default;
};

struct ManagedPolicy {
  bool fleet = false;
  std::optional<UpdateMode> force_update_mode;
  std::optional<std::string> pinned_channel;
  std::optional<std::string> min_version_override;

  bool operator==(const ManagedPolicy&) const = default;

  // The policy's fields take effect only while fleet is true.
  std::optional<UpdateMode> forced_mode() const;
  std::optional<std::string> pinned() const;
  std::optional<std::string> min_version() const;
  // fleet and at least one of the three fields present.
  bool manages_anything() const;
};

std::filesystem::path update_config_path();  // <state dir>/update.json
std::filesystem::path policy_path();         // <state dir>/policy.json

// Strict readers of the two records: one object, unknown keys ignored, missing keys at
// their defaults, a known key given twice or of the wrong type makes the whole content
// invalid (nothing).
std::optional<UpdateConfig> parse_update_config(std::string_view bytes);
std::optional<ManagedPolicy> parse_managed_policy(std::string_view bytes);
// The policy as a JSON value read by the same rules (the Engine's managed-policy reply).
std::optional<ManagedPolicy> managed_policy_from_json(const ParsedJson& parsed);

// The exact bytes the savers write: pretty JSON, every key in its fixed order, absent
// values null, no final line feed.
Result<std::string> update_config_to_json(const UpdateConfig& config);
Result<std::string> managed_policy_to_json(const ManagedPolicy& policy);

// Never fails: a missing, unreadable or invalid file gives the defaults.
UpdateConfig load_update_config(const std::filesystem::path& path);
// Makes the directory private (0700), then writes the file atomically without a mode.
Result<void> save_update_config(const UpdateConfig& config, const std::filesystem::path& path);

struct PolicyLoad {
  enum class Kind { loaded, missing, unreadable };
  Kind kind = Kind::missing;
  ManagedPolicy policy;  // the default policy unless loaded
};
PolicyLoad load_managed_policy(const std::filesystem::path& path);
// policy.json of the state directory, the default policy when missing or unreadable.
ManagedPolicy load_cached_policy();
Result<void> save_managed_policy(const ManagedPolicy& policy, const std::filesystem::path& path);

// Every load-change-save cycle of the update files in this process holds this lock, so
// two overlapping cycles never undo each other's change.
std::mutex& update_files_mutex();

// The cohort id of `config`; when empty, a new one (SipHash-1-3 under the zero key of the
// wall-clock nanoseconds and the process id, 16 lower-case hex digits) is stored in it
// and the config saved to update.json of the state directory (a failed save ignored).
std::string ensure_cohort_id(UpdateConfig& config);
// The id made from a given clock reading and process id (the pure half of the above).
std::string make_cohort_id(unsigned __int128 nanoseconds, std::uint32_t pid);
// The cohort id of the file at `path`, made and saved when empty. Takes the files lock.
std::string load_cohort_id(const std::filesystem::path& path);

using Version = std::array<std::uint64_t, 3>;

// Trimmed; cut at the first '-' or '+'; at most three dot-separated ASCII digit runs
// that fit in 64 bits (missing parts are 0, parts after the third ignored).
std::optional<Version> parse_version(std::string_view text);

// The minimum version in force: the channel's floor and the organisation's override
// (only while fleet), the larger of the two by parse_version (a tie keeps the floor).
std::optional<std::string> effective_min_version(const UpdateConfig& config,
                                                 const ManagedPolicy& policy);

// The shell's version reads as a version, so does the floor in force, and it is lower.
bool below_floor(const UpdateConfig& config, const ManagedPolicy& policy);

}  // namespace qvn::update
