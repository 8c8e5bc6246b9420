// Running the agent program to turn protection on or off: the two command lines, the
// probes of the agent's ports, and the runner that starts `qvnimbrel` and watches this
// user's proxy port until it reaches the wanted state or a time bound passes.
//
// The agent is never killed: a run that ends early (success, failure, abandonment) hands
// the agent's error output to a detached drainer and the agent itself to a reaper that
// waits for exactly its pid.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/intercept/coverage.hpp"

namespace qvn::desktop {

// One command line of the agent program with its time bound.
struct AgentCommand {
  std::vector<std::string> args;
  std::chrono::seconds bound{0};
  bool wanted = false;  // the state the proxy port must reach: listening or not
};

// On: "start", "--yes" within 90 s. Off: "stop" within 30 s.
AgentCommand agent_command(bool enabled);

inline constexpr std::chrono::milliseconds kProxyProbeTimeout{400};

// This user's proxy port accepts a loopback connection within 400 ms.
bool probe_proxy_port();

// The failure text of a run whose caller stopped waiting.
inline constexpr std::string_view kAgentRunAbandoned = "the protection change was abandoned";

// The agent program: `qvnimbrel` in the directory of the running executable. The error
// is the failing call's system error text ("No such file or directory (os error 2)").
Result<std::filesystem::path> locate_agent_program();

struct AgentRunOptions {
  std::function<Result<std::filesystem::path>()> locate = locate_agent_program;
  std::function<bool()> probe = probe_proxy_port;
  // The longest wait for the agent's next output or exit between two probes.
  std::chrono::milliseconds event_wait{250};
  // The clock the bound is measured on; tests pass a faster one to reach it sooner.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Starts the agent with `command.args` and waits until the proxy port reaches
// `command.wanted` (success), the agent exits with a failure, or the bound passes. The
// error's message is the failure text shown to the user: the agent's trimmed error output
// when it wrote any, else one of the runner's own sentences. A requested `stop` ends the
// wait within about 650 ms with kAgentRunAbandoned. The agent is started only once the
// agent of the previous run has ended (waiting at most 10 s for it): a run can succeed
// while its agent still works, and that agent must not act after the next one. The agent
// of an abandoned run is not waited for: a newer change overtook it, and what it may still
// do is for that change's caller to set right (agent_programs_running).
Result<void> run_agent_until_state(const AgentCommand& command, std::stop_token stop,
                                   const AgentRunOptions& options = {});

// The seams the protection logic is built on; tests replace them with fakes.
class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  virtual Result<void> run(const AgentCommand& command, std::stop_token stop) = 0;
  // Whether an agent program started by a run may still be working.
  virtual bool agents_running() { return false; }
};

// Whether an agent started by run_agent_until_state has not ended yet.
bool agent_programs_running();

class PortProbes {
 public:
  virtual ~PortProbes() = default;
  // probe_proxy_port
  virtual bool proxy_listening() = 0;
  // The proxy port (150 ms) and this user's PAC script.
  virtual intercept::AgentPortsProbe agent_ports() = 0;
};

// The real runner (run_agent_until_state) and probes.
class RealAgentRunner final : public AgentRunner {
 public:
  Result<void> run(const AgentCommand& command, std::stop_token stop) override;
  bool agents_running() override;
};

class RealPortProbes final : public PortProbes {
 public:
  bool proxy_listening() override;
  intercept::AgentPortsProbe agent_ports() override;
};

}  // namespace qvn::desktop
