#include "shell_services.hpp"

#include "qvnimbrel/desktop/account.hpp"
#include "qvnimbrel/desktop/intercept_status.hpp"
#include "qvnimbrel/desktop/protection_services.hpp"

namespace qvn::shell {

// Each entry is filled here in the same change that brings its function; an empty entry
// is a step the shell skips.
desktop::ShellServices make_shell_services() {
  desktop::ShellServices services;
  desktop::add_protection_services(services);
  desktop::add_account_services(services);
  services.reset_intercept_status = [] { desktop::reset_intercept_status(); };
  return services;
}

}  // namespace qvn::shell
