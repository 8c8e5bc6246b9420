// The Engine client: posts guard requests and turns every outcome into a GuardVerdict.
//
// Transfers run on small I/O threads of the client (libcurl's multi interface, made on the
// first scan that needs them); a scan never takes a thread of its own. Completion callbacks
// run on such an I/O thread (or on the calling thread for a cache hit or an empty request) and
// must not block: hand the verdict to your own executor. qvnimbrel/guard/asio_scan.hpp does
// that for Boost.Asio. A scan started on an asio event loop's own thread can run on that loop
// instead, with no I/O thread at all (see scan_async's `loop`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qvnimbrel/detect/prompt_items.hpp"
#include "qvnimbrel/detect/redaction.hpp"
#include "qvnimbrel/guard/credential_signal.hpp"
#include "qvnimbrel/guard/verdict.hpp"
#include "qvnimbrel/guard/verdict_cache.hpp"
#include "qvnimbrel/guard/wire.hpp"

namespace boost::asio {
class io_context;
}

namespace qvn::guard {

inline constexpr std::string_view kLogTarget = "qvnimbrel_guard";

struct EngineClientOptions {
  // Total deadline of one request, from connecting until the reply body has been read.
  std::chrono::milliseconds deadline{30000};
  // Longest reply body that is read; a longer 2xx body is an unreadable reply.
  std::size_t max_reply_bytes = std::size_t(8) << 20;
  // The monotonic clock of the cache (tests inject their own).
  std::function<Instant()> clock;
};

enum class RejectionKind { credential_rejected, policy_denied, unrecognised };

// 401 is a rejected credential; a 403 is read from its JSON error (see engine_client.cpp);
// any other status is unrecognised.
RejectionKind classify_rejection(std::uint16_t status, std::string_view body);

// A handle on a scan in flight. cancel() aborts the transfer: the callback then receives
// fail_open_verdict() and nothing is cached, signalled or logged. The callback still runs
// exactly once. Cancelling a finished scan does nothing.
class ScanTicket {
 public:
  ScanTicket() = default;
  void cancel();

 private:
  friend class EngineClient;
  struct Operation;
  std::shared_ptr<Operation> op_;
};

class EngineClient {
 public:
  using ScanCallback = std::function<void(GuardVerdict)>;

  // Does not contact the Engine. Copies share the HTTP client, the signal and the cache.
  EngineClient(std::string engine_url, std::string api_key, EngineClientOptions options = {});

  const std::string& engine_url() const { return engine_url_; }
  // The Engine URL without trailing '/' followed by "/guard".
  std::string guard_url() const;

  // The guard scan: builds the request within the caps from the borrowed inputs (they
  // are not used after this call returns), answers from the cache or posts it. The
  // callback runs exactly once with the verdict; it may run before this returns.
  // With `loop` given, called on its thread and run by that thread alone (marked so with
  // qvn::SoleRunner), the exchange runs on the loop itself and the
  // callback runs on the loop's thread (see qvnimbrel/http/loop_client.hpp); the ticket must
  // then be cancelled on the loop's thread or while the loop still exists.
  ScanTicket scan_async(std::span<const detect::PromptItem> items, std::span<const MediaPart> media,
                        std::span<const detect::DeviceFinding> findings, ScanCallback done,
                        boost::asio::io_context* loop = nullptr) const;
  // The same for a request that is already built (no caps are applied here).
  ScanTicket send_async(const GuardRequest& request, ScanCallback done,
                        boost::asio::io_context* loop = nullptr) const;

  // Blocking forms for command-line use. Never call them from a completion callback.
  GuardVerdict scan(std::span<const detect::PromptItem> items, std::span<const MediaPart> media,
                    std::span<const detect::DeviceFinding> findings) const;
  GuardVerdict send(const GuardRequest& request) const;

  // Raises the credential-rejected signal (every call wakes the waiters again).
  void mark_credential_rejected() const;
  // The shared signal: is_raised(), on_raised(callback), wait(); see credential_signal.hpp
  // and asio_scan.hpp for an awaitable form.
  CredentialSignal& credential_rejected() const;
  VerdictCache& cache() const;

 private:
  friend class ScanTicket;
  struct Shared;
  std::string engine_url_;
  std::string api_key_;
  std::shared_ptr<Shared> shared_;
};

EngineClient new_engine_client(std::string engine_url, std::string api_key);

// True for the findings-only shape that bypasses the cache: findings, no media, no tool
// calls, and every message content empty.
bool is_findings_only(const GuardRequest& request);

}  // namespace qvn::guard
