// The command line of `qvnimbrel`: subcommands, long options, help, version and usage
// errors. Parsing never prints; it returns what to print and the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvnimbrel/base/version.hpp"
#include "socket_address.hpp"

namespace qvn::cli {

inline constexpr const char* kProgramName = "qvnimbrel";
inline constexpr const std::string_view& kVersion = kProductVersion;
// "qvnimbrel 0.8.2" and a newline.
std::string version_line();
// The AI chat web application the test browser and the demo open by default.
inline constexpr const char* kDefaultTestUrl = "https://chatgpt.com/";

// The parsed command line. `command` is empty when none was named. Only the fields of
// the chosen subcommand are meaningful.
struct CliArgs {
  std::string command;
  // proxy (always set, from the default when not given) and start (optional)
  std::optional<SocketAddress> listen;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> dashboard_url;
  bool local = false;
  bool yes = false;
  bool proxy_only = false;
  bool force = false;
  bool keep_data = false;
  std::uint16_t proxy_port = 0;
  std::string url;
};

// Values that depend on the OS user, worked out by the caller once per process.
struct CliDefaults {
  std::string listen;      // "127.0.0.1:<proxy port>"
  std::string proxy_port;  // "<proxy port>"
  std::string hosted_dashboard;
};

struct ParseOutcome {
  // When set, the program ends at once: print `out` on stdout, `err` on stderr, exit.
  std::optional<int> exit_status;
  std::string out;
  std::string err;
  CliArgs args;
};

ParseOutcome parse_command_line(const std::vector<std::string>& args, const CliDefaults& defaults);

}  // namespace qvn::cli
