#include "qvnimbrel/desktop/command_rows.hpp"
#include "qvnimbrel/desktop/shell_log.hpp"

namespace qvn::desktop {

void add_shell_core_commands(CommandTable& table) {
  // The text the Help screen copies: versions, platform, log files and the log's tail.
  table.add(Command{"copy_diagnostics", {}, RunsOn::blocking, [](const CallContext&, const Json&) {
                      return CommandOutcome(Json(diagnostics_text()));
                    }});
}

}  // namespace qvn::desktop
