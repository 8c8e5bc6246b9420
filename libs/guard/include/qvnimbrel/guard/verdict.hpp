// GuardVerdict: what every guard scan returns, and the fail-open verdicts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::guard {

// A part of a request that was not scanned. Index -1 stands for the request as a whole.
struct UnscannedPart {
  std::int64_t index = -1;
  std::string reason;
  std::string detail;

  bool operator==(const UnscannedPart&) const = default;
};

// Outcome codes written into the unscanned part of a verdict that the Engine did not give:
// every prompt that goes on without the Engine's judgement says why in its event.
inline constexpr std::string_view kCodeEngineTimeout = "engine_timeout";
inline constexpr std::string_view kCodePolicyDenied = "policy_denied";
inline constexpr std::string_view kCodeRejectionUnrecognised = "rejection_unrecognised";
// No reply, or a reply that is no answer: the connection or TLS failed, a 1xx, 3xx or 5xx.
inline constexpr std::string_view kCodeEngineUnreachable = "engine_unreachable";
// A 2xx whose body is not a guard response (not JSON, cut short, or JSON of another shape).
inline constexpr std::string_view kCodeEngineReplyUnusable = "engine_reply_unusable";
// A guard response whose decision is none of "allow", "redact" and "block".
inline constexpr std::string_view kCodeEngineDecisionUnknown = "engine_decision_unknown";
// A 4xx other than the rejections (401, 403): the Engine refused the request itself.
inline constexpr std::string_view kCodeEngineRequestRefused = "engine_request_refused";
// The Engine refused the device's credential: the device is being signed out.
inline constexpr std::string_view kCodeSignedOut = "signed_out";

// The record separator used where the Engine's masked messages must become one text.
inline constexpr std::string_view kRecordSeparator = "\x1e";

struct GuardVerdict {
  std::string decision;                    // "allow", "redact", "block" or as the Engine sent it
  std::vector<std::string> threats;        // threat types, in the Engine's order
  std::optional<std::string> threat_type;  // the Engine's primary threat type
  std::optional<std::string> detail;       // a human-readable reason (never from the Engine)
  std::optional<std::string> event_id;     // absent when the Engine sent ""
  // The Engine's masked message contents, in order; absent when the Engine sent none.
  // Kept as a list so that a message holding U+001E cannot shift texts between messages.
  std::optional<std::vector<std::string>> redacted_messages;
  std::vector<UnscannedPart> unscanned;
  std::optional<float> local_score;  // set only for decisions taken on the device
  bool decided_on_device = false;
  bool engine_unreachable = false;
  // The Engine refused the device's credential: the proxy stops and signs the device out, so
  // the prompt is not sent.
  bool credential_rejected = false;

  // The masked contents joined with U+001E (n messages give n - 1 separators), for the
  // places that need one text. Absent when redacted_messages is absent.
  std::optional<std::string> redacted_text() const;

  bool operator==(const GuardVerdict&) const = default;
};

// "allow", no unscanned part, engine_unreachable clear.
GuardVerdict fail_open_verdict();
// "allow" with one unscanned part {-1, code, code}, engine_unreachable clear.
GuardVerdict fail_open_verdict_with_code(std::string_view code);
// "allow" with one unscanned part {-1, code, code}, engine_unreachable set.
GuardVerdict engine_unreachable_verdict(std::string_view code);
// "allow" with the unscanned part "signed_out", credential_rejected set.
GuardVerdict credential_rejected_verdict();
// Whether a decision is one the fold knows: "allow", "redact" or "block", exactly.
bool is_known_decision(std::string_view decision);

}  // namespace qvn::guard
