#include "qvnimbrel/guard/engine_client.hpp"

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "engine_health.hpp"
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

// How many bytes of an Engine's unknown decision go into the log.
constexpr std::size_t kLoggedDecisionBytes = 64;

}  // namespace

struct EngineClient::Shared {
  EngineClientOptions options;
  CredentialSignal signal;
  VerdictCache cache;
  EngineHealth health;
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

// What one scan's outcome does to the shared parts of its client; every member is null once
// the client is gone.
struct ScanParts {
  CredentialSignal* signal = nullptr;
  VerdictCache* cache = nullptr;
  EngineHealth* health = nullptr;
};

EngineFailure failure(std::string_view code, long status = 0, std::string detail = {},
                      std::string_view message = {}) {
  EngineFailure f;
  f.code = code;
  f.status = status;
  f.detail = std::move(detail);
  f.message = message;
  return f;
}

GuardVerdict no_verdict(const ScanParts& shared, const ScanContext& ctx, const EngineFailure& why,
                        GuardVerdict verdict) {
  if (shared.health) shared.health->failed(why, ctx.url);
  return verdict;
}

GuardVerdict timed_out(const ScanParts& shared, const ScanContext& ctx) {
  return no_verdict(shared, ctx, failure(kCodeEngineTimeout, 0, {}, kTimeoutMessage),
                    engine_unreachable_verdict(kCodeEngineTimeout));
}

GuardVerdict unreachable(const ScanParts& shared, const ScanContext& ctx, long status,
                         std::string error) {
  return no_verdict(shared, ctx, failure(kCodeEngineUnreachable, status, std::move(error)),
                    engine_unreachable_verdict(kCodeEngineUnreachable));
}

// A 2xx that is no guard response. `fixed`: the problem is one of our own texts, which tell
// causes apart (a problem that the HTTP client words may name byte counts that change from one
// reply to the next). A body that could not be read is as good as no reply and sets the
// engine_unreachable flag; JSON of another shape, which comes with a line of its own
// (`message`), is a contract mismatch and does not.
GuardVerdict unusable_reply(const ScanParts& shared, const ScanContext& ctx, long status,
                            std::string problem, bool fixed, std::string_view message = {}) {
  EngineFailure f = failure(kCodeEngineReplyUnusable, status, std::move(problem), message);
  f.detail_key = "problem";
  f.detail_is_cause = fixed;
  GuardVerdict verdict = message.empty() ? engine_unreachable_verdict(kCodeEngineReplyUnusable)
                                         : fail_open_verdict_with_code(kCodeEngineReplyUnusable);
  return no_verdict(shared, ctx, f, std::move(verdict));
}

// The Engine's answer, when its decision is one the agent knows; any other decision is
// carried as the Engine sent it (the fold treats it as no wish of the Engine's) with the code
// that says the Engine's judgement was not understood.
GuardVerdict answer(const ScanParts& shared, const ScanContext& ctx, GuardResponse response) {
  GuardVerdict v = verdict_from_response(std::move(response));
  if (is_known_decision(v.decision)) {
    if (shared.health) shared.health->answered(ctx.url);
  } else {
    std::string shown = text::utf8_lossy(
        std::string_view(v.decision).substr(0, std::min(v.decision.size(), kLoggedDecisionBytes)));
    if (shared.health) {
      EngineFailure f = failure(kCodeEngineDecisionUnknown, 0, std::move(shown));
      f.detail_key = "decision";
      f.detail_is_cause = true;
      shared.health->failed(f, ctx.url);
    }
    const std::string code(kCodeEngineDecisionUnknown);
    v.unscanned.insert(v.unscanned.begin(), UnscannedPart{-1, code, code});
  }
  if (ctx.uses_cache && shared.cache) shared.cache->put(ctx.key, v, ctx.started);
  return v;
}

// Turns the outcome of one guard POST into a verdict (logging, caching and signalling as
// the outcome asks).
GuardVerdict settle(const http::Outcome& outcome, const ScanContext& ctx, const ScanParts& shared) {
  if (!outcome.ok()) {
    const http::Failure& lost = outcome.failure();
    switch (lost.kind) {
      case http::FailureKind::cancelled:
        return fail_open_verdict();
      case http::FailureKind::timeout:
        return timed_out(shared, ctx);
      case http::FailureKind::invalid_request:
      case http::FailureKind::transport:
        return unreachable(shared, ctx, 0, lost.sentence);
    }
  }

  const http::Reply& result = outcome.reply();
  // The total deadline ran out with the head in hand and the body still coming: the Engine
  // never answered in time, whatever it had begun to say.
  if (result.body_end == http::BodyEnd::timed_out) return timed_out(shared, ctx);
  const bool body_complete = result.body_end == http::BodyEnd::complete;
  const long status = result.status;
  if (is_success(status)) {
    if (!body_complete) return unusable_reply(shared, ctx, status, result.problem, false);
    ParsedReply reply = read_guard_reply(result.body);
    if (reply.response) return answer(shared, ctx, std::move(*reply.response));
    if (reply.problem == ReplyProblem::not_guard_response) {
      return unusable_reply(shared, ctx, status, "JSON that is not a guard response", true,
                            kReplyMismatchMessage);
    }
    return unusable_reply(shared, ctx, status, "a body that is not JSON", true);
  }

  if (status == 401 || status == 403) {
    std::string body = body_complete ? text::utf8_lossy(result.body) : std::string();
    switch (classify_rejection(static_cast<std::uint16_t>(status), body)) {
      case RejectionKind::credential_rejected:
        if (shared.signal) shared.signal->raise();
        log::error(kLogTarget, kCredentialRejectedMessage, {{"status", status}, {"url", ctx.url}});
        return credential_rejected_verdict();
      case RejectionKind::policy_denied:
        // An access rule is an answer: the Engine works.
        if (shared.health) shared.health->answered(ctx.url);
        log::warn(kLogTarget, kPolicyDeniedMessage, {{"status", status}, {"url", ctx.url}});
        return fail_open_verdict_with_code(kCodePolicyDenied);
      case RejectionKind::unrecognised:
        return no_verdict(shared, ctx,
                          failure(kCodeRejectionUnrecognised, status, {}, kUnrecognisedMessage),
                          fail_open_verdict_with_code(kCodeRejectionUnrecognised));
    }
  }

  if (status >= 400 && status <= 499) {
    return no_verdict(shared, ctx,
                      failure(kCodeEngineRequestRefused, status, {}, kRequestMismatchMessage),
                      fail_open_verdict_with_code(kCodeEngineRequestRefused));
  }
  std::string redirect;
  if (!result.redirect_scheme.empty()) redirect = "a redirect that is not followed";
  return unreachable(shared, ctx, status, std::move(redirect));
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
  const bool url_usable = http::is_valid_url(ctx.url);
  if (!url_usable || !http::is_valid_header_value(api_key_)) {
    const ScanParts parts{nullptr, nullptr, &shared_->health};
    done(unreachable(
        parts, ctx, 0,
        url_usable ? "the API key is not a valid header value" : "the Engine URL cannot be used"));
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
      ScanParts parts;
      if (shared) parts = {&shared->signal, &shared->cache, &shared->health};
      verdict = settle(r, ctx, parts);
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
