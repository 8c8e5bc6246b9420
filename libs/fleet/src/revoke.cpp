/*
 * Sends a revoke of this device's credential to the engine as an HTTP DELETE and reports the
 * outcome as a RevokeError or success. It also turns RevokeError and DisconnectError values into
 * user-facing sentences, where a DisconnectError wraps either a failed revoke or an OS error from
 * removing the key locally. revoke_device checks the URL and key before any network call, ignores
 * the reply body, and maps the status: 2xx succeeds, 401 means already revoked, a transport
 * failure or status 0 means unreachable, and anything else is refused with its status.
 */
#include "qvnimbrel/fleet/revoke.hpp"

#include <algorithm>

#include "qvnimbrel/http/client.hpp"

namespace qvn::fleet {

// Each factory sets only the fields its kind reads in text(); the others keep their defaults.
RevokeError RevokeError::unreachable(std::string description) {
  RevokeError e;
  e.kind = Kind::unreachable;
  e.description = std::move(description);
  return e;
}

RevokeError RevokeError::refused(std::uint16_t status) {
  RevokeError e;
  e.kind = Kind::refused;
  e.status = status;
  return e;
}

RevokeError RevokeError::unreadable_reply(std::string description) {
  RevokeError e;
  e.kind = Kind::unreadable_reply;
  e.description = std::move(description);
  return e;
}

RevokeError RevokeError::already_revoked() {
  RevokeError e;
  e.kind = Kind::already_revoked;
  return e;
}

std::string RevokeError::text() const {
  switch (kind) {
    case Kind::unreachable:
      return "could not reach the engine: " + description;
    case Kind::refused:
      return "the engine refused the revoke (HTTP " + std::to_string(status) + ")";
    case Kind::unreadable_reply:
      return "the engine sent something this version cannot read: " + description;
    case Kind::already_revoked:
      return "this device is already revoked";
  }
  // Reached only when kind holds a value outside the four enumerators; the text is then empty.
  return {};
}

DisconnectError DisconnectError::revoke_failed(RevokeError error) {
  DisconnectError e;
  e.kind = Kind::revoke_failed;
  e.revoke = std::move(error);
  return e;
}

DisconnectError DisconnectError::local_removal_failed(std::string os_error_text) {
  DisconnectError e;
  e.kind = Kind::local_removal_failed;
  e.os_error = std::move(os_error_text);
  return e;
}

std::string DisconnectError::text() const {
  if (kind == Kind::revoke_failed) {
    // When revoke holds no error, the sentence is just this tail, starting with the dash.
    return (revoke ? revoke->text() : std::string()) +
           " \u2014 this device is still enrolled and its credential still works";
  }
  // Every kind other than revoke_failed lands here, meaning the server-side revoke already
  // succeeded.
  return "the credential was revoked server-side but could not be removed locally: " + os_error;
}

FleetClient new_fleet_client(std::string base_url, std::string api_key,
                             std::chrono::nanoseconds timeout) {
  return FleetClient{std::move(base_url), std::move(api_key), timeout};
}

std::string revoke_url(const FleetClient& client) {
  // Trimming first keeps a base URL that ends in slashes from producing a doubled slash before
  // /fleet.
  return std::string(http::trim_trailing_slashes(client.base_url)) + "/fleet" + "/devices/self";
}

Result<void, RevokeError> revoke_device(const FleetClient& client) {
  const std::string url = revoke_url(client);
  // Both checks run before any request and report as unreachable rather than refused, so the
  // caller treats the credential as still working.
  if (!http::is_valid_url(url))
    return RevokeError::unreachable("the engine URL is not a valid URL");
  if (!http::is_valid_header_value(client.api_key)) {
    return RevokeError::unreachable("the API key is not a valid HTTP header value");
  }

  http::Request request;
  request.method = http::Method::delete_;
  request.url = url;
  request.headers = {{"X-API-Key", client.api_key}, {"X-Quorvel-SDK", "nimbrel-desktop"}};
  // A zero or negative timeout leaves the request's default. duration_cast truncates, so 500 µs
  // would become 0 ms; std::max raises it to 1 ms.
  if (client.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(client.timeout);
    request.timeout = std::max(ms, std::chrono::milliseconds(1));
  }
  // Only the status matters: the reply body is never read.
  request.wants_body = [](long) { return false; };

  http::Outcome outcome = http::fetch(request);
  if (!outcome.ok()) return RevokeError::unreachable(outcome.failure().sentence);
  const long status = outcome.reply().status;
  // A reply that carried no status line is treated like no reply at all.
  if (status == 0) return RevokeError::unreachable("the engine sent no HTTP status");
  if (status >= 200 && status <= 299) return {};
  // 401 means the key is no longer accepted, so the device counts as already revoked rather than
  // refused.
  if (status == 401) return RevokeError::already_revoked();
  return RevokeError::refused(static_cast<std::uint16_t>(status));
}

}  // namespace qvn::fleet
