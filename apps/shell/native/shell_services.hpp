// The ShellServices of the real shell, filled from the libraries.
#pragma once

#include "qvnimbrel/desktop/services.hpp"

namespace qvn::shell {

desktop::ShellServices make_shell_services();

}  // namespace qvn::shell
