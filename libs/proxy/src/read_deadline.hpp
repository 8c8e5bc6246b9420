// A deadline for reading from a client. When it passes, the pending operations on the
// client's socket are cancelled (they end with operation_aborted) and the socket stays open,
// so that the proxy can still answer 408 before it closes the connection. The stream's own
// time-out, which closes the socket at once, stays set a little later as a backstop.
#pragma once

#include <chrono>
#include <memory>

#include "stream_io.hpp"

namespace qvn::proxy {

class ReadDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  template <class Stream>
  ReadDeadline(Stream& stream, Clock::time_point at)
      : at_(at), timer_(stream.get_executor()), armed_(std::make_shared<bool>(true)) {
    lowest(stream).expires_at(at + kBackstop);
    timer_.expires_at(at);
    // Every connection runs on one thread, so the flag needs no lock; it keeps a wait that
    // completed just before this object went away from touching a later operation.
    timer_.async_wait([&socket = lowest(stream).socket(), armed = armed_](const error_code& ec) {
      if (ec || !*armed) return;
      error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~ReadDeadline() {
    *armed_ = false;
    timer_.cancel();
  }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  bool passed() const { return Clock::now() >= at_; }

 private:
  static constexpr std::chrono::seconds kBackstop{5};
  Clock::time_point at_;
  asio::steady_timer timer_;
  std::shared_ptr<bool> armed_;
};

}  // namespace qvn::proxy
