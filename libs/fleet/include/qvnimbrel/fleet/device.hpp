// The device calls of the shell against the Engine's fleet service, and sign-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"

namespace qvn::fleet {

inline constexpr std::chrono::seconds kFleetCallTimeout{15};
inline constexpr std::size_t kFleetReplyCap = 1 << 20;

struct Identity {
  std::string device_id;
  std::optional<std::string> device_name;
  std::string organization_id;
  std::optional<std::string> organization_name;
  bool identity_verified = false;
  std::optional<std::string> account_email;
  std::optional<std::string> account_name;
  std::optional<std::string> attribution_label;
};

struct Device {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> end_user_id;
  std::optional<std::string> last_seen_at;
};

// Strict decoders: unknown keys ignored, optional keys absent or null; a required key
// absent, a key given twice or a value of another type is an error describing it.
Result<Identity> decode_identity(std::string_view body);
Result<std::vector<Device>> decode_device_list(std::string_view body);

// {"device_id","device_name","organization_id","organization_name","linked",
// "account_email","account_name","attribution_label"}
Json identity_view(const Identity& identity);

// The one device that carries an end user id, as {"name","platform","last_seen_at",
// "attribution_label"}; none when there is none or more than one (with a warning).
std::optional<Json> pick_this_device(const std::vector<Device>& devices);

// sign_out's answer when the saved key is no valid header value: it could never reach the
// engine, so it was removed from this device only.
inline constexpr std::string_view kUnsendableKeyRemoved =
    "the saved API key is not a valid HTTP header value, so it could not be sent: it was "
    "removed from this device only and the engine was not told \u2014 ask your IT "
    "administrator to revoke it";

// The three commands; `managed_root` is the test seam of the managed configuration.
// Results are the command's JSON reply or its error text.
Result<Json> this_device(const std::optional<std::filesystem::path>& managed_root = {});
Result<Json> device_identity(const std::optional<std::filesystem::path>& managed_root = {});
Result<Json> sign_out(const std::optional<std::filesystem::path>& managed_root = {});

}  // namespace qvn::fleet
