// Running the agent program to turn protection on or off: the two command lines, the
// probes of the agent's ports, and the runner that starts `qvnimbrel` and watches this
// user's proxy port until it reaches the wanted state or a time bound passes.
//
// The agent is never killed: a run that ends early (success, failure, abandonment) hands
// the agent's error output to a drain task and the agent itself to a reaper that waits for
// exactly its pid.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/runtime.hpp"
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

// This user's proxy port accepts a loopback connection within 400 ms, and the process that
// listens there is this user's (another user's listener on the port is not the agent).
bool probe_proxy_port();

// The failure text of a run whose caller stopped waiting.
inline constexpr std::string_view kAgentRunAbandoned = "the protection change was abandoned";

// The agent program: `qvnimbrel` in the directory of the running executable. The error
// is the failing call's system error text ("No such file or directory (os error 2)").
Result<std::filesystem::path> locate_agent_program();

// The agents that one runner's runs started: how many are not reaped yet, and the agent of
// the last run while it may still work. Shared with the reapers, which may outlive it.
class AgentRuns {
 public:
  AgentRuns();
  // Whether an agent started by one of these runs has not ended yet.
  bool running() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct AgentRunOptions {
  std::function<Result<std::filesystem::path>()> locate = locate_agent_program;
  std::function<bool()> probe = probe_proxy_port;
  // The longest wait for the agent's next output or exit between two probes.
  std::chrono::milliseconds event_wait{250};
  // How long the port may still take to reach the state after the agent exited with
  // status 0; then the run fails without waiting for the bound.
  std::chrono::milliseconds settle{1000};
  // How long an agent sent SIGTERM at the bound may take to end (a `start` undoes what it
  // set) before it is killed.
  std::chrono::milliseconds end_grace{5000};
  // The clock the bound is measured on; tests pass a faster one to reach it sooner.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // Starts the task "agent-drain" that reads what the agent still writes after the run
  // (until the agent closes its error output or the task's stop); without one, or without
  // a thread, the output is just closed.
  TaskStarter start_task;
  // The runs this one follows and is counted in; none: it waits for no earlier agent and
  // its agent is not counted.
  AgentRuns* runs = nullptr;
};

// Starts the agent with `command.args` and waits until the proxy port reaches
// `command.wanted` (success; for Off, once the agent has also exited with status 0), the
// agent exits with a failure (or, for Off, is ended by a signal), the agent exited with
// status 0 and the port has not followed within `options.settle`, or the bound passes. The
// error's message is the failure text shown to the user: the agent's trimmed error output
// when it wrote any, else one of the runner's own sentences. A requested `stop` ends the
// wait within about 650 ms with kAgentRunAbandoned. The agent is started only once the
// agent of the previous run of `options.runs` has ended (waiting at most 10 s for it): a run
// can succeed while its agent still works, and that agent must not act after the next one.
// The agent of an abandoned run is not waited for: a newer change overtook it, and what it
// may still do is for that change's caller to set right (AgentRuns::running). An agent still
// running at the bound is ended with its process group (SIGTERM, then SIGKILL after
// `options.end_grace`), not left to act after the run gave up.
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

class PortProbes {
 public:
  virtual ~PortProbes() = default;
  // probe_proxy_port
  virtual bool proxy_listening() = 0;
  // The proxy port (150 ms) and this user's PAC script.
  virtual intercept::AgentPortsProbe agent_ports() = 0;
};

// The real runner (run_agent_until_state, its drains tasks of `start_task`) and probes.
class RealAgentRunner final : public AgentRunner {
 public:
  explicit RealAgentRunner(TaskStarter start_task);
  Result<void> run(const AgentCommand& command, std::stop_token stop) override;
  bool agents_running() override;

 private:
  AgentRuns runs_;
  AgentRunOptions options_;
};

class RealPortProbes final : public PortProbes {
 public:
  bool proxy_listening() override;
  intercept::AgentPortsProbe agent_ports() override;
};

}  // namespace qvn::desktop
