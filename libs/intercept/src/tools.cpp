#include "qvnimbrel/intercept/tools.hpp"

#include <cerrno>
#include <cstdlib>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::intercept {
namespace {

constexpr const char* kFallbackPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::string_view kLog = "qvnimbrel_intercept::tools";

// Looks the program up in the PATH of the platform's environment only, so a test
// environment without a tool really lacks it.
std::optional<std::string> resolve(const std::string& program, const Platform& platform) {
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  if (auto p = platform.get("PATH")) {
    path = *p;
  } else if (const char* own = std::getenv("PATH")) {
    path = own;
  } else {
    path = kFallbackPath;
  }
  return qvn::find_executable(program, path);
}

ToolOutput start(const std::string& program, const std::vector<std::string>& args,
                 const Platform& platform) {
  ToolOutput run;
  auto exe = resolve(program, platform);
  if (!exe) {
    run.errors = qvn::os_error_text(ENOENT);
    return run;
  }
  qvn::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(*exe);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // GLib prints its debug messages on standard output when G_MESSAGES_DEBUG asks for them,
  // where they would read as part of a value; no tool is run for its debug messages.
  spec.env = qvn::env_unset(platform.env, "G_MESSAGES_DEBUG");
  if (ToolInterruption* interruption = platform.interruption) {
    if (interruption->ends_tools()) {
      run.errors = "it was not run, since the set-up was interrupted";
      return run;
    }
    spec.cancel = qvn::ProcessSpec::Cancel{interruption->wake_fd(),
                                           [interruption] { return interruption->ends_tools(); }};
  }
  auto out = qvn::run_process(spec);
  if (!out) {
    // A tool ended unfinished was there: it failed, and was not found missing.
    run.stopped = out.error().os_code == ECANCELED;
    run.started = run.stopped;
    run.errors = run.stopped ? "it was ended before it finished" : out.error().message;
    return run;
  }
  run.started = true;
  run.success = out->success();
  run.output = qvn::text::utf8_lossy(out->out);
  run.errors = qvn::text::utf8_lossy(out->err);
  if (!run.errors.empty()) {
    std::string command = program;
    for (const std::string& arg : args) command += " " + arg;
    log::debug(kLog, "a desktop tool wrote on standard error",
               {{"command", command}, {"status", out->exit_code}, {"stderr", run.errors}});
  }
  return run;
}

}  // namespace

std::string ToolOutput::failure_text() const {
  const std::string_view out = qvn::text::trim(output);
  const std::string_view err = qvn::text::trim(errors);
  std::string text(out);
  if (!out.empty() && !err.empty()) text += '\n';
  text += err;
  return text;
}

ToolOutput run_tool(const std::string& program, const std::vector<std::string>& args,
                    const Platform& platform) {
  return start(program, args, platform);
}

bool tool_starts(const std::string& program, const std::vector<std::string>& args,
                 const Platform& platform) {
  return start(program, args, platform).started;
}

std::optional<std::string> find_kde_config_tool(const std::string& base, const Platform& platform) {
  for (const std::string& name : {base + "6", base + "5", base}) {
    if (tool_starts(name, {"--help"}, platform)) return name;
  }
  return std::nullopt;
}

bool runs_as_root(const Platform& platform) {
  ToolOutput id = run_tool("id", {"-u"}, platform);
  return id.success && qvn::text::trim(id.output) == "0";
}

}  // namespace qvn::intercept
