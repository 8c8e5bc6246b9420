// Counts the bytes this test program asks the heap for while a counter is alive, so that a
// test can show that a reader's allocations stay bounded on a hostile input. The count is
// deterministic (it is what the code asks for, not what the process happens to hold).
#pragma once

#include <cstddef>

namespace qvn::filetext::testing {

class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // Bytes requested through operator new since this counter was made.
  std::size_t bytes() const;
};

}  // namespace qvn::filetext::testing
