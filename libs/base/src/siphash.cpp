/*
 * Computes a keyed 64-bit SipHash-1-3 of `data` followed by `tail`, as if the two were one string,
 * without copying them into a joined buffer. Each 8-byte little-endian word passes through one
 * `compress`, which is one `round` framed by XORs. Bytes left over from `data` wait in `buf` and
 * are filled from `tail`. The final word holds the leftover bytes and the total length. Three more
 * rounds finish the hash.
 */
#include "qvnimbrel/base/siphash.hpp"

#include <cstring>

namespace qvn {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Builds the value from p[7] down to p[0], so p[0] lands in the lowest byte on any host; bytes
  // 01 00 00 00 00 00 00 00 give 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data,
                        std::string_view tail) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const std::uint64_t total = data.size() + tail.size();

  // Whole 8-byte words of `data`, then the words that straddle into `tail`.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  while (n >= 8) {
    s.compress(load_le64(p));
    p += 8;
    n -= 8;
  }
  unsigned char buf[8];
  std::size_t filled = n;
  std::memcpy(buf, p, n);
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::size_t tn = tail.size();
  while (tn > 0) {
    // Takes just enough to fill `buf`: with 5 bytes buffered and 10 in `tail`, 3 complete a word,
    // and the next pass buffers the other 7.
    std::size_t take = 8 - filled < tn ? 8 - filled : tn;
    std::memcpy(buf + filled, t, take);
    filled += take;
    t += take;
    tn -= take;
    if (filled == 8) {
      s.compress(load_le64(buf));
      filled = 0;
    }
  }

  // Only the low 8 bits of the length survive the shift (300 bytes leave 44). `filled` is below 8
  // here, since a full buffer is always compressed.
  std::uint64_t last = total << 56;
  for (std::size_t i = 0; i < filled; ++i) last |= std::uint64_t(buf[i]) << (8 * i);
  s.compress(last);

  // Finalization step: flip the low byte of v2, then run three rounds.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace qvn
