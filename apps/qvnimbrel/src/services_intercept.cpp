// The local CA and desktop interception, from the ca and intercept libraries.
#include "qvnimbrel/ca/local_ca.hpp"
#include "qvnimbrel/intercept/intercept.hpp"
#include "services.hpp"

namespace qvn::cli {

Result<void> ensure_ca() {
  // The CA that ensure_default_ca returns is discarded; only its error is passed on.
  auto ca = qvn::ca::ensure_default_ca();
  if (!ca) return ca.error();
  return ok();
}

Result<void> enable_interception(const std::string& pac_url) {
  // The user's default targets are used with pac_url replaced, so the URL given here is the one
  // installed.
  auto targets = qvn::intercept::user_intercept_targets();
  targets.pac_url = pac_url;
  return qvn::intercept::enable_interception(targets);
}

void clear_pac() {
  qvn::intercept::clear_pac();
}

// The targets are built the same way as in enable_interception, so coverage checks the URL that
// was installed. Service entries are copied in the order the library reports them.
CoverageSnapshot coverage(const std::string& pac_url) {
  auto targets = qvn::intercept::user_intercept_targets();
  targets.pac_url = pac_url;
  const auto c = qvn::intercept::coverage(targets);
  CoverageSnapshot out;
  out.ca_trusted = c.ca_trusted;
  for (const auto& s : c.services) out.services.push_back(ServiceState{s.service, s.covered});
  out.proxy_listening = c.proxy_listening;
  out.pac_serving = c.pac_serving;
  return out;
}

std::optional<std::string> uninstall_interception() {
  return qvn::intercept::uninstall_interception();
}

}  // namespace qvn::cli
