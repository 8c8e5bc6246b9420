/*
 * Caches Engine verdicts keyed by the serialized request. A 64-bit hash indexes the map, and a
 * SHA-256 digest stored alongside confirms each hit. A second ordered set of (store time, hash)
 * pairs lets expired and oldest entries be removed from its front. Every method takes one mutex.
 * Any exception disables the cache for good, so failures degrade to plain misses.
 */
#include "qvnimbrel/guard/verdict_cache.hpp"

#include <openssl/evp.h>

#include "qvnimbrel/base/siphash.hpp"

namespace qvn::guard {

// The hash alone can collide, so it only picks the map slot; the digest decides whether a hit is
// real.
std::uint64_t request_cache_hash(std::string_view serialized_request) {
  return siphash13(0, 0, serialized_request, std::string_view("\xff", 1));
}

RequestKey request_cache_key(std::string_view serialized_request) {
  RequestKey key;
  key.hash = request_cache_hash(serialized_request);
  unsigned int len = 0;
  if (EVP_Digest(serialized_request.data(), serialized_request.size(), key.digest.data(), &len,
                 EVP_sha256(), nullptr) != 1) {
    // Without a digest no hit can be trusted; such a key is never looked up or stored.
    key.has_digest = false;
  }
  return key;
}

bool VerdictCache::is_fresh(Instant stored_at, Instant now) {
  // A store time at or after now, as when the clock stepped back, counts as fresh.
  if (stored_at >= now) return true;
  return now - stored_at < kLifetime;
}

std::optional<GuardVerdict> VerdictCache::get(const RequestKey& key, Instant now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (disabled_ || !key.has_digest) return std::nullopt;
  try {
    auto it = map_.find(key.hash);
    if (it == map_.end()) return std::nullopt;
    // A different request with the same hash misses here rather than receiving another request's
    // verdict.
    if (it->second.key.digest != key.digest) return std::nullopt;
    if (!is_fresh(it->second.stored_at, now)) return std::nullopt;
    return it->second.verdict;
  } catch (...) {
    disabled_ = true;
    return std::nullopt;
  }
}

void VerdictCache::prune_locked(Instant now) {
  // Entries in the order they were stored: the expired ones come first.
  while (!by_time_.empty() && !is_fresh(by_time_.begin()->first, now)) {
    map_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
}

void VerdictCache::put(const RequestKey& key, const GuardVerdict& verdict, Instant now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (disabled_ || !key.has_digest) return;
  try {
    // Expired entries are pruned only when the cache is full, so an entry can outlive kLifetime
    // until then; get() still rejects it.
    if (map_.size() >= kCapacity) prune_locked(now);
    // Still full after pruning: the oldest entry goes, keeping the size at kCapacity at most.
    if (map_.size() >= kCapacity) {
      map_.erase(by_time_.begin()->second);
      by_time_.erase(by_time_.begin());
    }
    auto [it, inserted] = map_.try_emplace(key.hash, Entry{key, now, verdict});
    // Same hash already stored, whether the same request or a colliding one: its old time pair is
    // removed, so by_time_ keeps exactly one pair per map entry.
    if (!inserted) {
      by_time_.erase({it->second.stored_at, key.hash});
      it->second = Entry{key, now, verdict};
    }
    by_time_.emplace(now, key.hash);
  } catch (...) {
    disabled_ = true;
  }
}

void VerdictCache::prune_expired(Instant now) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune_locked(now);
}

void VerdictCache::disable() {
  std::lock_guard<std::mutex> lock(mutex_);
  disabled_ = true;
}

bool VerdictCache::disabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disabled_;
}

std::size_t VerdictCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_.size();
}

bool VerdictCache::contains(std::uint64_t hash) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_.count(hash) != 0;
}

}  // namespace qvn::guard
