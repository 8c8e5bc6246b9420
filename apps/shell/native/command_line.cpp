/*
 * Reads the shell's arguments in one pass: --version or --help choose the action, and the GUI
 * toolkit's display options are stepped over along with their values. Words not starting with "-"
 * are ignored, "--" ends the scan, and any other option stops it at once as a usage error. The
 * file also builds the version and usage texts.
 */
#include "command_line.hpp"

#include <array>
#include <string_view>

#include "qvnimbrel/desktop/identity.hpp"

namespace qvn::shell {
namespace {

struct ToolkitOption {
  std::string_view name;
  bool takes_value;
};

// The GUI toolkit's own options, which it reads when it opens the display.
constexpr std::array<ToolkitOption, 9> kToolkitOptions{{
    {"--display", true},
    {"--class", true},
    {"--name", true},
    {"--gtk-module", true},
    {"--gtk-debug", true},
    {"--gtk-no-debug", true},
    {"--gdk-debug", true},
    {"--gdk-no-debug", true},
    {"--g-fatal-warnings", false},
}};

// The toolkit option `argument` names, alone or as "--option=value"; null when none.
const ToolkitOption* toolkit_option(std::string_view argument) {
  // With no '=', find gives npos and substr keeps the whole argument; "--class=x" gives "--class".
  const std::string_view name = argument.substr(0, argument.find('='));
  for (const ToolkitOption& option : kToolkitOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& arguments) {
  CommandLine::Action asked = CommandLine::Action::start;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--") break;
    if (argument.size() < 2 || argument[0] != '-') continue;
    if (argument == "--version" || argument == "--help") {
      // The first of the two wins: "--help --version" asks for help.
      if (asked == CommandLine::Action::start) {
        asked = argument == "--version" ? CommandLine::Action::version : CommandLine::Action::help;
      }
      continue;
    }
    if (const ToolkitOption* option = toolkit_option(argument)) {
      // "--display :1": the value is the next argument.
      if (option->takes_value && argument.find('=') == std::string_view::npos) ++i;
      continue;
    }
    // Returning here discards an earlier --version or --help.
    return {CommandLine::Action::usage_error, std::string(argument)};
  }
  return {asked, {}};
}

std::string version_text() {
  return "qvnimbrel-shell " + std::string(desktop::kVersion) + "\n";
}

std::string usage_text() {
  return "Usage: qvnimbrel-shell [--version | --help]\n"
         "\n"
         "Starts the Quorvel Nimbrel desktop app (its tray icon and window), or shows the\n"
         "window of the one already running.\n"
         "\n"
         "Options:\n"
         "  --version  Print the version and exit\n"
         "  --help     Print this help and exit\n";
}

}  // namespace qvn::shell
