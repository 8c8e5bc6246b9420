/*
 * Drives update checks from two places. The background loop checks, then waits an interval chosen
 * from the current config and managed policy. The tray path runs one check and turns its status
 * into a title and body for a notification.
 */
#include "qvnimbrel/update/schedule.hpp"

#include "qvnimbrel/base/log.hpp"

namespace qvn::update {

std::chrono::seconds next_interval(const UpdateConfig& config, const ManagedPolicy& policy) {
  // The short interval applies only while below_floor reports the running version under the
  // effective minimum.
  return below_floor(config, policy) ? kBelowFloorInterval : kNormalInterval;
}

void update_check_loop(const UpdateContext& context,
                       const std::function<bool(std::chrono::seconds)>& wait) {
  // Checks once before the first wait. Config and policy are reloaded every round, so changes take
  // effect at the next interval, and the loop ends when wait returns false.
  do {
    (void)run_update_check(context, false);
  } while (wait(next_interval(load_update_config(update_config_path()), load_cached_policy())));
}

TrayNotice tray_notice(const UpdateStatus& status) {
  using Kind = UpdateStatus::Kind;
  switch (status.kind) {
    // disabled shares the up-to-date message.
    case Kind::up_to_date:
    case Kind::disabled:
      return {"Quorvel is up to date", "Version " + std::string(kCurrentVersion)};
    case Kind::available:
      // For available and staged, status.text carries the version that is shown.
      return {"Update available \u2014 v" + status.text, "Open Quorvel to install it."};
    case Kind::staged:
      return {"Update ready \u2014 v" + status.text, "Quit and reopen Quorvel to apply it."};
    case Kind::disabled_by_organisation:
      return {"Update checks are turned off",
              "Your organisation manages software updates on this device."};
    case Kind::not_enrolled:
      return {"Not connected yet", "Quorvel checks for updates once this device is connected."};
    // Leaves the switch for the generic failure notice, which also serves any kind not listed.
    case Kind::failed:
      break;
  }
  return {"Couldn't check for updates", "Check your connection and try again."};
}

void tray_check_for_updates(const UpdateContext& context,
                            const std::function<void(const TrayNotice&)>& notify) {
  const UpdateStatus status = run_update_check(context, true);
  // Only failures are logged, with the error text that the notice itself does not show.
  if (status.kind == UpdateStatus::Kind::failed) {
    log::warn("qvnimbrel::tray", "tray update check failed", {{"error", status.text}});
  }
  notify(tray_notice(status));
}

}  // namespace qvn::update
