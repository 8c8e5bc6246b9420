// The HTTP client driven by an asio event loop itself.
//
//   // on the loop's own thread:
//   if (auto* client = qvn::http::LoopClient::for_running_loop(loop)) {
//     auto transfer = client->start(request, [](Outcome o) {...});  // callback on the loop
//     qvn::http::LoopClient::cancel(transfer);
//   }
//
// Each loop gets one libcurl multi handle (made on first use, stopped with the loop's
// io_context): the loop waits on libcurl's sockets and timer, so an exchange wakes no other
// thread and its callback runs on the loop, and its connections are kept for the next exchange.
// Only for loops that the calling thread runs alone and has marked so (qvn::SoleRunner, see
// qvnimbrel/base/sole_runner.hpp); every other caller uses Client.
#pragma once

#include <functional>
#include <memory>

#include "qvnimbrel/http/request.hpp"

namespace boost::asio {
class io_context;
}

namespace qvn::http {

class LoopClient {
 public:
  using Completion = std::function<void(Outcome)>;
  class Transfer;
  struct State;

  // The client of `loop` when the calling thread runs it alone (a SoleRunner marks it); null
  // otherwise (and when libcurl cannot be set up).
  static LoopClient* for_running_loop(boost::asio::io_context& loop);

  // Starts an exchange; call it on the loop's thread. `done` runs exactly once on the loop's
  // thread (possibly before this returns) and must not block. Exchanges still running when
  // the loop's io_context is destroyed complete as cancelled.
  std::shared_ptr<Transfer> start(Request request, Completion done);
  // Aborts an exchange that has not completed yet; it then completes with
  // FailureKind::cancelled (at once on the loop's thread, else through the loop, which must
  // still exist). Harmless after completion and with null.
  static void cancel(const std::shared_ptr<Transfer>& transfer);

  explicit LoopClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qvn::http
