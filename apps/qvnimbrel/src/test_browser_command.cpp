// `qvnimbrel test-browser`: a throwaway browser window routed through this user's PAC.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "commands.hpp"
#include "console.hpp"
#include "qvnimbrel/base/own_user.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/config/ports.hpp"

namespace qvn::cli {
namespace {

// Each candidate pairs the executable looked up and run through argv with the name used in the
// launch and failure messages.
struct Candidate {
  const char* program;
  const char* name;
};
// Probed in this order and the first that answers `--version` is the one launched, so when several
// are installed Chrome is chosen before Chromium, Brave or Edge.
constexpr Candidate kCandidates[] = {
    {"google-chrome", "Google Chrome"}, {"google-chrome-stable", "Google Chrome"},
    {"chromium", "Chromium"},           {"chromium-browser", "Chromium"},
    {"brave-browser", "Brave"},         {"microsoft-edge", "Microsoft Edge"},
};

// The browser gets our environment without any API key.
std::vector<std::string> browser_environment() {
  return env_unset(current_environment(), "QUORVEL_API_KEY");
}

// An empty TMPDIR counts as unset, so `TMPDIR=` falls back to /tmp like a missing one.
std::filesystem::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  return "/tmp";
}

// The throwaway profile lies at a predictable shared path, so refuse one that another
// account could have planted (a symbolic link or someone else's directory).
Result<void> prepare_profile(const std::filesystem::path& profile) {
  // lstat rather than stat, so a symbolic link at the path is seen as a link and not as whatever
  // it points to.
  struct stat st {};
  if (::lstat(profile.c_str(), &st) != 0) {
    // Creation errors are ignored: if the path still does not exist afterwards the browser is left
    // to cope, and if it does exist, the newly made directory goes through the same three checks
    // below.
    std::error_code ignored;
    if (profile.has_parent_path())
      std::filesystem::create_directories(profile.parent_path(), ignored);
    ::mkdir(profile.c_str(), 0700);  // a failure is left to the browser
    if (::lstat(profile.c_str(), &st) != 0) return ok();
  }
  // The checks run in this order (link, then directory, then owner), and the first that fails
  // decides the message.
  if (S_ISLNK(st.st_mode)) {
    return Error("refusing to use the test profile " + profile.string() +
                 ": it is a symbolic link");
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error("refusing to use the test profile " + profile.string() +
                 ": it is not a directory");
  }
  if (!is_own_user(st.st_uid)) {
    return Error("refusing to use the test profile " + profile.string() +
                 ": it belongs to another user");
  }
  return ok();
}

}  // namespace

Result<void> test_browser_command(const std::string& url) {
  const std::string pac_url = config::pac_url(config::current_uid());
  const SocketAddress pac_at =
      SocketAddress::loopback_v4(config::agent_ports(config::current_uid()).pac);
  // The probe of this user's loopback PAC port decides what happens: held by another account
  // refuses the launch, held by this user goes on quietly, and anything else only warns.
  const PortProbe pac = probe_tcp(pac_at);
  if (pac.foreign()) {
    // The browser would be routed by that user's script, to wherever it sends it.
    return Error(foreign_holder_text(pac, pac_at.text()) +
                 ", this user's PAC port: the test browser was not started");
  }
  if (!pac.own_user()) {
    out_line("warning: nothing is serving the PAC on " + pac_url +
             " — run `qvnimbrel start --proxy-only` first.");
  }
  const auto env = browser_environment();
  const Candidate* chosen = nullptr;
  // Each probe gets a 30 second limit and the API-key-free environment; a browser that cannot be
  // started or exits unsuccessfully moves the search to the next candidate.
  for (const auto& c : kCandidates) {
    ProcessSpec check;
    check.argv = {c.program, "--version"};
    check.env = env;
    check.timeout = std::chrono::seconds(30);
    auto run = run_process(check);
    if (run && run->success()) {
      chosen = &c;
      break;
    }
  }
  // With no candidate, the error spells out the manual command with the same PAC URL, flags and
  // URL that a launch would use.
  if (!chosen) {
    return Error(
        "no Chromium-based browser found. Launch one manually:\n  <chrome> "
        "--user-data-dir=<tmp> --proxy-pac-url=" +
        pac_url + " --ignore-certificate-errors " + url);
  }
  // The profile has a fixed name under the temp directory, so the same folder is reused by every
  // run and is checked again each time.
  const std::filesystem::path profile = temp_dir() / "qvnimbrel-test-profile";
  // A refused profile stops the command before any launch text is printed.
  if (auto prepared = prepare_profile(profile); !prepared) return prepared.error();

  out_line(std::string("Launching ") + chosen->name + " (isolated test window)");
  out_line("  profile:  " + profile.string() + " (throwaway)");
  out_line("  PAC:      " + pac_url);
  out_line("  opening:  " + url);
  out_line("Only this window is routed through the proxy; your system is untouched.");

  DetachedSpec spec;
  spec.process.argv = {chosen->program,
                       "--user-data-dir=" + profile.string(),
                       "--proxy-pac-url=" + pac_url,
                       "--ignore-certificate-errors",
                       "--no-first-run",
                       "--no-default-browser-check",
                       url};
  spec.process.env = env;
  spec.new_session = false;
  // Only a failure to spawn is reported, with the program name and the spawn error's message.
  if (auto pid = spawn_detached(spec); !pid) {
    return Error(std::string("failed to launch ") + chosen->name + " (" + chosen->program +
                 "): " + pid.error().message);
  }
  return ok();
}

}  // namespace qvn::cli
