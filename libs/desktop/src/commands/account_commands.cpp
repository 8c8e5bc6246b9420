#include "qvnimbrel/desktop/account.hpp"
#include "qvnimbrel/desktop/command_rows.hpp"
#include "qvnimbrel/fleet/connect.hpp"
#include "qvnimbrel/fleet/device.hpp"
#include "qvnimbrel/update/settings.hpp"

namespace qvn::desktop {

void add_account_commands(CommandTable& table) {
  table.add({"connect", {}, RunsOn::task, [](const CallContext& call, const Json&) {
               const AccountSettings settings = account_settings();
               fleet::ConnectOptions options;
               options.managed_root = settings.managed_root;
               options.approval_deadline = settings.approval_deadline;
               Host& host = call.host;
               options.on_connected = [&host] { start_update_check_after_connect(host); };
               return fleet::connect_device(options);
             }});
  table.add({"this_device", {}, RunsOn::task, [](const CallContext&, const Json&) {
               return fleet::this_device(account_settings().managed_root);
             }});
  table.add({"device_identity", {}, RunsOn::task, [](const CallContext&, const Json&) {
               return fleet::device_identity(account_settings().managed_root);
             }});
  table.add({"sign_out", {}, RunsOn::task, [](const CallContext&, const Json&) {
               return fleet::sign_out(account_settings().managed_root);
             }});
  table.add({"get_update_settings",
             {},
             RunsOn::blocking,
             [](const CallContext&, const Json&) -> CommandOutcome {
               return update::update_settings_view();
             }});
  table.add({"set_update_settings",
             {{"mode", ArgKind::update_mode}, {"channel", ArgKind::string}},
             RunsOn::blocking,
             [](const CallContext&, const Json& args) -> CommandOutcome {
               // The table has checked both arguments before the body runs.
               auto mode = update::parse_update_mode(args["mode"].get<std::string>());
               auto failed =
                   update::write_update_settings(mode.value_or(update::UpdateMode::automatic),
                                                 args["channel"].get<std::string>());
               if (failed) return Error(*failed);
               return Json(nullptr);
             }});
  table.add({"check_now", {}, RunsOn::task, [](const CallContext& call, const Json&) {
               return update::check_now(update_context(call.host));
             }});
  table.add({"install_update", {}, RunsOn::task, [](const CallContext& call, const Json&) {
               return update::install_update(update_context(call.host));
             }});
}

}  // namespace qvn::desktop
