/*
 * Builds verdicts: it joins redacted messages into one text and provides the fail-open verdicts.
 * Each fail-open builder layers on the one before it: a plain allow, then an unscanned record
 * carrying a code, then a flag saying the Engine could not be reached or the credential was
 * refused.
 */
#include "qvnimbrel/guard/verdict.hpp"

namespace qvn::guard {

std::optional<std::string> GuardVerdict::redacted_text() const {
  // No redacted list means no redacted text; an empty list gives an empty string instead.
  if (!redacted_messages) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < redacted_messages->size(); ++i) {
    // The separator goes between messages, never after the last, so three messages carry two
    // separators.
    if (i > 0) joined += kRecordSeparator;
    joined += (*redacted_messages)[i];
  }
  return joined;
}

GuardVerdict fail_open_verdict() {
  GuardVerdict v;
  v.decision = "allow";
  return v;
}

GuardVerdict fail_open_verdict_with_code(std::string_view code) {
  GuardVerdict v = fail_open_verdict();
  // The code fills both the reason and the detail of the unscanned record.
  v.unscanned.push_back(UnscannedPart{-1, std::string(code), std::string(code)});
  return v;
}

GuardVerdict engine_unreachable_verdict(std::string_view code) {
  GuardVerdict v = fail_open_verdict_with_code(code);
  v.engine_unreachable = true;
  return v;
}

GuardVerdict credential_rejected_verdict() {
  GuardVerdict v = fail_open_verdict_with_code(kCodeSignedOut);
  v.credential_rejected = true;
  return v;
}

bool is_known_decision(std::string_view decision) {
  return decision == "allow" || decision == "redact" || decision == "block";
}

}  // namespace qvn::guard
