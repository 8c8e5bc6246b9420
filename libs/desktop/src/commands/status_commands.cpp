#include "qvnimbrel/desktop/command_rows.hpp"

namespace qvn::desktop {

void add_status_commands(CommandTable& table) {}

}  // namespace qvn::desktop
