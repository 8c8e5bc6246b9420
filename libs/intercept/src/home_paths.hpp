// Whose HOME the interception steps may change.
#pragma once

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/intercept/platform.hpp"

namespace qvn::intercept {

// Every link and profiles.ini path in HOME is its owner's to point anywhere, at any moment:
// a process that is not that owner (root with a user's environment) would follow them out of
// HOME with its own rights, whatever it checked a moment before. Such a run is refused; the
// error says whose HOME it is and how to do it instead. A run by HOME's owner, without HOME,
// or for a HOME that does not exist, is not refused; a HOME whose owner cannot be looked at
// is.
Result<void> home_is_own(const Platform& platform);

}  // namespace qvn::intercept
