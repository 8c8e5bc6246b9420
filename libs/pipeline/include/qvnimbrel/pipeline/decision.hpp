// The fold of a verdict with the on-device findings into allow, redact or block; the body
// rewrite of a redact; the events recorded; and the exact block, hold and decode-failure
// replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/detect/prompt_items.hpp"
#include "qvnimbrel/events/events_store.hpp"
#include "qvnimbrel/guard/verdict.hpp"
#include "qvnimbrel/pipeline/prompt_assembly.hpp"
#include "qvnimbrel/proxy/http_model.hpp"

namespace qvn::pipeline {

// The pipeline decides allow, redact or block (hold is decided apart, when the Engine
// cannot be reached).
using events::Decision;

// The Engine's decision text of a verdict as a decision; nothing for a text the agent does not
// know (the verdict keeps such a text unchanged). The one place where that text is read.
std::optional<Decision> engine_decision(const guard::GuardVerdict& verdict);

struct DecisionRecord {
  guard::GuardVerdict verdict;  // threats and threat_type merged with the local findings
  Decision decision = Decision::allow;
  std::string phrase;               // "" for allow
  std::vector<std::string> titles;  // empty for allow
  std::string preview;              // the masked prompt, cut to what an event keeps
  std::optional<std::string> event_id;
  std::optional<float> local_score;
  bool decided_on_device = false;
};

// The leak categories found in any of the texts, once each, in vocabulary order.
std::vector<std::string> local_leak_categories(const std::vector<std::string_view>& texts);

// The findings of texts, each kind by a scan of its own (assemble_prompt finds them in one).
TextFindings text_findings(const std::vector<std::string_view>& texts);

// The verdict folded with the findings into allow, redact or block. A verdict whose scan had
// the device's credential refused is a block: the proxy stops, and the prompt is not sent.
DecisionRecord fold_verdict(const TextFindings& findings, bool rewritable,
                            guard::GuardVerdict verdict, bool redact_rather_than_block);
// The fold of plain texts.
DecisionRecord fold_verdict(const std::vector<std::string>& texts, bool rewritable,
                            guard::GuardVerdict verdict, bool redact_rather_than_block);

// The body with the masks applied (or the Engine's redacted text for a single message). The
// masked texts of large messages are handed over from `prompt` rather than masked again
// (their masked items are left empty).
std::string redacted_request_body(std::string_view body, AssembledPrompt& prompt,
                                  const DecisionRecord& record);

// "local-block", "local-allow" or "engine".
std::string_view decision_resolution(const DecisionRecord& record);
// The detail texts of the verdict's unscanned parts, in order.
std::vector<std::string> unscanned_details(const guard::GuardVerdict& verdict);

events::Event decision_event(std::string_view host, std::string_view path,
                             const DecisionRecord& record);
events::Event hold_event(std::string_view host, std::string_view path);
// The event of a drift sample the Engine would have redacted or blocked.
events::Event drift_event(std::string_view engine_decision, std::string_view phrase,
                          const std::vector<detect::PromptItem>& items, double score);

inline constexpr std::string_view kBlockBody = R"({"error":"blocked by Quorvel Nimbrel"})";
inline constexpr std::string_view kDecodeFailureBody =
    R"({"error":"could not decode request body"})";
inline constexpr std::string_view kHoldMessage =
    "Quorvel Nimbrel held this prompt because your organization's Quorvel Engine could not be "
    "reached to check it, not because of anything in it. Your organization requires prompts to "
    "be checked before they are sent, so nothing was sent. Try again in a moment; if this keeps "
    "happening, contact your IT administrator.";

proxy::Response block_response();
proxy::Response hold_response();
proxy::Response decode_failure_response();

}  // namespace qvn::pipeline
