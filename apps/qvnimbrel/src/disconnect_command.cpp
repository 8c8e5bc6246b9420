// `qvnimbrel disconnect`: revoke this device's credential at the Engine, then drop it locally.
#include <chrono>

#include "commands.hpp"
#include "console.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/fleet/revoke.hpp"

namespace qvn::cli {
namespace {

constexpr const char* kModule = "qvnimbrel::disconnect";

struct DisconnectOutcome {
  bool forced = false;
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
  if (auto removed = remove_saved_api_key(); !removed) {
    outcome.error = "the credential was revoked server-side but could not be removed locally: " +
                    removed.error().message;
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
  banner("disconnecting");
  const DisconnectOutcome outcome =
      disconnect_device(settings.engine_url, *settings.api_key, force);
  if (outcome.error) {
    error_line(*outcome.error);
    err_line("       nothing was removed; re-run when the engine is reachable,");
    err_line("       or `qvnimbrel disconnect --force` to remove it locally anyway.");
    return 1;
  }
  out_line("  credential: revoked and removed");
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
