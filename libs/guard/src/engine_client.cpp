#include "qvnimbrel/guard/engine_client.hpp"

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/guard/request_builder.hpp"
#include "qvnimbrel/http/client.hpp"
#include "qvnimbrel/http/loop_client.hpp"

namespace qvn::guard {

namespace {

constexpr std::string_view kTimeoutMessage =
    "guard scan exceeded the request timeout — THIS PROMPT WAS NOT SCANNED by the engine; "
    "failing open on the decision (on-device tiers still apply)";
constexpr std::string_view kReplyMismatchMessage =
    "engine answered 2xx with JSON that is not a guard response (client/server contract "
    "mismatch) — THIS PROMPT WAS NOT SCANNED; failing open on the decision";
constexpr std::string_view kCredentialRejectedMessage =
    "this device's credential was rejected — it has been revoked or the account is disabled; "
    "NOTHING IS BEING SCANNED until it signs in again";
constexpr std::string_view kPolicyDeniedMessage =
    "an access rule in this organisation rejected this request — it was NOT scanned; the "
    "device stays signed in";
constexpr std::string_view kUnrecognisedMessage =
    "the engine rejected this request and the reason was not recognised — THIS PROMPT WAS NOT "
    "SCANNED; leaving the credential in place";
constexpr std::string_view kRequestMismatchMessage =
    "engine rejected the guard request body (client/server contract mismatch) — NO PROMPT IS "
    "BEING SCANNED; failing open on the decision";

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

}  // namespace

struct EngineClient::Shared {
  EngineClientOptions options;
  CredentialSignal signal;
  VerdictCache cache;
  std::atomic<unsigned> next_lane{0};
  std::once_flag lanes_made;
  // For scans not awaited on a loop of their own (blocking scans, other executors): HTTP
  // clients taken in turn, each with an I/O thread of its own, made on the first such scan so
  // that a client whose scans all run on their loops starts no thread. Under many prompts at
  // once a single thread running every exchange and settling every verdict is the first to
  // be saturated. Last: stopped (and their transfers completed) before the rest goes.
  std::unique_ptr<std::array<http::Client, 2>> lanes;

  Instant now() const { return options.clock ? options.clock() : MonotonicClock::now(); }
  http::Client& next_client() {
    std::call_once(lanes_made, [this] { lanes = std::make_unique<std::array<http::Client, 2>>(); });
    return (*lanes)[next_lane.fetch_add(1, std::memory_order_relaxed) % lanes->size()];
  }
};

struct ScanTicket::Operation {
  std::weak_ptr<EngineClient::Shared> client;
  http::Client* http = nullptr;  // one of the client's lanes
  std::shared_ptr<http::Client::Transfer> transfer;
  std::shared_ptr<http::LoopClient::Transfer> loop_transfer;
  std::atomic<bool> cancelled{false};
};

void ScanTicket::cancel() {
  if (!op_) return;
  op_->cancelled.store(true);
  if (op_->loop_transfer) {
    http::LoopClient::cancel(op_->loop_transfer);
  } else if (auto shared = op_->client.lock()) {
    op_->http->cancel(op_->transfer);
  }
}

RejectionKind classify_rejection(std::uint16_t status, std::string_view body) {
  if (status == 401) return RejectionKind::credential_rejected;
  if (status != 403) return RejectionKind::unrecognised;
  auto parsed = read_json(body);
  if (!parsed.ok() || !parsed->value.is_object()) return RejectionKind::unrecognised;
  const Json& root = parsed->value;
  const Json* error = nullptr;
  auto detail = root.find("detail");
  if (detail != root.end() && detail->is_object() && detail->contains("error")) {
    error = &*detail->find("error");
  } else if (auto top = root.find("error"); top != root.end()) {
    error = &*top;
  }
  if (!error || !error->is_object()) return RejectionKind::unrecognised;
  if (auto code = error->find("code"); code != error->end() && code->is_string()) {
    const auto& c = code->get_ref<const std::string&>();
    if (c == "user_disabled" || c == "user_not_found") return RejectionKind::credential_rejected;
    if (c == "access_list_block") return RejectionKind::policy_denied;
  }
  if (auto type = error->find("type"); type != error->end() && type->is_string() &&
                                       type->get_ref<const std::string&>() == "access_denied") {
    return RejectionKind::policy_denied;
  }
  return RejectionKind::unrecognised;
}

bool is_findings_only(const GuardRequest& request) {
  if (request.device_findings.empty() || !request.media.empty() || request.context) return false;
  for (const auto& m : request.messages) {
    if (!m.content.empty()) return false;
  }
  return true;
}

EngineClient::EngineClient(std::string engine_url, std::string api_key, EngineClientOptions options)
    : engine_url_(std::move(engine_url)), api_key_(std::move(api_key)) {
  shared_ = std::make_shared<Shared>();
  shared_->options = std::move(options);
}

EngineClient new_engine_client(std::string engine_url, std::string api_key) {
  return EngineClient(std::move(engine_url), std::move(api_key));
}

std::string EngineClient::guard_url() const {
  return std::string(http::trim_trailing_slashes(engine_url_)) + "/guard";
}

void EngineClient::mark_credential_rejected() const {
  shared_->signal.raise();
}
CredentialSignal& EngineClient::credential_rejected() const {
  return shared_->signal;
}
VerdictCache& EngineClient::cache() const {
  return shared_->cache;
}

namespace {

struct ScanContext {
  std::string url;
  RequestKey key;
  Instant started;
  bool uses_cache = false;
};

// Turns the outcome of one guard POST into a verdict (logging, caching and signalling as
// the outcome asks).
// `signal` and `cache` are null once the client is gone.
GuardVerdict timed_out(const ScanContext& ctx) {
  log::error(kLogTarget, kTimeoutMessage, {{"url", ctx.url}});
  GuardVerdict v = fail_open_verdict_with_code(kCodeEngineTimeout);
  v.engine_unreachable = true;
  return v;
}

GuardVerdict settle(const http::Outcome& outcome, const ScanContext& ctx, CredentialSignal* signal,
                    VerdictCache* cache) {
  if (!outcome.ok()) {
    switch (outcome.failure().kind) {
      case http::FailureKind::cancelled:
        return fail_open_verdict();
      case http::FailureKind::timeout:
        return timed_out(ctx);
      case http::FailureKind::invalid_request:
      case http::FailureKind::transport:
        return unreadable_reply_verdict();
    }
  }

  const http::Reply& result = outcome.reply();
  // The total deadline ran out with the head in hand and the body still coming: the Engine
  // never answered in time, whatever it had begun to say.
  if (result.body_end == http::BodyEnd::timed_out) return timed_out(ctx);
  const bool body_complete = result.body_end == http::BodyEnd::complete;
  const long status = result.status;
  if (is_success(status)) {
    if (!body_complete) return unreadable_reply_verdict();
    ParsedReply reply = read_guard_reply(result.body);
    if (reply.response) {
      GuardVerdict v = verdict_from_response(std::move(*reply.response));
      if (ctx.uses_cache && cache) cache->put(ctx.key, v, ctx.started);
      return v;
    }
    if (reply.problem == ReplyProblem::not_guard_response) {
      log::error(kLogTarget, kReplyMismatchMessage, {{"url", ctx.url}});
      return fail_open_verdict();
    }
    return unreadable_reply_verdict();
  }

  if (status == 401 || status == 403) {
    std::string body = body_complete ? text::utf8_lossy(result.body) : std::string();
    switch (classify_rejection(static_cast<std::uint16_t>(status), body)) {
      case RejectionKind::credential_rejected:
        if (signal) signal->raise();
        log::error(kLogTarget, kCredentialRejectedMessage, {{"status", status}, {"url", ctx.url}});
        return fail_open_verdict();
      case RejectionKind::policy_denied:
        log::warn(kLogTarget, kPolicyDeniedMessage, {{"status", status}, {"url", ctx.url}});
        return fail_open_verdict_with_code(kCodePolicyDenied);
      case RejectionKind::unrecognised:
        log::error(kLogTarget, kUnrecognisedMessage, {{"status", status}, {"url", ctx.url}});
        return fail_open_verdict_with_code(kCodeRejectionUnrecognised);
    }
  }

  if (status >= 400 && status <= 499) {
    log::error(kLogTarget, kRequestMismatchMessage, {{"status", status}, {"url", ctx.url}});
    return fail_open_verdict();
  }
  return unreadable_reply_verdict();
}

}  // namespace

ScanTicket EngineClient::scan_async(std::span<const detect::PromptItem> items,
                                    std::span<const MediaPart> media,
                                    std::span<const detect::DeviceFinding> findings,
                                    ScanCallback done, boost::asio::io_context* loop) const {
  std::optional<GuardRequest> request = build_guard_request(items, media, findings);
  if (!request) {
    done(fail_open_verdict());
    return {};
  }
  return send_async(*request, std::move(done), loop);
}

ScanTicket EngineClient::send_async(const GuardRequest& request, ScanCallback done,
                                    boost::asio::io_context* loop) const {
  ScanContext ctx;
  ctx.url = guard_url();
  std::string body = serialize_guard_request(request);
  ctx.key = request_cache_key(body);
  ctx.started = shared_->now();
  ctx.uses_cache = !is_findings_only(request);

  if (ctx.uses_cache) {
    if (auto hit = shared_->cache.get(ctx.key, ctx.started)) {
      done(std::move(*hit));
      return {};
    }
  }

  // Nothing leaves the agent when the URL or a header value is unusable.
  if (!http::is_valid_url(ctx.url) || !http::is_valid_header_value(api_key_)) {
    done(unreadable_reply_verdict());
    return {};
  }

  http::Request req;
  req.method = http::Method::post;
  req.url = ctx.url;
  req.headers = {{"X-API-Key", api_key_},
                 {"Content-Type", "application/json"},
                 {"X-Quorvel-SDK", "nimbrel-desktop"},
                 {"X-QV-Surface", "desktop"}};
  req.body = std::move(body);
  req.timeout = shared_->options.deadline;
  req.reply_cap = shared_->options.max_reply_bytes;
  req.wants_body = [](long status) { return is_success(status) || status == 401 || status == 403; };

  ScanTicket ticket;
  ticket.op_ = std::make_shared<ScanTicket::Operation>();
  ticket.op_->client = shared_;
  std::weak_ptr<Shared> weak = shared_;
  auto op = ticket.op_;
  auto finish = [weak, op, ctx = std::move(ctx), done = std::move(done)](http::Outcome r) {
    GuardVerdict verdict;
    if (op->cancelled.load()) {
      verdict = fail_open_verdict();
    } else {
      auto shared = weak.lock();
      verdict =
          settle(r, ctx, shared ? &shared->signal : nullptr, shared ? &shared->cache : nullptr);
    }
    done(std::move(verdict));
  };
  if (http::LoopClient* on_loop = loop ? http::LoopClient::for_running_loop(*loop) : nullptr) {
    ticket.op_->loop_transfer = on_loop->start(std::move(req), std::move(finish));
  } else {
    ticket.op_->http = &shared_->next_client();
    ticket.op_->transfer = ticket.op_->http->start(std::move(req), std::move(finish));
  }
  return ticket;
}

GuardVerdict EngineClient::scan(std::span<const detect::PromptItem> items,
                                std::span<const MediaPart> media,
                                std::span<const detect::DeviceFinding> findings) const {
  auto promise = std::make_shared<std::promise<GuardVerdict>>();
  auto future = promise->get_future();
  scan_async(items, media, findings,
             [promise](GuardVerdict v) { promise->set_value(std::move(v)); });
  return future.get();
}

GuardVerdict EngineClient::send(const GuardRequest& request) const {
  auto promise = std::make_shared<std::promise<GuardVerdict>>();
  auto future = promise->get_future();
  send_async(request, [promise](GuardVerdict v) { promise->set_value(std::move(v)); });
  return future.get();
}

}  // namespace qvn::guard
