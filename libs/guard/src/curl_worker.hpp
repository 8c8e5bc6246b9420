// A small HTTP client on libcurl's multi interface: one I/O thread runs every transfer of
// one client and reports each outcome through a completion callback on that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvn::guard::http {

struct Request {
  std::string method;  // "POST" or "DELETE"
  std::string url;
  // Sent in this order. Values must have passed is_valid_header_value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // total deadline; 0 means none
  std::size_t body_cap = 0;              // bodies longer than this are not read
  // For which final statuses the reply body is read; for the others the transfer stops
  // as soon as the reply head has arrived.
  std::function<bool(long status)> wants_body;
};

struct Result {
  enum class Failure { none, timeout, transport, cancelled };
  // What stopped the transfer before a reply head arrived.
  Failure failure = Failure::none;
  long status = 0;             // the final status, when the head arrived
  bool body_complete = false;  // the whole body was read, within the cap
  std::string body;
  std::string description;  // the client's description of a failure
};

class Worker {
 public:
  using Completion = std::function<void(Result)>;
  class Transfer;

  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues a transfer. `done` runs exactly once, on the I/O thread, and must not block.
  // Transfers still running when the worker is destroyed complete as cancelled before
  // the destructor returns.
  std::shared_ptr<Transfer> start(Request request, Completion done);
  // Aborts a transfer that has not completed yet; its completion then reports
  // Failure::cancelled. Safe from any thread, also after completion.
  void cancel(const std::shared_ptr<Transfer>& transfer);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

// Builds "Name: value" lines; an empty value uses curl's "Name;" form so that it is sent.
std::string header_line(const std::string& name, const std::string& value);

// Applies the settings that every Engine call shares: no proxy, no redirect, http and
// https only, no signals, no default Accept or Expect headers (added to `headers`).
void apply_common_options(void* easy);

}  // namespace qvn::guard::http
