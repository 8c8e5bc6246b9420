// Running the desktop's command-line tools: PATH lookup, fixed argument list, no shell,
// empty standard input, both output streams captured apart, no time-out (only the platform's
// interruption ends a tool early, with its process group), GLib's debug messages left off.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qvnimbrel/intercept/platform.hpp"

namespace qvn::intercept {

struct ToolOutput {
  // The program ran and exited with status 0.
  bool success = false;
  // The program could be started, whatever its exit status: a tool that is installed.
  bool started = false;
  // The platform's interruption ended it before it finished: what it was to change may be
  // half done. (Once the interruption ends the tools, later ones are not started at all.)
  bool stopped = false;
  // What the program printed on standard output (lossy UTF-8): the value a tool is read for.
  // Messages on standard error (a GLib warning, debug lines) are never part of it.
  std::string output;
  // What it printed on standard error (lossy UTF-8), logged at debug level; when the program
  // could not be started, the operating system's error text.
  std::string errors;

  // The text a failure of the tool is told with: standard output and standard error, each
  // trimmed, one after the other on lines of their own.
  std::string failure_text() const;
};

ToolOutput run_tool(const std::string& program, const std::vector<std::string>& args,
                    const Platform& platform = Platform::current());

// True when `program` can be started with `args` (its exit status does not matter).
bool tool_starts(const std::string& program, const std::vector<std::string>& args,
                 const Platform& platform = Platform::current());

// The first of base+"6", base+"5" and base that starts with "--help", or nothing.
std::optional<std::string> find_kde_config_tool(const std::string& base,
                                                const Platform& platform = Platform::current());

// `id -u` succeeds and prints exactly "0" (surrounding white space aside).
bool runs_as_root(const Platform& platform = Platform::current());

}  // namespace qvn::intercept
