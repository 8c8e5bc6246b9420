// What interception set-up reads from the machine: the environment (HOME, PATH,
// KDE_FULL_SESSION, proxy variables), the user id and two fixed system paths. Every
// operation takes a Platform so tests can point it at a throwaway home, stub tools and
// private files; production code uses Platform::current().
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvn::intercept {

// NSS nickname of the local CA in every database we touch.
inline constexpr const char* kCaNickname = "quorvel-nimbrel";
// The system-store copy of the CA certificate.
inline constexpr const char* kSystemStoreFile =
    "/usr/local/share/ca-certificates/quorvel-nimbrel.crt";
inline constexpr const char* kOsReleaseFile = "/etc/os-release";

// Ends the desktop tools its caller no longer waits for (`start`, when a signal it holds
// arrives): a tool still running is ended with its whole process group, and none is started.
class ToolInterruption {
 public:
  virtual ~ToolInterruption() = default;
  // Turns readable when the answer of ends_tools() may have changed.
  virtual int wake_fd() const = 0;
  // Whether the tools are to be ended now. Asked before each tool starts and whenever
  // wake_fd() turns readable; it takes whatever made wake_fd() readable when it answers false.
  virtual bool ends_tools() = 0;
  // What runs from now on puts back what was set: what interrupted the set-up so far no
  // longer ends the tools, only what comes after.
  virtual void undoing() = 0;
};

struct Platform {
  // Read by the steps and handed, unchanged, to every tool as its whole environment.
  std::vector<std::string> env;
  // The OS user id whose agent ports (qvn::config::agent_ports) and PAC path are meant.
  std::uint32_t uid = 0;
  std::filesystem::path os_release = kOsReleaseFile;
  std::filesystem::path system_store_file = kSystemStoreFile;
  // What may end the tools before they finish; none: every tool is waited for. Not owned.
  ToolInterruption* interruption = nullptr;

  // This process: its environment at the time of the call and its user id.
  static Platform current();

  // A variable of `env`; nothing when unset.
  std::optional<std::string> get(const std::string& name) const;
  // HOME when set and not empty.
  std::optional<std::filesystem::path> home() const;
};

}  // namespace qvn::intercept
