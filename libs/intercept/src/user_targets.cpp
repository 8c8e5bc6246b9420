/*
 * Builds the running user's interception targets: the PAC URL for the current uid plus the CA
 * certificate and key paths.
 */
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/desktop.hpp"

namespace qvn::intercept {

InterceptTargets user_intercept_targets() {
  return {qvn::config::pac_url(qvn::config::current_uid()), qvn::config::ca_cert_path(),
          qvn::config::ca_key_path()};
}

}  // namespace qvn::intercept
