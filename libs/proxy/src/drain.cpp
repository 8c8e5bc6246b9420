#include "drain.hpp"

#include <sys/socket.h>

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

void ConnectionRegistry::post_to_each(void (ConnectionWatch::*action)(),
                                      std::shared_ptr<void> done) {
  std::lock_guard lock(mutex_);
  for (const auto& watch : connections_) {
    // The watch may be gone by the time its loop runs this; loops that were closed meanwhile
    // never run it.
    asio::post(watch->loop(), [weak = std::weak_ptr<ConnectionWatch>(watch), action, done] {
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

bool ConnectionRegistry::finish_drain(std::function<void()> all_cut) {
  {
    std::lock_guard lock(mutex_);
    on_empty_ = nullptr;
    if (connections_.empty()) return true;
  }
  // Called when the last posted cut lets its hold go: after it ran, or when its loop dropped it.
  std::shared_ptr<void> done(nullptr, [all_cut = std::move(all_cut)](void*) {
    if (all_cut) all_cut();
  });
  post_to_each(&ConnectionWatch::cut, std::move(done));
  return false;
}

void send_at_once(PlainStream& stream, std::string_view bytes) {
  (void)::send(stream.socket().native_handle(), bytes.data(), bytes.size(),
               MSG_DONTWAIT | MSG_NOSIGNAL);
}

void send_at_once(TlsStream& stream, std::string_view bytes) {
  SSL* ssl = stream.native_handle();
  if (ssl == nullptr) return;
  ERR_clear_error();
  std::size_t written = 0;
  if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) != 1) {
    ERR_clear_error();
    return;
  }
  (void)SSL_shutdown(ssl);  // close_notify: the reply ends where the client expects it
  ERR_clear_error();
  send_at_once(stream.next_layer(), stream.take_output());
}

}  // namespace qvn::proxy
