#include "qvnimbrel/desktop/command_rows.hpp"

namespace qvn::desktop {

void add_account_commands(CommandTable& table) {}

}  // namespace qvn::desktop
