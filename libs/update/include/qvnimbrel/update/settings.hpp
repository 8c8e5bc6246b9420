// The update settings as the window's Settings section shows and changes them.
#pragma once

#include <string>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/update/files.hpp"

namespace qvn::update {

// {"mode","channel","current_version","last_check","managed","mode_locked",
// "channel_locked"}: the user's settings with the organisation's policy applied. Makes
// and saves the cohort id first when update.json has none (a failed save is ignored).
// Never fails.
Json update_settings_view();

// Stores the user's mode and channel in update.json, the other fields as loaded. The
// policy is not consulted. The error is the operating system's description.
Result<void> write_update_settings(UpdateMode mode, const std::string& channel);

}  // namespace qvn::update
