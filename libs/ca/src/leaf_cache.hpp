// A bounded cache with a time-to-live per entry, least recently used out first. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qvn::ca {

template <class V>
class LeafCache {
 public:
  using Clock = std::chrono::steady_clock;

  LeafCache(std::size_t capacity, std::chrono::seconds ttl, std::function<Clock::time_point()> now)
      : capacity_(capacity), ttl_(ttl), now_(std::move(now)) {}

  // The live value for `key`, or an empty V (expired entries are dropped on the way).
  V get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return V();
    if (now_() - it->second->made >= ttl_) {
      order_.erase(it->second);
      index_.erase(it);
      return V();
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  void put(const std::string& key, V value) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    while (!order_.empty() && order_.size() >= capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{key, std::move(value), now_()});
    index_.emplace(key, order_.begin());
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

 private:
  struct Entry {
    std::string key;
    V value;
    Clock::time_point made;
  };
  std::size_t capacity_;
  std::chrono::seconds ttl_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace qvn::ca
