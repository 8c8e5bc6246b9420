#include "qvnimbrel/http/client.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "exchange.hpp"

namespace qvn::http {

namespace {

// Idle connections the client keeps for reuse, across all servers.
constexpr long kKeptConnections = 64;

}  // namespace

class Client::Transfer : public detail::PendingExchange {
 public:
  Transfer(Request request, Completion done)
      : PendingExchange(std::move(request), std::move(done)) {}

  std::atomic<bool> cancelled{false};
};

struct Client::Impl {
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::shared_ptr<Transfer>> pending;
  std::vector<std::shared_ptr<Transfer>> cancels;
  bool stopping = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  void wake() { curl_multi_wakeup(multi); }

  void add(const std::shared_ptr<Transfer>& t) {
    if (t->cancelled.load()) {
      t->complete_cancelled();
      return;
    }
    if (auto failure = t->exchange.prepare()) {
      t->complete(std::move(*failure));
      return;
    }
    if (curl_multi_add_handle(multi, t->exchange.easy()) != CURLM_OK) {
      t->complete(Failure{FailureKind::transport, "could not set up the HTTP request"});
      return;
    }
    active.emplace(t->exchange.easy(), t);
  }

  void drop(const std::shared_ptr<Transfer>& t) {
    CURL* easy = t->exchange.easy();
    if (!easy) return;
    auto it = active.find(easy);
    if (it == active.end() || it->second != t) return;
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    t->complete_cancelled();
  }

  void drain_finished() { detail::complete_finished(multi, active); }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> incoming;
      std::vector<std::shared_ptr<Transfer>> cancelled;
      bool stop = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        incoming.swap(pending);
        cancelled.swap(cancels);
        stop = stopping;
      }
      if (stop) {
        for (auto& t : incoming) t->complete_cancelled();
        break;
      }
      for (auto& t : incoming) add(t);
      for (auto& t : cancelled) drop(t);
      int running = 0;
      curl_multi_perform(multi, &running);
      drain_finished();
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    shut_down();
  }

  void shut_down() {
    std::deque<std::shared_ptr<Transfer>> rest;
    {
      std::lock_guard<std::mutex> lock(mutex);
      rest.swap(pending);
      cancels.clear();
    }
    for (auto& t : rest) t->complete_cancelled();
    auto still = std::move(active);
    active.clear();
    for (auto& [easy, t] : still) {
      curl_multi_remove_handle(multi, easy);
      t->complete_cancelled();
    }
  }
};

Client::Client() : impl_(std::make_shared<Impl>()) {
  impl_->multi = detail::open_multi();
  if (!impl_->multi) throw std::runtime_error("could not set up the HTTP client");
  // libcurl keeps four idle connections per exchange in flight by default, so when a burst
  // ends it closes the connections the burst opened and the next burst opens them again
  // (a handshake each, and a socket left in TIME_WAIT). A fixed number keeps them.
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
  auto impl = impl_;
  thread_ = std::thread([impl] { impl->run(); });
}

Client::~Client() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake();
  // A client released from one of its own completions cannot wait for itself; the thread
  // keeps the shared state alive and ends on its own.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

std::shared_ptr<Client::Transfer> Client::start(Request request, Completion done) {
  auto t = std::make_shared<Transfer>(std::move(request), std::move(done));
  std::shared_ptr<Transfer> queued;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->stopping) {
      impl_->pending.push_back(t);
      queued = std::move(t);
    }
  }
  if (t) {
    t->complete_cancelled();
    return nullptr;
  }
  impl_->wake();
  return queued;
}

void Client::cancel(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer) return;
  transfer->cancelled.store(true);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->cancels.push_back(transfer);
  }
  impl_->wake();
}

}  // namespace qvn::http
