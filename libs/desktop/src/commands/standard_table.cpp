/*
 * Builds the full command table by letting each group add its rows in turn; parts' objects must
 * outlive it.
 */
#include "qvnimbrel/desktop/command_rows.hpp"

namespace qvn::desktop {

CommandTable standard_command_table(const CommandParts& parts) {
  CommandTable table;
  add_shell_core_commands(table);
  add_bridge_commands(table);
  add_protection_commands(table, parts);
  add_status_commands(table, parts);
  add_account_commands(table, parts);
  return table;
}

}  // namespace qvn::desktop
