// The test twin: the inspection limit and the wait for body memory come from the environment,
// far lower than any real use would set them, so that a body just past the limit is small.
#include "proxy_run.hpp"

namespace qvn::cli {

void apply_test_limits(ProxyRunOptions& options) {
  if (auto limit = env_count("QVNIMBREL_TEST_INSPECTION_LIMIT"); limit && *limit > 0) {
    options.inspection_limit = static_cast<std::size_t>(*limit);
  }
  if (auto wait = env_count("QVNIMBREL_TEST_BODY_MEMORY_WAIT_MS")) {
    options.body_memory_wait = std::chrono::milliseconds(*wait);
  }
}

}  // namespace qvn::cli
