#include "saved_key.hpp"

#include <mutex>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/saved_config.hpp"
#include "qvnimbrel/fleet/enrol.hpp"

namespace qvn::fleet {
namespace {

std::mutex& config_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<void> save_device_key(const std::string& api_key, const std::string& engine_url) {
  std::lock_guard lock(config_file_mutex());
  const auto path = config::config_path();
  auto loaded = config::load_config_to_change(path);
  if (!loaded.ok()) return loaded.error();
  config::Config& saved = *loaded;
  saved.api_key = api_key;
  if (!saved.base_url) saved.base_url = engine_url;
  return config::save_config(path, saved);
}

Result<void> device_key_can_be_saved(const std::string& engine_url) {
  std::lock_guard lock(config_file_mutex());
  const auto path = config::config_path();
  auto loaded = config::load_config_to_change(path);
  if (!loaded.ok()) return loaded.error();
  config::Config largest = std::move(*loaded);
  // The key is not known yet: the longest one the enrolment accepts, of a character that
  // JSON escapes, is as large as a saved key can be. It is no secret, unlike a real key.
  largest.api_key = std::string(kDeviceKeyLimit, '"');
  if (!largest.base_url) largest.base_url = engine_url;
  return config::check_config_can_be_saved(path, largest);
}

Result<bool> clear_device_key(std::string_view revoked_key) {
  std::lock_guard lock(config_file_mutex());
  return config::remove_saved_key(revoked_key);
}

}  // namespace qvn::fleet
