// qvnimbrel: the agent's command line.
#include <linux/close_range.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_grammar.hpp"
#include "commands.hpp"
#include "console.hpp"
#include "home_owner.hpp"
#include "owner_environment.hpp"
#include "owner_run.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/config/urls.hpp"

namespace qvn::cli {
namespace {

int report(const Result<void>& result) {
  if (result) return 0;
  error_line(result.error().message);
  return 1;
}

int dispatch(const CliArgs& args) {
  const std::string& c = args.command;
  if (c.empty()) {
    out_text(version_line());
    return 0;
  }
  if (c == "proxy") return proxy_subcommand(args);
  if (c == "login") return login_command(args);
  if (c == "start") return report(start_command(args.listen, args.proxy_only));
  if (c == "stop") return stop_command();
  if (c == "status") {
    status_command(args.proxy_port);
    return 0;
  }
  if (c == "ports") {
    ports_command();
    return 0;
  }
  if (c == "test-browser") return report(test_browser_command(args.url));
  if (c == "demo") return report(demo_command(args.url));
  if (c == "disconnect") return disconnect_command(args.force);
  if (c == "uninstall") return uninstall_command(args.keep_data);
  error_line("unknown subcommand " + c);
  return 2;
}

// Every subcommand but `ports` reads or changes what lies in HOME. Such a run acts as the
// owner of HOME: root running for another user's home goes on as that user, so nothing the
// user controls there can lead root anywhere; root's process only passes on what that run
// writes and the signals meant for it. False when this process must not run the command
// itself (`status` then holds the exit status).
bool act_as_home_owner(const CliArgs& args, const std::vector<std::string>& argv, int& status) {
  if (args.command.empty() || args.command == "ports") return true;
  const char* home = std::getenv("HOME");
  auto decided = decide_home(home ? std::optional<std::string>(home) : std::nullopt);
  status = 1;
  if (!decided) {
    error_line(decided.error().message);
    return false;
  }
  if (decided->resolved_home) ::setenv("HOME", decided->resolved_home->c_str(), 1);
  if (!decided->switch_to) return true;
  const HomeOwner& owner = *decided->switch_to;
  std::string text = "HOME " + std::string(home) + " belongs to " + owner.name + " (uid " +
                     std::to_string(owner.uid) + "), so this runs as that user";
  if (args.command == "start" && !args.proxy_only) {
    text += "; the CA in that home is not added to the system certificate store, since " +
            owner.name + " can read its key";
  }
  const OwnerAccount account{owner.uid, owner.name, owner.shell, home};
  auto ran = run_as_owner(owner, home, argv, owner_environment(current_environment(), account),
                          "note: " + text + "\n");
  if (!ran) {
    error_line(ran.error().message);
    return false;
  }
  status = *ran;
  return false;
}

int run_cli(int argc, char** argv) {
  qvn::init_console();
  // Descriptors inherited from whoever started us must not reach our children.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  qvn::log::init("error", stdout);
  std::vector<std::string> args(argv + 1, argv + argc);
  const config::AgentPorts ports = config::agent_ports(config::current_uid());
  CliDefaults defaults{"127.0.0.1:" + std::to_string(ports.proxy), std::to_string(ports.proxy),
                       std::string(config::kCloudDashboardUrl)};
  ParseOutcome parsed = parse_command_line(args, defaults);
  int status;
  if (parsed.exit_status) {
    out_text(parsed.out);
    err_text(parsed.err);
    status = *parsed.exit_status;
  } else if (act_as_home_owner(parsed.args, std::vector<std::string>(argv, argv + argc), status)) {
    status = dispatch(parsed.args);
  }
  flush_console();
  return status;
}

}  // namespace
}  // namespace qvn::cli

int main(int argc, char** argv) {
  return qvn::cli::run_cli(argc, argv);
}
