#include "allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> counted{0};

void* allocate(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    counted.fetch_add(size, std::memory_order_relaxed);
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every other plain form of operator new and delete in the standard library forwards to
// these.
void* operator new(std::size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace qvn::filetext::testing {

AllocationCount::AllocationCount() {
  counted.store(0);
  counting.store(true);
}

AllocationCount::~AllocationCount() {
  counting.store(false);
}

std::size_t AllocationCount::bytes() const {
  return counted.load();
}

}  // namespace qvn::filetext::testing
