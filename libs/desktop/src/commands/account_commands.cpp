/*
 * Registers the account and update commands in the command table. Each row gives a name, the
 * arguments it checks, where it runs and its body. connect shares one SignInWait with
 * reopen_sign_in and cancel_sign_in, so the window can reopen or end a sign-in in progress. Once
 * connected, connect starts an update check. The device and sign-out commands act on the account's
 * managed root, and the update commands build an update context around the calling host. Bodies
 * capture runtime, supervisor and account by reference, so those objects must outlive the table.
 */
#include <memory>

#include "qvnimbrel/desktop/account.hpp"
#include "qvnimbrel/desktop/command_rows.hpp"
#include "qvnimbrel/fleet/connect.hpp"
#include "qvnimbrel/fleet/device.hpp"
#include "qvnimbrel/update/settings.hpp"

namespace qvn::desktop {

void add_account_commands(CommandTable& table, const CommandParts& parts) {
  Runtime& runtime = parts.runtime;
  Supervisor& supervisor = parts.supervisor;
  const AccountSettings& account = parts.account;
  // The browser sign-in that `connect` waits for, which the window can open again or end.
  auto sign_in = std::make_shared<fleet::SignInWait>();
  table.add({"connect",
             {},
             RunsOn::task,
             [sign_in, &runtime, &supervisor, &account](const CallContext& call, const Json&) {
               // settings and account name the same object; the connect options are read from it
               // on each call.
               const AccountSettings& settings = account;
               fleet::ConnectOptions options;
               options.managed_root = settings.managed_root;
               options.approval_deadline = settings.approval_deadline;
               // The host is the calling window's, not one from parts, and on_connected captures
               // it by reference.
               Host& host = call.host;
               options.on_connected = [&runtime, &host, &supervisor, &account] {
                 start_update_check_after_connect(runtime, host, supervisor, account);
               };
               // Handing over the shared wait is what lets reopen_sign_in and cancel_sign_in reach
               // this connect.
               options.sign_in = sign_in;
               return fleet::connect_device(options);
             }});
  // Both answer whether a sign-in was waiting: once the approval is in there is none.
  table.add({"reopen_sign_in", {}, RunsOn::task, [sign_in](const CallContext&, const Json&) {
               // A reopen that fails returns its error as the outcome; otherwise the bool becomes
               // the JSON answer.
               auto opened = sign_in->reopen();
               if (!opened.ok()) return CommandOutcome(opened.error());
               return CommandOutcome(Json(*opened));
             }});
  table.add({"cancel_sign_in", {}, RunsOn::blocking, [sign_in](const CallContext&, const Json&) {
               // cancel returns a bool directly, so it runs as blocking, not as a task.
               return CommandOutcome(Json(sign_in->cancel()));
             }});
  table.add({"this_device", {}, RunsOn::task, [&account](const CallContext&, const Json&) {
               // This command and the next two pass only the managed root; they ignore their
               // arguments.
               return fleet::this_device(account.managed_root);
             }});
  table.add({"device_identity", {}, RunsOn::task, [&account](const CallContext&, const Json&) {
               return fleet::device_identity(account.managed_root);
             }});
  table.add({"sign_out", {}, RunsOn::task, [&account](const CallContext&, const Json&) {
               return fleet::sign_out(account.managed_root);
             }});
  table.add({"get_update_settings",
             {},
             RunsOn::blocking,
             [](const CallContext&, const Json&) -> CommandOutcome {
               // Returns the stored update settings view unchanged.
               return update::update_settings_view();
             }});
  table.add({"set_update_settings",
             {{"mode", ArgKind::update_mode}, {"channel", ArgKind::string}},
             RunsOn::blocking,
             [](const CallContext&, const Json& args) -> CommandOutcome {
               // The table has checked both arguments before the body runs.
               auto mode = update::parse_update_mode(args["mode"].get<std::string>());
               // A mode that does not parse falls back to automatic, and the channel string is
               // passed through as given.
               auto written =
                   update::write_update_settings(mode.value_or(update::UpdateMode::automatic),
                                                 args["channel"].get<std::string>());
               if (!written) return written.error();
               // A successful write answers with JSON null.
               return Json(nullptr);
             }});
  table.add({"check_now",
             {},
             RunsOn::task,
             [&supervisor, &account](const CallContext& call, const Json&) {
               // A fresh context per call ties emitted events and restarts to the calling host.
               return update::check_now(update_context(call.host, supervisor, account));
             }});
  table.add({"install_update",
             {},
             RunsOn::task,
             [&supervisor, &account](const CallContext& call, const Json&) {
               // Installing uses the same per-call context, so a restart goes to the host that
               // asked.
               return update::install_update(update_context(call.host, supervisor, account));
             }});
}

}  // namespace qvn::desktop
