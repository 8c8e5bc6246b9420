// The verdict cache: Engine verdicts of byte-identical guard requests, kept for 60 s.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "qvnimbrel/guard/verdict.hpp"

namespace qvn::guard {

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

// The key of a serialized guard request: the 64-bit SipHash-1-3 (all-zero key) of the
// bytes followed by 0xFF, plus a SHA-256 of the bytes that is compared on every hit, so
// that two requests whose 64-bit keys collide never share a verdict.
struct RequestKey {
  std::uint64_t hash = 0;
  std::array<unsigned char, 32> digest{};
  bool has_digest = true;

  bool operator==(const RequestKey&) const = default;
};

// The 64-bit key alone (stable across runs and machines).
std::uint64_t request_cache_hash(std::string_view serialized_request);
RequestKey request_cache_key(std::string_view serialized_request);

class VerdictCache {
 public:
  static constexpr std::size_t kCapacity = 512;
  static constexpr std::chrono::seconds kLifetime{60};

  // A copy of the fresh verdict stored under `key` (same hash and same digest), else
  // nothing. Never removes an entry. Always nothing once the cache is disabled.
  std::optional<GuardVerdict> get(const RequestKey& key, Instant now);

  // Stores `verdict` under `key` at `now`. When the map is full, expired entries go
  // first, then (if still full) the entry with the earliest store instant. An entry
  // with the same hash is replaced. Does nothing once the cache is disabled.
  void put(const RequestKey& key, const GuardVerdict& verdict, Instant now);

  // Removes every entry that is expired at `now`.
  void prune_expired(Instant now);

  // Turns the cache off for good: every later get misses and every put is skipped.
  // Also happens by itself when an operation fails while the lock is held.
  void disable();
  bool disabled() const;

  std::size_t size() const;
  bool contains(std::uint64_t hash) const;

  static bool is_fresh(Instant stored_at, Instant now);

 private:
  struct Entry {
    RequestKey key;
    Instant stored_at;
    GuardVerdict verdict;
  };

  void prune_locked(Instant now);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> map_;
  // (store instant, key) of every entry of the map, earliest first.
  std::set<std::pair<Instant, std::uint64_t>> by_time_;
  bool disabled_ = false;
};

}  // namespace qvn::guard
