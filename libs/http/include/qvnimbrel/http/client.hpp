// The HTTP client, in two forms.
//
//   Outcome outcome = qvn::http::fetch(request);              // blocks the calling thread
//
//   qvn::http::Client client;                                 // one I/O thread for all
//   auto transfer = client.start(request, [](Outcome o) {...});  // callback on that thread
//   client.cancel(transfer);
//
// The callback form never takes a thread per exchange; wrap it in your executor's completion
// (see qvnimbrel/guard/asio_scan.hpp) to await it.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "qvnimbrel/http/request.hpp"

namespace qvn::http {

// Runs one exchange on the calling thread. Never call it from a Client completion.
Outcome fetch(const Request& request);

class Client {
 public:
  using Completion = std::function<void(Outcome)>;
  class Transfer;

  // Throws std::runtime_error when libcurl cannot be set up.
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues an exchange. `done` runs exactly once, on the client's I/O thread, and must not
  // block. Exchanges still running when the client is destroyed complete as cancelled before
  // the destructor returns. Over HTTPS, exchanges to one server share an HTTP/2 connection
  // when the server offers it.
  std::shared_ptr<Transfer> start(Request request, Completion done);
  // Aborts an exchange that has not completed yet; it then completes with
  // FailureKind::cancelled. Safe from any thread, also after completion, also with null.
  void cancel(const std::shared_ptr<Transfer>& transfer);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace qvn::http
