// When update checks run and what the tray says about their outcome.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "qvnimbrel/update/check.hpp"
#include "qvnimbrel/update/files.hpp"

namespace qvn::update {

inline constexpr std::chrono::seconds kNormalInterval{21600};
inline constexpr std::chrono::seconds kBelowFloorInterval{1800};

// The wait after a periodic check: 30 minutes while the shell is below the minimum
// version in force, 6 hours otherwise.
std::chrono::seconds next_interval(const UpdateConfig& config, const ManagedPolicy& policy);

// The periodic checks: one at once, then after each `wait(next_interval)` of the files as
// they are then. Ends when `wait` returns false (the shell is stopping).
void update_check_loop(const UpdateContext& context,
                       const std::function<bool(std::chrono::seconds)>& wait);

struct TrayNotice {
  std::string title;
  std::string body;
};

// The tray's notification for the outcome of its (manual) check.
TrayNotice tray_notice(const UpdateStatus& status);

// The tray's check: one manual check, then `notify` with the notice (a failure is also
// logged as a warning).
void tray_check_for_updates(const UpdateContext& context,
                            const std::function<void(const TrayNotice&)>& notify);

}  // namespace qvn::update
