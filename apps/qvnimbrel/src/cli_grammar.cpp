/*
 * Turns the program's argument list into a CliArgs record without printing anything. A table of
 * subcommands and their long options, built from the caller's per-user defaults, drives both the
 * help text and the parser. parse_command_line handles the top-level tokens (help, version and the
 * help subcommand) and then passes the rest to parse_subcommand. That function matches each
 * "--name" or "--name=value" against the chosen command's options, rejects repeats, converts
 * values through assign, and finally fills untyped options from their defaults through the same
 * conversion. Help and version end with status 0 and text for stdout; usage errors end with status
 * 2 and text for stderr.
 */
#include "cli_grammar.hpp"

#include <algorithm>
#include <functional>
#include <set>

namespace qvn::cli {
namespace {

// Decides how assign converts an option's value. Only flag options take no value.
enum class Kind { flag, text, address, port };

// One long option. help is the single-line text shown by both -h and --help; long_extra is shown
// only by --help.
struct OptionDef {
  std::string name;        // without the leading "--"
  std::string value_name;  // empty for flags
  Kind kind;
  std::string help;
  std::string long_extra;  // paragraph added by --help, may be empty
  // When set, this value is converted and stored after parsing if the option was not typed, and
  // help shows it as "[default: ...]".
  std::optional<std::string> default_value;
};

// One subcommand. summary opens its help and fills its row in the top-level help; long_extra
// appears only under --help.
struct CommandDef {
  std::string name;
  std::string summary;
  std::string long_extra;
  std::vector<OptionDef> options;
};

// Built on each call because the listen, proxy-port and dashboard texts come from the caller's
// defaults. Entry order is the row order of the top-level help, and option order within a command
// is the order its help lists them.
std::vector<CommandDef> command_table(const CliDefaults& d) {
  // Long help paragraph for the proxy's --api-key option.
  const std::string proxy_key_long =
      "Prefer either of those: a value passed here lands in this process's command line, which "
      "every account on the machine can read. `qvnimbrel login` stores it 0600 instead, and "
      "`start` hands it to the proxy through the environment for the same reason.";
  return {
      {"proxy",
       "Run the TLS-MITM egress proxy that scans live AI traffic",
       "For traffic to reach it, the local CA must be installed and trusted and the desktop's "
       "HTTP proxy pointed at the listen address. Credentials resolve as: managed configuration "
       "(Engine URL only) > flag > env (`QUORVEL_BASE_URL` / `QUORVEL_API_KEY`) > saved config > "
       "default.",
       {{"listen", "LISTEN", Kind::address, "Address to listen on for proxied connections",
         "Only this user's own processes on this machine are served, whatever the address: "
         "connections from other machines and from other users are closed unread.",
         d.listen},
        {"base-url", "BASE_URL", Kind::text,
         "Engine base URL (without `/guard`). Falls back to `QUORVEL_BASE_URL`, then the saved "
         "config, then the cloud default",
         "", std::nullopt},
        {"api-key", "API_KEY", Kind::text,
         "API key. Falls back to `QUORVEL_API_KEY`, then the saved config", proxy_key_long,
         std::nullopt}}},
      {"login",
       "Save engine credentials to `~/.quorvel/config.json` (0600)",
       "`proxy` and `start` read this file when `--base-url`/`--api-key` (and the `QUORVEL_*` env "
       "vars) are absent. Prints where it saved; never the key.",
       {{"api-key", "API_KEY", Kind::text,
         "Device API key to persist. Falls back to `QUORVEL_API_KEY`",
         "Prefer the environment variable: an argument is visible to every local account through "
         "`ps` for as long as the process runs, and it lands in the shell history. The proxy is "
         "handed its key the same way, through its environment.",
         std::nullopt},
        {"base-url", "BASE_URL", Kind::text,
         "Engine base URL (without `/guard`). Defaults to the cloud URL unless `--local` is given",
         "", std::nullopt},
        {"local", "", Kind::flag,
         "Shorthand for `--base-url http://localhost:8080/api/v1` (and the matching local "
         "dashboard)",
         "", std::nullopt},
        {"dashboard-url", "DASHBOARD_URL", Kind::text,
         "Dashboard origin hosting the browser sign-in and device-enrolment pages, e.g. `" +
             d.hosted_dashboard + "`",
         "Defaults to the hosted dashboard, or the local one with `--local`. It is stored rather "
         "than derived from `--base-url` because the dashboard and the engine are different hosts "
         "(ports 3001 and 8080 locally).",
         std::nullopt}}},
      {"start",
       "Start protection: enable the OS interceptor, then daemonize the proxy",
       "Idempotent — if the proxy is already listening it no-ops. Credentials resolve from the "
       "saved config (run `qvnimbrel login` first).",
       {{"yes", "", Kind::flag,
         "Skip the interactive confirmation (non-interactive / scripted use)", "", std::nullopt},
        {"listen", "LISTEN", Kind::address,
         "Proxy listen address. Defaults to this OS user's derived proxy port (see `qvnimbrel "
         "ports`)",
         "", std::nullopt},
        {"proxy-only", "", Kind::flag,
         "Dev/test mode: run the proxy + PAC server WITHOUT touching system network settings (no "
         "`networksetup`, no CA install). Nothing on the machine is intercepted — point a scoped "
         "browser at the PAC with `qvnimbrel test-browser` to exercise interception with zero "
         "impact on your real traffic",
         "", std::nullopt}}},
      {"stop",
       "Stop protection: terminate the daemonized proxy and clear the PAC",
       "Leaves CA trust in place (use `uninstall` to remove it). Idempotent.",
       {}},
      {"status",
       "Print interception coverage (per network service) + proxy liveness",
       "Reports, from the interception coverage snapshot, whether the local CA is trusted, which "
       "network services route through the PAC script and whether the proxy port accepts "
       "connections. Read-only; the exit code is always 0.",
       {{"proxy-port", "PROXY_PORT", Kind::port,
         "Proxy listen port to probe for liveness (matches `proxy --listen`)", "", d.proxy_port}}},
      {"ports",
       "Print this OS user's agent ports and PAC URL, one `key=value` per line",
       "Each OS user's agent binds its own proxy, PAC and extension ports, derived from the "
       "account (UID on Unix, the SID's RID on Windows), so two people signed in to one machine "
       "never share an agent. Scripts read these instead of assuming a fixed port.",
       {}},
      {"test-browser",
       "Launch a throwaway browser wired to the local PAC for isolated testing",
       "A Chromium-family browser with a fresh profile is pointed straight at this user's PAC "
       "script, so only that window's AI traffic goes through the proxy while the system proxy "
       "stays untouched. Pairs with `start --proxy-only`. The throwaway profile ignores "
       "certificate errors.",
       {{"url", "URL", Kind::text, "URL to open in the test browser", "", kDefaultTestUrl}}},
      {"demo",
       "One-command demo: start proxy-only, open the test browser, stream catches",
       "Brings up the proxy and PAC server without system changes, opens the test browser at an "
       "AI host and streams each decision (allow, redact, block) with the masked preview and what "
       "was caught. Ctrl-C stops the feed; `qvnimbrel stop` ends the demo. Run `qvnimbrel login` "
       "first.",
       {{"url", "URL", Kind::text, "AI host to open in the demo browser", "", kDefaultTestUrl}}},
      {"disconnect",
       "Disconnect this device: revoke its credential server-side, then remove it locally",
       "Both halves happen or neither: when the engine cannot be reached the credential stays in "
       "place and the command says so.",
       {{"force", "", Kind::flag,
         "Remove the local credential even when the server-side revoke failed",
         "The operator escape hatch, deliberately CLI-only: it does not skip the server half, it "
         "only decides what happens when that half has already failed, and it reports that the "
         "key may still be live.",
         std::nullopt}}},
      {"uninstall",
       "Remove interception: clear the PAC on all services, remove CA trust, and delete local "
       "state (config + event DB) unless `--keep-data` is given",
       "Prints each step's result honestly and exits non-zero if anything could not be fully "
       "removed, naming what remains.",
       {{"keep-data", "", Kind::flag,
         "Keep the local state dir (`~/.quorvel`) instead of removing it", "", std::nullopt}}},
  };
}

const char* kAbout =
    "Quorvel Nimbrel desktop agent: a per-user intercepting proxy that checks AI prompts";

// Valued options render as "--listen <LISTEN>"; flags have an empty value_name and render as just
// "--yes".
std::string option_label(const OptionDef& o) {
  std::string label = "--" + o.name;
  if (!o.value_name.empty()) label += " <" + o.value_name + ">";
  return label;
}

// Null means no command was chosen, as for top-level usage errors.
std::string usage_line(const CommandDef* cmd) {
  if (!cmd) return "Usage: qvnimbrel [COMMAND]";
  std::string line = "Usage: qvnimbrel " + cmd->name;
  if (!cmd->options.empty()) line += " [OPTIONS]";
  return line;
}

// True when --help would show more than -h. This picks the wording of the help option's own line,
// so it also changes when only one option has a long paragraph.
bool has_long_text(const CommandDef& cmd) {
  if (!cmd.long_extra.empty()) return true;
  return std::any_of(cmd.options.begin(), cmd.options.end(),
                     [](const OptionDef& o) { return !o.long_extra.empty(); });
}

// Command names are padded to the longest name (at least 4, the length of "help") plus two spaces,
// so the summaries line up. With "test-browser" (12 characters) the longest, "stop" is followed by
// 10 spaces.
std::string top_help(const std::vector<CommandDef>& table) {
  std::string out = std::string(kAbout) + "\n\n" + usage_line(nullptr) + "\n\nCommands:\n";
  std::size_t width = 4;  // "help"
  for (const auto& c : table) width = std::max(width, c.name.size());
  for (const auto& c : table) {
    out += "  " + c.name + std::string(width - c.name.size() + 2, ' ') + c.summary + "\n";
  }
  // The built-in help row uses the same padding rule as the table rows.
  out += "  help" + std::string(width - 4 + 2, ' ') +
         "Print this message or the help of the given subcommand(s)\n";
  out += "\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";
  return out;
}

// The long form (--help) lays out each option as a paragraph: label, indented help, optional extra
// paragraph and default. The short form (-h) gives one aligned row per option.
std::string command_help(const CommandDef& cmd, bool long_form) {
  std::string out;
  // The summary gets a full stop only when the long paragraph follows it.
  if (long_form && !cmd.long_extra.empty()) {
    out += cmd.summary + ".\n\n" + cmd.long_extra + "\n";
  } else {
    out += cmd.summary + "\n";
  }
  out += '\n';
  out += usage_line(&cmd);
  out += "\n\nOptions:\n";
  const std::string help_text = has_long_text(cmd)
                                    ? (long_form ? "Print help (see a summary with '-h')"
                                                 : "Print help (see more with '--help')")
                                    : "Print help";
  if (long_form) {
    for (const auto& o : cmd.options) {
      out += "      " + option_label(o) + "\n          " + o.help;
      if (!o.long_extra.empty()) out += ".\n\n          " + o.long_extra;
      out += "\n";
      if (o.default_value) out += "\n          [default: " + *o.default_value + "]\n";
      out += "\n";
    }
    out += "  -h, --help\n          " + help_text + "\n";
    return out;
  }
  // The column width is the longest option label plus its four-space indent, with a floor of 10
  // for "-h, --help". For example, "--dashboard-url <DASHBOARD_URL>" is 31 characters, giving
  // width 35. That label row gets 2 spaces of padding and the "-h, --help" row gets 27.
  std::size_t width = 10;  // "-h, --help"
  for (const auto& o : cmd.options) width = std::max(width, option_label(o).size() + 4);
  for (const auto& o : cmd.options) {
    std::string label = "    " + option_label(o);
    out += "  " + label + std::string(width - label.size() + 2, ' ') + o.help;
    if (o.default_value) out += " [default: " + *o.default_value + "]";
    out += "\n";
  }
  out += "  -h, --help" + std::string(width - 10 + 2, ' ') + help_text + "\n";
  return out;
}

// Usage errors leave stdout empty and put the message, the usage line of the command (or the
// top-level one when cmd is null) and a hint on stderr, with exit status 2.
ParseOutcome usage_error(const std::string& message, const CommandDef* cmd) {
  ParseOutcome r;
  r.exit_status = 2;
  r.err = "error: " + message + "\n\n" + usage_line(cmd) + "\n\nFor more information, try '" +
          (cmd ? std::string("--help") : std::string("--help")) + "'.\n";
  return r;
}

// Help and version end the program with status 0 and the text destined for stdout.
ParseOutcome print_and_exit(std::string text) {
  ParseOutcome r;
  r.exit_status = 0;
  r.out = std::move(text);
  return r;
}

// Linear search by exact name. Callers turn a null result into an "unrecognized subcommand" error.
const CommandDef* find_command(const std::vector<CommandDef>& table, const std::string& name) {
  for (const auto& c : table)
    if (c.name == name) return &c;
  return nullptr;
}

// Stores one converted value in the flat argument record.
bool assign(CliArgs& args, const OptionDef& o, const std::string& value) {
  // Values are routed by option name. An option whose name is not listed in its branch here is
  // still accepted but stores nothing, so a new table entry needs a matching branch. Flags ignore
  // the value they are given.
  switch (o.kind) {
    case Kind::flag:
      if (o.name == "local")
        args.local = true;
      else if (o.name == "yes")
        args.yes = true;
      else if (o.name == "proxy-only")
        args.proxy_only = true;
      else if (o.name == "force")
        args.force = true;
      else if (o.name == "keep-data")
        args.keep_data = true;
      return true;
    // A failed parse returns false so the caller can report the rejected value together with
    // conversion_reason.
    case Kind::address: {
      auto addr = SocketAddress::parse(value);
      if (!addr) return false;
      args.listen = *addr;
      return true;
    }
    // The converted port lands in proxy_port, the only port field of CliArgs.
    case Kind::port: {
      auto port = parse_port(value);
      if (!port) return false;
      args.proxy_port = *port;
      return true;
    }
    case Kind::text:
      if (o.name == "base-url")
        args.base_url = value;
      else if (o.name == "api-key")
        args.api_key = value;
      else if (o.name == "dashboard-url")
        args.dashboard_url = value;
      else if (o.name == "url")
        args.url = value;
      return true;
  }
  // Reached only if kind holds a value outside the enumerators.
  return false;
}

// Gives the reason printed after a rejected value. Text options never fail conversion, so "invalid
// value" covers only the remaining kinds.
std::string conversion_reason(Kind kind) {
  switch (kind) {
    case Kind::address:
      return "invalid socket address syntax";
    case Kind::port:
      return "not a port number between 0 and 65535";
    default:
      return "invalid value";
  }
}

// i is the index of the first token after the subcommand name. Every remaining token must be a
// long option or the value of one.
ParseOutcome parse_subcommand(const CommandDef& cmd, const std::vector<std::string>& args,
                              std::size_t i) {
  ParseOutcome r;
  r.args.command = cmd.name;
  // Holds the canonical names of typed options. It is used both to reject repeats and to skip
  // those options when defaults are applied.
  std::set<std::string> seen;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help ends parsing at once. Earlier tokens are discarded and later ones are never checked, so
    // "--bogus -h" fails but "-h --bogus" prints help.
    if (a == "-h") return print_and_exit(command_help(cmd, false));
    if (a == "--help") return print_and_exit(command_help(cmd, true));
    // Positional words, short options such as "-y" and the bare "--" separator are all rejected
    // here.
    if (a.rfind("--", 0) != 0 || a == "--") {
      return usage_error("unexpected argument '" + a + "' found", &cmd);
    }
    std::string name = a.substr(2);
    std::optional<std::string> inline_value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = std::find_if(cmd.options.begin(), cmd.options.end(),
                           [&](const OptionDef& o) { return o.name == name; });
    if (it == cmd.options.end()) {
      return usage_error("unexpected argument '--" + name + "' found", &cmd);
    }
    const OptionDef& o = *it;
    // A second occurrence is rejected even when it carries the same value.
    if (!seen.insert(o.name).second) {
      return usage_error("the argument '" + option_label(o) + "' cannot be used multiple times",
                         &cmd);
    }
    std::string value;
    if (o.kind == Kind::flag) {
      if (inline_value) {
        return usage_error("unexpected value '" + *inline_value + "' for '--" + o.name +
                               "' found; no more were expected",
                           &cmd);
      }
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1].front() == '-')) {
      value = args[++i];
    } else {
      return usage_error("a value is required for '" + option_label(o) + "' but none was supplied",
                         &cmd);
    }
    // Flags reach this point with an empty value, which assign ignores.
    if (!assign(r.args, o, value)) {
      return usage_error("invalid value '" + value + "' for '" + option_label(o) +
                             "': " + conversion_reason(o.kind),
                         &cmd);
    }
  }
  // Defaults go through the same conversion as typed values.
  for (const auto& o : cmd.options) {
    // Defaults apply only to options of this command that were not typed. This is how the proxy
    // always gets a listen address and status always gets a port.
    if (seen.count(o.name) || !o.default_value) continue;
    // A default that fails conversion is reported as a usage error, exactly like a typed value.
    if (!assign(r.args, o, *o.default_value)) {
      return usage_error("invalid value '" + *o.default_value + "' for '" + option_label(o) +
                             "': " + conversion_reason(o.kind),
                         &cmd);
    }
  }
  return r;
}

}  // namespace

// The program name and version separated by a space, ending in a newline.
std::string version_line() {
  return std::string(kProgramName) + " " + std::string(kVersion) + "\n";
}

// args holds the tokens after the program name; args[0] is matched against the subcommand names.
ParseOutcome parse_command_line(const std::vector<std::string>& args, const CliDefaults& defaults) {
  const auto table = command_table(defaults);
  // With no arguments there is no exit status and the command stays empty, so the caller decides
  // what to do.
  if (args.empty()) return ParseOutcome{};
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") return print_and_exit(top_help(table));
  if (first == "-V" || first == "--version") return print_and_exit(version_line());
  // The help subcommand takes at most one name. A bare "help" and "help help" give the top-level
  // help; "help proxy" gives the proxy's long help, the same output as "proxy --help".
  if (first == "help") {
    if (args.size() == 1) return print_and_exit(top_help(table));
    if (args.size() > 2) return usage_error("unexpected argument '" + args[2] + "' found", nullptr);
    if (args[1] == "help") return print_and_exit(top_help(table));
    const CommandDef* cmd = find_command(table, args[1]);
    if (!cmd) return usage_error("unrecognized subcommand '" + args[1] + "'", nullptr);
    return print_and_exit(command_help(*cmd, true));
  }
  // Any other leading option at top level is an error. Only the part before '=' is echoed, so
  // "--api-key=secret" is reported as "--api-key" without its value.
  if (first.size() > 1 && first.front() == '-') {
    std::string shown = first.substr(0, first.find('='));
    return usage_error("unexpected argument '" + shown + "' found", nullptr);
  }
  const CommandDef* cmd = find_command(table, first);
  if (!cmd) return usage_error("unrecognized subcommand '" + first + "'", nullptr);
  // Option parsing starts at index 1, just past the subcommand name.
  return parse_subcommand(*cmd, args, 1);
}

}  // namespace qvn::cli
