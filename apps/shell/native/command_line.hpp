// The shell's own command line: --version and --help, read before anything starts, and
// the display options of the GUI toolkit, which the toolkit reads itself later.
#pragma once

#include <string>
#include <vector>

namespace qvn::shell {

struct CommandLine {
  enum class Action { start, version, help, usage_error };
  Action action = Action::start;
  std::string unknown;  // usage_error: the option that is not known
};

// `arguments` without the program's name. Anything that does not begin with "-" (and
// everything after "--") is left to the start, which ignores it, as is every option of the
// toolkit; any other option is a usage error, whatever else is given.
CommandLine read_command_line(const std::vector<std::string>& arguments);

// "qvnimbrel-shell VERSION\n"
std::string version_text();
// The short usage, ending in a line feed.
std::string usage_text();

}  // namespace qvn::shell
