#include "drain.hpp"

namespace qvn::proxy {

ConnectionRegistry::Entry ConnectionRegistry::add(std::shared_ptr<ConnectionWatch> watch) {
  std::lock_guard lock(mutex_);
  return connections_.insert(connections_.end(), std::move(watch));
}

void ConnectionRegistry::remove(Entry entry) {
  std::function<void()> emptied;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(entry);
    if (connections_.empty()) {
      emptied = std::move(on_empty_);
      on_empty_ = nullptr;
    }
  }
  if (emptied) emptied();
}

void ConnectionRegistry::post_to_each(void (ConnectionWatch::*action)()) {
  std::lock_guard lock(mutex_);
  for (const auto& watch : connections_) {
    // The watch may be gone by the time its loop runs this; loops that were closed meanwhile
    // never run it.
    asio::post(watch->loop(), [weak = std::weak_ptr<ConnectionWatch>(watch), action] {
      if (auto alive = weak.lock()) ((*alive).*action)();
    });
  }
}

void ConnectionRegistry::begin_drain(std::function<void()> on_empty) {
  draining_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    if (!connections_.empty()) {
      on_empty_ = std::move(on_empty);
      on_empty = nullptr;
    }
  }
  if (on_empty) {
    on_empty();
    return;
  }
  post_to_each(&ConnectionWatch::end_if_waiting);
}

bool ConnectionRegistry::finish_drain() {
  {
    std::lock_guard lock(mutex_);
    on_empty_ = nullptr;
    if (connections_.empty()) return true;
  }
  post_to_each(&ConnectionWatch::cut);
  return false;
}

}  // namespace qvn::proxy
