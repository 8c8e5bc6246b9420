/*
 * Tracks whether the Engine is giving usable verdicts and logs only the turning points: the start
 * of a failing stretch, each change of its cause, and its end. failed() counts every scan that got
 * no verdict and compares a cause string built from the failure with the one stored. answered()
 * ends a stretch by logging how many scans went unscanned, then clears both the cause and the
 * count. One mutex guards the cause and the count, so scans on several threads may report in any
 * order.
 */
#include "engine_health.hpp"

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/guard/engine_client.hpp"

namespace qvn::guard {

namespace {

constexpr std::string_view kFailingMessage =
    "the engine gives no usable verdict — PROMPTS ARE NOT BEING SCANNED by the engine until it "
    "answers again; failing open on the decision (on-device tiers still apply)";
constexpr std::string_view kStillFailingMessage =
    "the engine still gives no usable verdict, now for another reason — prompts are still NOT "
    "being scanned by the engine";
constexpr std::string_view kAnswersAgainMessage =
    "the engine answers again — prompts are scanned by the engine again";

// Builds the cause from the code, then the status when it is nonzero, then the detail only when
// detail_is_cause is set. For example, a code with status 503 gives the code, a space and "503". A
// transport error's text, which varies from attempt to attempt, is left out so that it cannot open
// a new stretch.
std::string cause_of(const EngineFailure& failure) {
  std::string cause(failure.code);
  if (failure.status != 0) {
    cause.push_back(' ');
    cause.append(std::to_string(failure.status));
  }
  if (failure.detail_is_cause) {
    cause.push_back(' ');
    cause.append(failure.detail);
  }
  return cause;
}

// Four branches so that only fields that carry something are logged: a zero status and an empty
// detail are dropped. The detail goes under detail_key even when it is not part of the cause.
void log_failure(std::string_view message, const EngineFailure& f, std::string_view url) {
  const bool status = f.status != 0;
  const bool detail = !f.detail.empty();
  const std::string_view key = f.detail_key;
  if (status && detail) {
    log::error(kLogTarget, message,
               {{"reason", f.code}, {"status", f.status}, {key, f.detail}, {"url", url}});
  } else if (status) {
    log::error(kLogTarget, message, {{"reason", f.code}, {"status", f.status}, {"url", url}});
  } else if (detail) {
    log::error(kLogTarget, message, {{"reason", f.code}, {key, f.detail}, {"url", url}});
  } else {
    log::error(kLogTarget, message, {{"reason", f.code}, {"url", url}});
  }
}

}  // namespace

void EngineHealth::answered(std::string_view url) {
  std::lock_guard lock(mutex_);
  // While no stretch is open, a good verdict only takes the lock and logs nothing.
  if (!cause_) return;
  log::error(kLogTarget, kAnswersAgainMessage, {{"unscanned_scans", failed_scans_}, {"url", url}});
  cause_.reset();
  failed_scans_ = 0;
}

void EngineHealth::failed(const EngineFailure& failure, std::string_view url) {
  std::lock_guard lock(mutex_);
  // Counted before the cause is compared, so repeats of the same cause still add to the total
  // reported by answered().
  ++failed_scans_;
  std::string cause = cause_of(failure);
  // Same cause as the open stretch: counted but not logged again.
  if (cause_ == cause) return;
  const bool was_failing = cause_.has_value();
  cause_ = std::move(cause);
  std::string_view message = failure.message;
  // A failure's own message takes precedence; otherwise the general line depends on whether a
  // stretch was already open.
  if (message.empty()) message = was_failing ? kStillFailingMessage : kFailingMessage;
  log_failure(message, failure, url);
}

}  // namespace qvn::guard
