#include <memory>

#include "exchange.hpp"
#include "qvnimbrel/http/client.hpp"

namespace qvn::http {

// Runs the exchange on a multi handle of its own rather than curl_easy_perform, whose hidden
// multi handle would leave its descriptors open across exec.
Outcome fetch(const Request& request) {
  detail::Exchange exchange(request);
  if (auto failure = exchange.prepare()) return *failure;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(detail::open_multi(),
                                                              &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), exchange.easy()) != CURLM_OK) {
    return Failure{FailureKind::transport, "could not set up the HTTP client"};
  }
  CURLcode code = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != exchange.easy()) continue;
      code = msg->data.result;
      done = true;
      // A multi handle of its own keeps no connection from an earlier exchange; this is
      // here so that the rule holds whatever the connection came from.
      if (exchange.retry_on_fresh_connection(code)) {
        curl_multi_remove_handle(multi.get(), exchange.easy());
        done = curl_multi_add_handle(multi.get(), exchange.easy()) != CURLM_OK;
      }
    }
    if (!done) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi.get(), exchange.easy());
  return exchange.finish(code);
}

}  // namespace qvn::http
