#include "qvnimbrel/desktop/command_rows.hpp"

namespace qvn::desktop {

void add_shell_core_commands(CommandTable& table) {}

}  // namespace qvn::desktop
