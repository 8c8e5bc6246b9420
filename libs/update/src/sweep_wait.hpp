// How long an install waits behind the start-up clean-up of partial downloads, which holds a
// read lock on the install lock file for one folder listing. Tests shorten the wait, and land
// the clean-up's end in one of its pauses, instead of waiting the real while.
#pragma once

#include <chrono>
#include <functional>

namespace qvn::update {

// Up to `wait`; `pause` runs instead of each short sleep between two tries (none: the sleep).
void set_sweep_wait(std::chrono::milliseconds wait, std::function<void()> pause);
// Back to the 10 s and the sleep.
void reset_sweep_wait();

}  // namespace qvn::update
