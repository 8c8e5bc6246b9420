// The device key in config.json: saved by connect, removed by sign-out. Both
// load-change-save cycles hold one process-wide lock so that they never undo each other.
#pragma once

#include <string>
#include <string_view>

#include "qvnimbrel/base/result.hpp"

namespace qvn::fleet {

// Sets api_key; sets base_url to `engine_url` only when it has none; dashboard_url kept.
// A config.json that exists but cannot be read is left alone: an error.
Result<void> save_device_key(const std::string& api_key, const std::string& engine_url);

// Whether save_device_key(key, engine_url) could keep any key the service may give now:
// config.json is absent or reads whole, the state directory exists or can be made private,
// and a file as large as the saved config.json with the longest accepted key can be
// written there, flushed and removed. Asked before an enrolment, which spends a one-time
// token: a key that cannot be kept must not be asked for.
Result<void> device_key_can_be_saved(const std::string& engine_url);

// Drops api_key, base_url and dashboard_url kept, unless config.json now holds a key other
// than `revoked_key` (saved by a connect meanwhile: a working credential, kept). True when
// it was dropped. A config.json that cannot be read counts as empty and is rewritten.
Result<bool> clear_device_key(std::string_view revoked_key);

}  // namespace qvn::fleet
