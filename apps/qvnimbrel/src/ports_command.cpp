// `qvnimbrel ports`: this OS user's agent ports, one key=value per line.
#include <string>

#include "commands.hpp"
#include "console.hpp"
#include "qvnimbrel/config/ports.hpp"

namespace qvn::cli {

void ports_command() {
  const std::uint32_t uid = config::current_uid();
  const config::AgentPorts ports = config::agent_ports(uid);
  out_line("proxy=" + std::to_string(ports.proxy));
  out_line("pac=" + std::to_string(ports.pac));
  out_line("extension=" + std::to_string(ports.extension));
  out_line("pac_url=" + config::pac_url(uid));
}

}  // namespace qvn::cli
