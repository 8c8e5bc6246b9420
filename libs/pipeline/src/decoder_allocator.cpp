/*
 * Counts and caps the memory the decoders of one decode allocate. Each block is malloc'd with a
 * header in front holding its full size, so `release` can take back exactly what `allocate` added
 * to `used_` and to the process-wide total. The static hooks cast their opaque pointer back to the
 * allocator and forward to these two methods.
 */
#include "decoder_allocator.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "qvnimbrel/pipeline/body_decoding.hpp"

namespace qvn::pipeline::decoding {

namespace {

// Keeps the block's size before it, with malloc's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Every decoder's memory in the process together; each allocator adds and takes back its own.
std::atomic<std::size_t> all_decoders_hold{0};

}  // namespace

void* DecoderMemory::allocate(std::size_t bytes) {
  // A request is refused when the block and its header would carry `used_` past `allowance_`. For
  // example, with an allowance of 1000, 900 used and a kHeader of 16, asking for 100 needs 1016
  // and is refused. Testing `bytes` alone first keeps the sum from wrapping.
  if (bytes > allowance_ || used_ + bytes + kHeader > allowance_) {
    refused_ = true;
    return nullptr;
  }
  void* block = std::malloc(bytes + kHeader);
  // A failed malloc returns null without setting `refused_`.
  if (block == nullptr) return nullptr;
  *static_cast<std::size_t*>(block) = bytes + kHeader;
  used_ += bytes + kHeader;
  all_decoders_hold.fetch_add(bytes + kHeader, std::memory_order_relaxed);
  peak_ = std::max(peak_, used_);
  return static_cast<char*>(block) + kHeader;
}

void DecoderMemory::release(void* address) {
  if (address == nullptr) return;
  void* block = static_cast<char*>(address) - kHeader;
  // The header holds the size including itself, so this takes back what `allocate` added.
  used_ -= *static_cast<std::size_t*>(block);
  all_decoders_hold.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

void* DecoderMemory::zlib_alloc(void* self, unsigned items, unsigned size) {
  // The product is taken in size_t, so `items * size` does not wrap in 32 bits.
  return static_cast<DecoderMemory*>(self)->allocate(std::size_t(items) * size);
}

void* DecoderMemory::allocate_bytes(void* self, std::size_t bytes) {
  return static_cast<DecoderMemory*>(self)->allocate(bytes);
}

void DecoderMemory::release(void* self, void* address) {
  static_cast<DecoderMemory*>(self)->release(address);
}

}  // namespace qvn::pipeline::decoding

namespace qvn::pipeline {

std::size_t decoders_memory_in_use() {
  return decoding::all_decoders_hold.load(std::memory_order_relaxed);
}

}  // namespace qvn::pipeline
