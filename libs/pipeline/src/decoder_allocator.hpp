// The counting allocator that every decoder of one decode allocates through: the decoders'
// own memory (windows, tables, states) is counted as it is allocated and refused past the
// room the decode was given, so that a decoder asking for more fails, and the decode with it.
#pragma once

#include <cstddef>

namespace qvn::pipeline::decoding {

// The memory the decoders of one decode allocate, counted as they allocate it and refused
// past `allowance`: a decoder that asks for more fails, and so does the decode. Used on the
// one thread that runs the decode.
class DecoderMemory {
 public:
  explicit DecoderMemory(std::size_t allowance) : allowance_(allowance) {}
  DecoderMemory(const DecoderMemory&) = delete;
  DecoderMemory& operator=(const DecoderMemory&) = delete;

  void* allocate(std::size_t bytes);
  void release(void* address);

  std::size_t allowance() const { return allowance_; }
  std::size_t peak() const { return peak_; }
  // Whether a decoder was refused memory: its error says so, not that the data is corrupt.
  bool refused() const { return refused_; }

  // The allocation hooks of zlib, brotli and libzstd, with this allocator as their opaque.
  static void* zlib_alloc(void* self, unsigned items, unsigned size);
  static void* allocate_bytes(void* self, std::size_t bytes);
  static void release(void* self, void* address);

 private:
  const std::size_t allowance_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  bool refused_ = false;
};

}  // namespace qvn::pipeline::decoding
