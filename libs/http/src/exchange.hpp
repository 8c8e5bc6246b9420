// One exchange on one libcurl easy handle: the single place where a request becomes libcurl
// options and libcurl's callbacks and result code become an Outcome.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client_sockets.hpp"
#include "qvnimbrel/http/request.hpp"

namespace qvn::http::detail {

class Exchange {
 public:
  explicit Exchange(Request request);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Checks the request and builds the easy handle; a Failure when it cannot be sent.
  std::optional<Failure> prepare();
  CURL* easy() const { return easy_; }
  // The outcome once libcurl reports `code` for the transfer. Releases the easy handle.
  Outcome finish(CURLcode code);
  // Releases the easy handle (it must no longer be in a multi handle).
  void release();
  // Whether the transfer that ended with `code` was stopped before its request left because
  // the kept connection it was given had unread bytes; then the easy handle is set to open a
  // connection of its own and is added to the multi handle again. Once per exchange.
  bool retry_on_fresh_connection(CURLcode code);

 private:
  static int on_prereq(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port);
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t);
  // Keeps what the end of the head needs from one of its lines.
  void note_header(std::string_view line);
  // Whether libcurl follows this reply to another request instead of ending with it: a 3xx
  // with a Location to https, within the redirect limit.
  bool follows_redirect(long code, const std::string& location) const;
  bool streams_to_download() const;
  size_t write_download(const char* data, size_t len);
  BodyEnd failed_body_end(CURLcode code) const;
  std::string problem_sentence(BodyEnd end, const std::string& description) const;

  Request request_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Reply reply_;
  std::string location_;  // the first non-empty Location of the head being read
  int redirects_followed_ = 0;
  bool head_received_ = false;
  bool skipped_ = false;
  bool over_cap_ = false;
  bool stopped_ = false;
  int write_errno_ = 0;
  ConnectionClaim claim_;
  bool stale_connection_ = false;
  bool retried_ = false;
};

// libcurl's process-wide set-up, done once.
void global_init();

// A multi handle whose own descriptors are close-on-exec; null when libcurl cannot make one.
CURLM* open_multi();

// One request in flight and the completion it owes: called once, after the easy handle is
// released, and never let to throw into the loop or thread that drives the transfer.
class PendingExchange {
 public:
  using Completion = std::function<void(Outcome)>;
  PendingExchange(Request request, Completion done)
      : exchange(std::move(request)), done_(std::move(done)) {}

  Exchange exchange;

  void complete(Outcome outcome) {
    Completion callback = std::move(done_);
    done_ = nullptr;
    exchange.release();
    if (!callback) return;
    try {
      callback(std::move(outcome));
    } catch (...) {
      // A completion must not take its loop or I/O thread down.
    }
  }

  void complete_cancelled() {
    complete(Failure{FailureKind::cancelled, "the request was cancelled"});
  }

 private:
  Completion done_;
};

// Completes each exchange that libcurl reports done on `multi`, taking it out of `active` and
// of the multi handle first; one stopped for a stale kept connection is started again instead.
// Reports of handles not in `active` are passed over.
template <class Pending>
void complete_finished(CURLM* multi, std::unordered_map<CURL*, std::shared_ptr<Pending>>& active) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    auto it = active.find(easy);
    if (it == active.end()) continue;
    std::shared_ptr<Pending> pending = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    if (pending->exchange.retry_on_fresh_connection(code) &&
        curl_multi_add_handle(multi, easy) == CURLM_OK) {
      active.emplace(easy, std::move(pending));
      continue;
    }
    pending->complete(pending->exchange.finish(code));
  }
}

}  // namespace qvn::http::detail
