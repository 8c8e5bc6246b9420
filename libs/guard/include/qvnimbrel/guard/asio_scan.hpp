// Boost.Asio forms of the guard scan and of the credential-rejected wait.
//
//   GuardVerdict v = co_await qvn::guard::async_scan(client, items, media, findings,
//                                                    boost::asio::use_awaitable);
//   co_await qvn::guard::async_wait_credential_rejected(client.credential_rejected(),
//                                                       boost::asio::use_awaitable);
//
// The completion handler always runs through its associated executor (never on the
// client's I/O thread). Awaited on an io_context that the awaiting thread runs alone and has
// marked so (qvn::SoleRunner), the exchange runs on that io_context itself (see
// qvnimbrel/http/loop_client.hpp). Per-operation cancellation is supported: a cancelled scan
// completes with fail_open_verdict() and nothing is cached or signalled; a cancelled wait
// completes with boost::asio::error::operation_aborted.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "qvnimbrel/guard/credential_signal.hpp"
#include "qvnimbrel/guard/engine_client.hpp"

namespace qvn::guard {
namespace asio_detail {

// Owns the handler until the client reports; then posts the completion to the
// handler's executor.
template <class Handler, class... Args>
class Completion : public std::enable_shared_from_this<Completion<Handler, Args...>> {
 public:
  explicit Completion(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(*handler_))) {}

  void post(Args... args) {
    auto self = this->shared_from_this();
    auto executor = work_->get_executor();
    boost::asio::post(executor,
                      [self, ... a = std::move(args)]() mutable { self->invoke(std::move(a)...); });
  }

  Handler& handler() { return *handler_; }

 private:
  void invoke(Args... args) {
    if (!handler_) return;
    boost::asio::get_associated_cancellation_slot(*handler_).clear();
    Handler h = std::move(*handler_);
    handler_.reset();
    work_.reset();
    std::move(h)(std::move(args)...);
  }

  std::optional<Handler> handler_;
  std::optional<decltype(boost::asio::make_work_guard(
      boost::asio::get_associated_executor(std::declval<Handler&>())))>
      work_;
};

// The io_context behind an executor, when it is a plain io_context executor.
template <class Executor>
boost::asio::io_context* loop_of(const Executor& executor) {
  if constexpr (std::is_same_v<Executor, boost::asio::io_context::executor_type>) {
    return &executor.context();
  } else if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    if (auto* plain = executor.template target<boost::asio::io_context::executor_type>()) {
      return &plain->context();
    }
    return nullptr;
  } else {
    return nullptr;
  }
}

template <class Handler, class Start>
void start_scan(Handler handler, Start start) {
  auto completion = std::make_shared<Completion<Handler, GuardVerdict>>(std::move(handler));
  auto slot = boost::asio::get_associated_cancellation_slot(completion->handler());
  boost::asio::io_context* loop =
      loop_of(boost::asio::get_associated_executor(completion->handler()));
  ScanTicket ticket = start([completion](GuardVerdict v) { completion->post(std::move(v)); }, loop);
  if (slot.is_connected()) {
    slot.assign([ticket](boost::asio::cancellation_type) mutable { ticket.cancel(); });
  }
}

}  // namespace asio_detail

// The guard scan. The request is built when the operation starts, so the spans must
// stay valid until then (true for a directly awaited call).
template <class CompletionToken>
auto async_scan(const EngineClient& client, std::span<const detect::PromptItem> items,
                std::span<const MediaPart> media, std::span<const detect::DeviceFinding> findings,
                CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(GuardVerdict)>(
      [&client, items, media, findings](auto handler) {
        asio_detail::start_scan(
            std::move(handler), [&](EngineClient::ScanCallback cb, boost::asio::io_context* loop) {
              return client.scan_async(items, media, findings, std::move(cb), loop);
            });
      },
      token);
}

// Sends a request that is already built (taken by value).
template <class CompletionToken>
auto async_send(const EngineClient& client, GuardRequest request, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(GuardVerdict)>(
      [&client](auto handler, GuardRequest req) {
        asio_detail::start_scan(std::move(handler),
                                [&](EngineClient::ScanCallback cb, boost::asio::io_context* loop) {
                                  return client.send_async(req, std::move(cb), loop);
                                });
      },
      token, std::move(request));
}

// Completes once the signal is raised (at once, through the executor, when it already
// is). The signal must outlive the operation.
template <class CompletionToken>
auto async_wait_credential_rejected(CredentialSignal& signal, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [&signal](auto handler) {
        using Handler = decltype(handler);
        auto completion =
            std::make_shared<asio_detail::Completion<Handler, boost::system::error_code>>(
                std::move(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(completion->handler());
        auto id = signal.on_raised([completion] { completion->post({}); });
        if (id != 0 && slot.is_connected()) {
          slot.assign([&signal, id, completion](boost::asio::cancellation_type) {
            if (signal.cancel_wait(id)) completion->post(boost::asio::error::operation_aborted);
          });
        }
      },
      token);
}

}  // namespace qvn::guard
