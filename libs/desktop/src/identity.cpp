/*
 * Finds the agent program beside this executable, or falls back to its bare name when the
 * executable path is unknown or empty.
 */
#include "qvnimbrel/desktop/identity.hpp"

#include "qvnimbrel/base/process.hpp"

namespace qvn::desktop {

std::filesystem::path agent_program_path() {
  auto exe = own_executable();
  if (!exe || exe->empty()) return std::filesystem::path(kAgentProgramName);
  return exe->parent_path() / kAgentProgramName;
}

}  // namespace qvn::desktop
