// The device key in config.json: saved by connect, removed by sign-out. Both
// load-change-save cycles hold one process-wide lock so that they never undo each other.
#pragma once

#include <string>

#include "qvnimbrel/base/result.hpp"

namespace qvn::fleet {

// Sets api_key; sets base_url to `engine_url` only when it has none; dashboard_url kept.
Result<void> save_device_key(const std::string& api_key, const std::string& engine_url);

// Drops api_key; base_url and dashboard_url kept.
Result<void> clear_device_key();

}  // namespace qvn::fleet
