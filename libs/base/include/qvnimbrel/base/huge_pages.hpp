// Large buffers backed by huge pages. A buffer of many MiB written once (a request body as it
// arrives, what inspection makes of it) otherwise costs a page fault every 4 KiB on first
// touch, which on a virtualised machine is most of the time spent on it.
#pragma once

#include <cstddef>
#include <string>

namespace qvn {

// Reserves room for `size` bytes in `s` and asks the kernel to back the whole 2 MiB stretches
// of it with huge pages where it allows them on request; nothing more for smaller buffers, and
// a refusal is harmless.
void reserve_huge(std::string& s, std::size_t size);

}  // namespace qvn
