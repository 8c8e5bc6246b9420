// The shipped program: nothing in its environment lowers what it inspects.
#include "proxy_run.hpp"

namespace qvn::cli {

void apply_test_limits(ProxyRunOptions&) {}

}  // namespace qvn::cli
