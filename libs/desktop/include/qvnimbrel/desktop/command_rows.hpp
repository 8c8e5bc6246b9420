// Each owner's rows of the page's command table. An owner adds, replaces or removes only
// its own rows, in its own file under src/commands/; standard_command_table() adds every
// group. A command whose body is not in this build has no row, so it is "not found".
#pragma once

#include "qvnimbrel/desktop/ipc.hpp"

namespace qvn::desktop {

// copy_diagnostics
void add_shell_core_commands(CommandTable& table);
// relaunch
void add_bridge_commands(CommandTable& table);
// protection_status, set_protection
void add_protection_commands(CommandTable& table, const CommandParts& parts);
// state, disclosure_notice, list_tools, set_tool_monitored, managed_settings,
// removal_offer, remove_quorvel
void add_status_commands(CommandTable& table, const CommandParts& parts);
// connect, reopen_sign_in, cancel_sign_in, this_device, device_identity, sign_out,
// get_update_settings, set_update_settings, check_now, install_update
void add_account_commands(CommandTable& table, const CommandParts& parts);

}  // namespace qvn::desktop
