// Placeholder until the fleet library is part of the build: the revoke cannot be sent.
#include "services.hpp"

namespace qvn::cli {

RevokeResult revoke_this_device(const std::string&, const std::string&, std::chrono::seconds) {
  return RevokeResult{RevokeOutcome::failed,
                      "could not reach the engine: the fleet client is not part of this build"};
}

}  // namespace qvn::cli
