#include "qvnimbrel/desktop/command_rows.hpp"

namespace qvn::desktop {

void add_protection_commands(CommandTable& table) {}

}  // namespace qvn::desktop
