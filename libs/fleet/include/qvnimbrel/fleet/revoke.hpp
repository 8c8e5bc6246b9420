// Device revoke: asks the Engine to invalidate this device's API key.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qvnimbrel/base/result.hpp"

namespace qvn::fleet {

// The failure of a fleet request; text() is what the error displays.
struct RevokeError {
  enum class Kind { unreachable, refused, unreadable_reply, already_revoked };

  Kind kind = Kind::unreachable;
  std::string description;   // unreachable: the HTTP client's description; unreadable: what
  std::uint16_t status = 0;  // refused: the HTTP status

  static RevokeError unreachable(std::string description);
  static RevokeError refused(std::uint16_t status);
  static RevokeError unreadable_reply(std::string description);
  static RevokeError already_revoked();

  // "could not reach the engine: {description}", "the engine refused the revoke (HTTP
  // {status})", "the engine sent something this version cannot read: {description}",
  // "this device is already revoked".
  std::string text() const;
};

// The failure of a disconnect.
struct DisconnectError {
  enum class Kind { revoke_failed, local_removal_failed };

  Kind kind = Kind::revoke_failed;
  std::optional<RevokeError> revoke;  // revoke_failed
  std::string os_error;               // local_removal_failed: the error's text

  static DisconnectError revoke_failed(RevokeError error);
  static DisconnectError local_removal_failed(std::string os_error_text);

  // "{revoke text} — this device is still enrolled and its credential still works", or
  // "the credential was revoked server-side but could not be removed locally: {error}".
  std::string text() const;
};

struct FleetClient {
  std::string base_url;                 // the effective Engine URL
  std::string api_key;                  // the device's credential (never logged or shown)
  std::chrono::nanoseconds timeout{0};  // total time-out per request; 0 means none
};

// The agent's disconnect uses 15 seconds.
inline constexpr std::chrono::seconds kDisconnectTimeout{15};

FleetClient new_fleet_client(std::string base_url, std::string api_key,
                             std::chrono::nanoseconds timeout);

// trim_end('/')(base_url) + "/fleet" + "/devices/self"
std::string revoke_url(const FleetClient& client);

// DELETE {revoke_url} with the headers X-API-Key and X-Quorvel-SDK, blocking the calling
// thread until the reply head arrives or the time-out fires. The reply body is never
// read. Nothing is sent when the URL is unusable or the key is not a valid header value.
// Succeeds on a 2xx reply.
Result<void, RevokeError> revoke_device(const FleetClient& client);

}  // namespace qvn::fleet
