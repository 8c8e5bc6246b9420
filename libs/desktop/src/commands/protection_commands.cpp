/*
 * Registers the two protection commands, which share the switch and runtime taken from parts: a
 * blocking read of the protection status as JSON, and a task that turns protection on or off. The
 * lambdas hold references to those objects, so the objects must outlive the table.
 */
#include "qvnimbrel/desktop/command_rows.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/runtime.hpp"

namespace qvn::desktop {

void add_protection_commands(CommandTable& table, const CommandParts& parts) {
  ProtectionSwitch& protection = parts.protection;
  Runtime& runtime = parts.runtime;
  table.add(Command{
      "protection_status",
      {},
      RunsOn::blocking,
      [&protection](const CallContext& context, const Json&) -> CommandOutcome {
        return protection_status_json(protection.collect_status(context.host));
      },
  });
  table.add(Command{
      "set_protection",
      {{"enabled", ArgKind::boolean}},
      RunsOn::task,
      [&protection, &runtime](const CallContext& context, const Json& args) -> CommandOutcome {
        // apply gets the runtime's stop token, a fresh begin_change() value and the call's
        // received value; a failed apply answers with its error, a good one with null.
        auto applied =
            protection.apply(context.host, args.at("enabled").get<bool>(), runtime.stop_token(),
                             protection.begin_change(), context.received);
        if (!applied) return applied.error();
        return Json(nullptr);
      },
  });
}

}  // namespace qvn::desktop
