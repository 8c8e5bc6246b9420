// `qvnimbrel disconnect`: revoke this device's credential at the Engine, then drop it locally.
#include <chrono>

#include "commands.hpp"
#include "console.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/fleet/enrol.hpp"
#include "qvnimbrel/fleet/revoke.hpp"

namespace qvn::cli {
namespace {

constexpr const char* kModule = "qvnimbrel::disconnect";

struct DisconnectOutcome {
  bool forced = false;
  bool saved_key_kept = false;       // config.json holds another key than the revoked one
  std::optional<std::string> error;  // the DisconnectError text
};

DisconnectOutcome disconnect_device(const std::string& engine_url, const std::string& api_key,
                                    bool force) {
  DisconnectOutcome outcome;
  const auto client = fleet::new_fleet_client(engine_url, api_key, std::chrono::seconds(15));
  const auto revoked = fleet::revoke_device(client);
  if (!revoked && revoked.error().kind == fleet::RevokeError::Kind::already_revoked) {
    qvn::log::info(kModule, "device already revoked server-side; completing the local half");
  } else if (!revoked) {
    if (!force) {
      outcome.error = revoked.error().text() +
                      " — this device is still enrolled and its credential still works";
      return outcome;
    }
    qvn::log::error(kModule,
                    "forced disconnect: removing the local credential anyway — the server-side "
                    "key may still be live",
                    {{"error", revoked.error().text()}});
    outcome.forced = true;
  }
  // Only the key that was revoked is removed: a different saved key (the device's own while
  // QUORVEL_API_KEY names another, or one saved by a login meanwhile) still works at the
  // engine, and wiping it would leave the device looking disconnected while it is not.
  auto removed = remove_saved_api_key(api_key);
  if (!removed.ok()) {
    outcome.error = "the credential was revoked server-side but could not be removed locally: " +
                    removed.error().message;
  } else {
    outcome.saved_key_kept = !*removed;
  }
  return outcome;
}

}  // namespace

int disconnect_command(bool force) {
  const config::EffectiveConfig settings = cli_engine_settings(std::nullopt, std::nullopt);
  if (!settings.api_key) {
    error_line(kNoApiKey);
    return 1;
  }
  const bool from_environment =
      settings.sources[config::Setting::api_key] == config::SettingSource::environment;
  const std::string origin =
      from_environment ? "the API key from QUORVEL_API_KEY" : "the API key read from config.json";
  banner("disconnecting");
  // A key that can never be sent cannot be revoked either: no engine, reachable or not,
  // will ever see it, so waiting for one is no advice.
  if (!force && !fleet::is_sendable_device_key(*settings.api_key)) {
    error_line(origin +
               " is not usable: it is empty, longer than 4096 bytes or holds a control "
               "character (a line break, say), so it cannot be sent to the engine to be revoked");
    if (from_environment) {
      err_line("       nothing was removed; correct QUORVEL_API_KEY, or unset it to disconnect");
      err_line("       with the key saved on this device.");
    } else {
      err_line("       nothing was removed; `qvnimbrel disconnect --force` removes it from this");
      err_line("       device (the engine is not told).");
    }
    return 1;
  }
  const DisconnectOutcome outcome =
      disconnect_device(settings.engine_url, *settings.api_key, force);
  if (outcome.error) {
    error_line(*outcome.error);
    err_line("       nothing was removed; re-run when the engine is reachable,");
    err_line("       or `qvnimbrel disconnect --force` to remove it locally anyway.");
    return 1;
  }
  if (outcome.saved_key_kept) {
    out_line(std::string("  credential: ") + (outcome.forced ? "NOT revoked: " : "revoked: ") +
             origin);
    out_line("  kept:       the different API key saved in config.json: it was not revoked and");
    out_line(std::string("              still works; ") +
             (from_environment ? "unset QUORVEL_API_KEY and disconnect again to revoke it"
                               : "disconnect again to revoke it"));
  } else {
    out_line("  credential: revoked and removed");
  }
  if (outcome.forced) {
    out_line("  WARNING:    the server-side revoke FAILED and --force was given.");
    out_line("              This device's key may still be accepted by the engine.");
    out_line("              Revoke it from the dashboard to finish.");
  }
  out_line("");
  out_line("Interception is unaffected — run `qvnimbrel stop` to turn it off.");
  return 0;
}

}  // namespace qvn::cli
