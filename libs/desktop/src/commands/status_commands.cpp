#include <memory>
#include <mutex>

#include "qvnimbrel/desktop/command_rows.hpp"
#include "qvnimbrel/desktop/managed_views.hpp"
#include "qvnimbrel/desktop/protection.hpp"
#include "qvnimbrel/desktop/removal.hpp"
#include "qvnimbrel/desktop/status_snapshot.hpp"
#include "qvnimbrel/desktop/tools_view.hpp"

namespace qvn::desktop {

void add_status_commands(CommandTable& table, const CommandParts& parts) {
  // Only a poll from the main window while the user looks at it may run a fresh
  // interception check; every other poll is served from the cache. The table's one reader
  // of the events store keeps its connection between polls.
  // It also keeps the written text of the last reply and of each recent event, so a poll
  // that sees what the last one saw writes nothing again. The blocking pool may run two
  // polls at once: the lock keeps them apart.
  struct StateReply {
    std::mutex lock;
    SummaryReader reader;
    MonitoredTools tools;
    StatusReplyWriter writer;
  };
  auto kept = std::make_shared<StateReply>();
  auto snapshot = [kept, &protection = parts.protection,
                   &supervisor = parts.supervisor](const CallContext& call) {
    std::optional<MainWindowState> window;
    if (call.calling_window) window = call.calling_window();
    return build_status_snapshot(protection.intercept_status(), supervisor,
                                 !may_check_interception(window), kept->reader, kept->tools);
  };
  table.add({"state",
             {},
             RunsOn::blocking,
             [kept, snapshot](const CallContext& call, const Json&) {
               std::lock_guard hold(kept->lock);
               return CommandOutcome(to_json(snapshot(call)));
             },
             [kept, snapshot](const CallContext& call, const Json&) -> Result<std::string> {
               std::lock_guard hold(kept->lock);
               return kept->writer.write(snapshot(call));
             }});
  table.add({"disclosure_notice", {}, RunsOn::blocking, [](const CallContext&, const Json&) {
               return CommandOutcome(to_json(build_disclosure_notice()));
             }});
  // Both rows change tools.json under one lock.
  auto tools = std::make_shared<ToolsFile>();
  table.add({"list_tools", {}, RunsOn::blocking, [tools](const CallContext&, const Json&) {
               return CommandOutcome(to_json(tools->view()));
             }});
  table.add({"set_tool_monitored",
             {{"name", ArgKind::string}, {"monitored", ArgKind::boolean}},
             RunsOn::blocking,
             [tools](const CallContext&, const Json& args) -> CommandOutcome {
               // The table has checked both arguments before the body runs.
               auto written = tools->set_monitored(args["name"].get<std::string>(),
                                                   args["monitored"].get<bool>());
               if (!written) return written.error();
               return Json(nullptr);
             }});
  table.add({"managed_settings", {}, RunsOn::blocking, [](const CallContext&, const Json&) {
               return CommandOutcome(to_json(managed_settings_rows()));
             }});
  table.add({"removal_offer", {}, RunsOn::blocking, [](const CallContext&, const Json&) {
               return CommandOutcome(removal_offer());
             }});
  table.add({"remove_quorvel",
             {},
             RunsOn::blocking,
             [&removal = parts.removal](const CallContext& call, const Json&) -> CommandOutcome {
               auto log_path = removal.start(call.host);
               if (!log_path) return log_path.error();
               return Json(*log_path);
             }});
}

}  // namespace qvn::desktop
