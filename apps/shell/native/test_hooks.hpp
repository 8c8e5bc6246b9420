// Test hooks, built only into the test twin of the shell (bin/test-shell): when
// QVN_SHELL_TEST_SOCKET names a path, the shell answers one JSON request per line there,
// {"op":…,…} → {"ok":true,"value":…} or {"ok":false,"error":…}. Each op runs on the GUI
// thread through the same functions as the real paths.
#pragma once

#include <functional>
#include <string>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"

namespace qvn::shell {

// An op's body, run on the GUI thread with the whole request; its value or error.
using TestHookOp = std::function<Result<Json>(const Json& request)>;

// Adds an op (before the hooks start). Ops of other parts of the shell register here.
void register_test_hook_op(std::string name, TestHookOp op);

// An op that answers later: it starts on the GUI thread with the whole request and calls
// `done` exactly once, from any thread. The request's connection waits for it.
using TestHookAsyncOp =
    std::function<void(const Json& request, std::function<void(Result<Json>)> done)>;
void register_test_hook_async_op(std::string name, TestHookAsyncOp op);

struct Shell;

// Registers this file's ops on `shell` and starts listening; nothing when the variable is
// unset.
void start_test_hooks(Shell& shell);

}  // namespace qvn::shell
