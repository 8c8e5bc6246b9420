/*
 * Answers three requests about this device using the key saved in the shell configuration: which
 * listed device is this one, what identity the device has, and signing out. Each request starts
 * with require_identity, which fails when no key is saved. The two reads issue a GET through
 * fleet_get; transport failures become the unreachable text and non-2xx statuses become the
 * refused text. sign_out instead revokes the key on the server through revoke_device, then removes
 * that same key from local storage.
 */
#include "qvnimbrel/fleet/device.hpp"

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/config/effective_config.hpp"
#include "qvnimbrel/fleet/enrol.hpp"
#include "qvnimbrel/fleet/revoke.hpp"
#include "qvnimbrel/http/client.hpp"
#include "saved_key.hpp"

namespace qvn::fleet {
namespace {

constexpr std::string_view kLog = "qvnimbrel::fleet";

// The Engine base URL and device API key that every call here sends with.
struct DeviceIdentity {
  std::string engine_url;
  std::string api_key;
};

// The effective Engine URL and device key as the shell resolves them (no environment).
Result<DeviceIdentity> require_identity(const std::optional<std::filesystem::path>& root) {
  const config::EffectiveConfig settings = config::resolve_shell_config(root);
  if (!settings.api_key) return Error("this device is not connected");
  return DeviceIdentity{settings.engine_url, *settings.api_key};
}

// GET {Engine URL}/fleet{path} with the device key; a reply, or the unreachable text.
Result<http::Reply> fleet_get(const DeviceIdentity& identity, std::string_view path) {
  if (!http::is_valid_header_value(identity.api_key)) {
    return Error(RevokeError::unreachable("the API key is not a valid HTTP header value").text());
  }
  http::Request request;
  request.method = http::Method::get;
  request.url =
      std::string(http::trim_trailing_slashes(identity.engine_url)) + "/fleet" + std::string(path);
  request.headers = {{"X-API-Key", identity.api_key}, {"X-Quorvel-SDK", "nimbrel-desktop"}};
  request.timeout = kFleetCallTimeout;
  request.reply_cap = kFleetReplyCap;
  // Only 2xx bodies are requested, and callers read the body only after is_success, so error
  // bodies are never needed.
  request.wants_body = [](long status) { return status >= 200 && status <= 299; };
  http::Outcome outcome = http::fetch(request);
  if (!outcome.ok()) return Error(RevokeError::unreachable(outcome.failure().sentence).text());
  return std::move(outcome.reply());
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// The status is narrowed to 16 bits for RevokeError; HTTP statuses fit in that range.
Error refused(long status) {
  return Error(RevokeError::refused(static_cast<std::uint16_t>(status)).text());
}

}  // namespace

// Counts the devices carrying an end_user_id and keeps the last one. Exactly one such device gives
// its view, none gives nullopt, and more than one warns and gives nullopt. For example, three
// devices with one labelled give that one; two labelled give nothing.
std::optional<Json> pick_this_device(const std::vector<Device>& devices) {
  const Device* picked = nullptr;
  std::size_t labelled = 0;
  for (const Device& device : devices) {
    if (!device.end_user_id) continue;
    ++labelled;
    picked = &device;
  }
  if (labelled > 1) {
    log::warn(kLog,
              "the platform returned more than one device carrying an attribution label; it "
              "withholds every device but the caller's, so this machine cannot be identified "
              "from the answer");
    return std::nullopt;
  }
  if (picked == nullptr) return std::nullopt;
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json view = Json::object();
  view["name"] = text(picked->name);
  view["platform"] = text(picked->platform);
  view["last_seen_at"] = text(picked->last_seen_at);
  // The device's end_user_id is shown to callers under the name attribution_label.
  view["attribution_label"] = text(picked->end_user_id);
  return view;
}

Result<Json> this_device(const std::optional<std::filesystem::path>& managed_root) {
  auto identity = require_identity(managed_root);
  if (!identity.ok()) return identity.error();
  auto reply = fleet_get(*identity, "/devices");
  if (!reply.ok()) return reply.error();
  if (!is_success(reply->status)) return refused(reply->status);
  std::vector<Device> devices;
  // A reply cut short is handled like an unreadable one: the list stays empty and the result is
  // JSON null.
  if (reply->body_end == http::BodyEnd::complete) {
    // An unreadable list is an empty one: the view then shows no device.
    devices = decode_device_list(reply->body).value_or({});
  }
  // A successful call with no identifiable device returns JSON null, not an error.
  return pick_this_device(devices).value_or(Json(nullptr));
}

Result<Json> device_identity(const std::optional<std::filesystem::path>& managed_root) {
  auto identity = require_identity(managed_root);
  if (!identity.ok()) return identity.error();
  auto reply = fleet_get(*identity, "/identity");
  if (!reply.ok()) return reply.error();
  if (!is_success(reply->status)) return refused(reply->status);
  // Unlike this_device, an incomplete or undecodable identity body is an error, because no partial
  // identity can be shown.
  if (reply->body_end != http::BodyEnd::complete) {
    return Error(RevokeError::unreadable_reply(reply->problem).text());
  }
  auto decoded = decode_identity(reply->body);
  if (!decoded.ok()) return Error(RevokeError::unreadable_reply(decoded.error().message).text());
  return identity_view(*decoded);
}

Result<Json> sign_out(const std::optional<std::filesystem::path>& managed_root) {
  auto identity = require_identity(managed_root);
  if (!identity.ok()) return identity.error();
  // A key that can never be sent (written by hand, say) cannot be revoked either; it is
  // still taken off this device, so the window is not left with no way out.
  if (!is_sendable_device_key(identity->api_key)) {
    auto cleared = clear_device_key(identity->api_key);
    if (!cleared.ok()) {
      return Error("the saved API key could not be removed: " + cleared.error().message);
    }
    log::warn(kLog, "removed a saved API key that cannot be sent; the engine was not told");
    return Error(std::string(kUnsendableKeyRemoved));
  }
  auto revoked =
      revoke_device(new_fleet_client(identity->engine_url, identity->api_key, kFleetCallTimeout));
  // A key the server already revoked still goes through local removal, so a retried sign-out can
  // finish.
  if (!revoked && revoked.error().kind == RevokeError::Kind::already_revoked) {
    log::info(kLog, "device already revoked server-side; completing the local half");
  } else if (!revoked) {
    return Error(DisconnectError::revoke_failed(revoked.error()).text());
  }
  // Only the revoked key is removed: one saved meanwhile belongs to a newer connect.
  auto cleared = clear_device_key(identity->api_key);
  if (!cleared.ok()) {
    return Error(DisconnectError::local_removal_failed(cleared.error().message).text());
  }
  // A false result means the stored key no longer matched the revoked one, so the other key is
  // left in place.
  if (!*cleared) log::info(kLog, "a newer device key was saved during the sign-out; kept");
  // Success is reported as JSON null.
  return Json(nullptr);
}

}  // namespace qvn::fleet
