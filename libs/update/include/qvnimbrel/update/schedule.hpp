// When update checks run and what the tray says about their outcome.
#pragma once

#include <chrono>
#include <string>

#include "qvnimbrel/update/files.hpp"

namespace qvn::update {

inline constexpr std::chrono::seconds kNormalInterval{21600};
inline constexpr std::chrono::seconds kBelowFloorInterval{1800};

// The wait after a periodic check: 30 minutes while the shell is below the minimum
// version in force, 6 hours otherwise.
std::chrono::seconds next_interval(const UpdateConfig& config, const ManagedPolicy& policy);

}  // namespace qvn::update
