// The shell's cached interception status. Every run of the agent program for a protection
// change and every surfacing of the main window empties it, so the next status snapshot
// checks interception afresh.
#pragma once

#include <cstdint>

namespace qvn::desktop {

// Empties the cache.
void reset_intercept_status();

// How many times the cache was emptied since the process started.
std::uint64_t intercept_status_resets();

}  // namespace qvn::desktop
