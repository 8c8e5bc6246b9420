#include "qvnimbrel/desktop/intercept_status.hpp"

#include <atomic>

namespace qvn::desktop {
namespace {

std::atomic<std::uint64_t> resets{0};

}  // namespace

void reset_intercept_status() {
  resets.fetch_add(1);
}

std::uint64_t intercept_status_resets() {
  return resets.load();
}

}  // namespace qvn::desktop
