// The device revoke, from the fleet library.
#include "qvnimbrel/fleet/revoke.hpp"
#include "services.hpp"

namespace qvn::cli {

RevokeResult revoke_this_device(const std::string& engine_url, const std::string& api_key,
                                std::chrono::seconds timeout) {
  // A new fleet client is built for each call.
  const auto client = qvn::fleet::new_fleet_client(engine_url, api_key, timeout);
  const auto error = qvn::fleet::revoke_device(client);
  // No error means revoked. already_revoked is kept apart so the caller can treat it differently,
  // and every other error kind becomes failed, with its text.
  if (!error) return RevokeResult{RevokeOutcome::revoked, ""};
  if (error->kind == qvn::fleet::RevokeError::Kind::already_revoked) {
    return RevokeResult{RevokeOutcome::already_revoked, error->text()};
  }
  return RevokeResult{RevokeOutcome::failed, error->text()};
}

}  // namespace qvn::cli
