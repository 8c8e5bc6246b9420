#include "qvnimbrel/update/schedule.hpp"

namespace qvn::update {

std::chrono::seconds next_interval(const UpdateConfig& config, const ManagedPolicy& policy) {
  return below_floor(config, policy) ? kBelowFloorInterval : kNormalInterval;
}

}  // namespace qvn::update
