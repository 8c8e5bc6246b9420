// `qvnimbrel ports`: this OS user's agent ports, one key=value per line.
#include <string>

#include "commands.hpp"
#include "console.hpp"

namespace qvn::cli {

void ports_command() {
  const config::AgentPorts ports = agent_ports();
  out_line("proxy=" + std::to_string(ports.proxy));
  out_line("pac=" + std::to_string(ports.pac));
  out_line("extension=" + std::to_string(ports.extension));
  out_line("pac_url=" + user_pac_url());
}

}  // namespace qvn::cli
