#include "qvnimbrel/guard/verdict_cache.hpp"

#include <openssl/evp.h>

#include "qvnimbrel/guard/siphash.hpp"

namespace qvn::guard {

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
  if (stored_at >= now) return true;
  return now - stored_at < kLifetime;
}

std::optional<GuardVerdict> VerdictCache::get(const RequestKey& key, Instant now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (disabled_ || !key.has_digest) return std::nullopt;
  try {
    auto it = map_.find(key.hash);
    if (it == map_.end()) return std::nullopt;
    if (it->second.key.digest != key.digest) return std::nullopt;
    if (!is_fresh(it->second.stored_at, now)) return std::nullopt;
    return it->second.verdict;
  } catch (...) {
    disabled_ = true;
    return std::nullopt;
  }
}

void VerdictCache::prune_locked(Instant now) {
  for (auto it = map_.begin(); it != map_.end();) {
    if (!is_fresh(it->second.stored_at, now)) {
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
}

void VerdictCache::put(const RequestKey& key, const GuardVerdict& verdict, Instant now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (disabled_ || !key.has_digest) return;
  try {
    if (map_.size() >= kCapacity) prune_locked(now);
    if (map_.size() >= kCapacity) {
      auto oldest = map_.begin();
      for (auto it = map_.begin(); it != map_.end(); ++it) {
        if (it->second.stored_at < oldest->second.stored_at) oldest = it;
      }
      map_.erase(oldest);
    }
    map_.insert_or_assign(key.hash, Entry{key, now, verdict});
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
