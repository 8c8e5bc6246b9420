/*
 * Reads and writes the user's update mode and channel, and reports where a managed policy
 * overrides them. Both functions hold the same mutex while touching the update config file.
 */
#include "qvnimbrel/update/settings.hpp"

namespace qvn::update {

Json update_settings_view() {
  UpdateConfig config;
  {
    std::lock_guard lock(update_files_mutex());
    config = load_update_config(update_config_path());
    // May create and save a cohort id, which is why the load also happens under the lock.
    ensure_cohort_id(config);
  }
  const ManagedPolicy policy = load_cached_policy();
  Json view = Json::object();
  // A policy-forced mode or pinned channel is shown instead of the stored choice, and the *_locked
  // flags report that the value cannot be changed.
  view["mode"] = std::string(update_mode_text(policy.forced_mode().value_or(config.mode)));
  view["channel"] = policy.pinned().value_or(config.channel);
  view["current_version"] = std::string(kCurrentVersion);
  view["last_check"] = config.last_check ? Json(*config.last_check) : Json(nullptr);
  view["managed"] = policy.manages_anything();
  view["mode_locked"] = policy.forced_mode().has_value();
  view["channel_locked"] = policy.pinned().has_value();
  return view;
}

Result<void> write_update_settings(UpdateMode mode, const std::string& channel) {
  std::lock_guard lock(update_files_mutex());
  const std::filesystem::path path = update_config_path();
  // The read-modify-write happens under the lock, so other stored fields such as last_check and
  // cohort_id survive.
  UpdateConfig config = load_update_config(path);
  config.mode = mode;
  config.channel = channel;
  if (auto saved = save_update_config(config, path); !saved.ok())
    return Error(saved.error().message);
  return ok();
}

}  // namespace qvn::update
