#include "qvnimbrel/desktop/identity.hpp"

#include <system_error>

namespace qvn::desktop {

std::filesystem::path agent_program_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::filesystem::path(kAgentProgramName);
  return exe.parent_path() / kAgentProgramName;
}

}  // namespace qvn::desktop
