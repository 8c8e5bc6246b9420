// Test hooks, built only into the test twin of the shell (bin/test-shell): when
// QVN_SHELL_TEST_SOCKET names a path, the shell answers one JSON request per line there,
// {"op":…,…} → {"ok":true,"value":…} or {"ok":false,"error":…}. Each op runs on the GUI
// thread through the same functions as the real paths. The listener and each connection
// are tasks of the shell's runtime, ended by its stop.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"

namespace qvn::shell {

// An op's body, run on the GUI thread with the whole request; its value or error.
using TestHookOp = std::function<Result<Json>(const Json& request)>;

// An op that answers later: it starts on the GUI thread with the whole request and calls
// `done` exactly once, from any thread. The request's connection waits for it.
using TestHookAsyncOp =
    std::function<void(const Json& request, std::function<void(Result<Json>)> done)>;

// The ops the hooks answer, by name; filled before the hooks start listening and only
// read after.
class TestHookOps {
 public:
  void add(std::string name, TestHookOp op);
  void add_async(std::string name, TestHookAsyncOp op);
  // None for an unknown name.
  const TestHookAsyncOp* find(const std::string& name) const;

 private:
  std::map<std::string, TestHookAsyncOp> ops_;
};

struct Shell;

// Registers this file's ops and the page's on `shell` and starts listening; nothing when
// the variable is unset.
void start_test_hooks(Shell& shell);

}  // namespace qvn::shell
