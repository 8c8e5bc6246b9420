#include "qvnimbrel/desktop/command_rows.hpp"

namespace qvn::desktop {

void add_bridge_commands(CommandTable& table) {
  // Starts the shell again at once. A restart that works never returns, so the call is
  // never answered; a failed start answers with its error text.
  table.add(Command{"relaunch", {}, RunsOn::gui, [](const CallContext& context, const Json&) {
                      auto restarted = context.host.restart();
                      if (restarted.ok()) return CommandOutcome(Json(nullptr));
                      return CommandOutcome(restarted.error());
                    }});
}

}  // namespace qvn::desktop
