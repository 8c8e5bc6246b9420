/*
 * Grows a string's capacity and asks the kernel to back the whole 2 MiB pages inside the new
 * buffer with huge pages.
 */
#include "qvnimbrel/base/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace qvn {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

void advise_huge_pages(const void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up and end rounds down: begin 0x1FF000 with 5 MiB gives first 0x200000 and last
  // 0x600000, so 4 MiB is advised.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void reserve_huge(std::string& s, std::size_t size) {
  // Enough capacity already means no new buffer, and so no advice.
  if (s.capacity() >= size) return;
  s.reserve(size);
  advise_huge_pages(s.data(), s.capacity());
}

}  // namespace qvn
