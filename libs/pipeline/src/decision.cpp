/*
 * Turns a guard verdict and what local scanning finds in the prompt texts into one decision, then
 * into events and HTTP replies. text_findings gathers leak categories, whether masking would
 * change any text, and a redacted preview. fold_verdict merges these into the verdict and settles
 * allow, redact or block, together with the threat phrase and titles. redacted_request_body
 * rewrites the body for a redact decision. The event and response builders read the resulting
 * DecisionRecord or the host and path.
 */
#include "qvnimbrel/pipeline/decision.hpp"

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/detect/redaction.hpp"
#include "qvnimbrel/detect/threats.hpp"
#include "qvnimbrel/pipeline/prompt_assembly.hpp"
#include "qvnimbrel/pipeline/request_admission.hpp"

namespace qvn::pipeline {

namespace {

// Compares case-insensitively, so a category differing only in case is not added to the threats
// twice.
bool contains_ignoring_case(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& entry : list) {
    if (text::ascii_iequals(entry, value)) return true;
  }
  return false;
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

std::optional<Decision> engine_decision(const guard::GuardVerdict& verdict) {
  return events::parse_decision(verdict.decision);
}

std::vector<std::string> local_leak_categories(const std::vector<std::string_view>& texts) {
  // One flag per category value. The output therefore follows category order, whatever the order
  // of the texts, and lists each category once.
  bool found[4] = {false, false, false, false};
  for (std::string_view t : texts) {
    for (auto category : detect::leak_categories(t)) found[static_cast<int>(category)] = true;
  }
  std::vector<std::string> out;
  for (int i = 0; i < 4; ++i) {
    if (found[i]) {
      out.emplace_back(detect::leak_category_name(static_cast<detect::LeakCategory>(i)));
    }
  }
  return out;
}

TextFindings text_findings(const std::vector<std::string_view>& texts) {
  TextFindings findings;
  findings.leak_categories = local_leak_categories(texts);
  for (std::string_view t : texts) {
    detect::RedactionCounts scratch;
    // A text counts as maskable when redacting it changes it; the scan stops at the first such
    // text, and the counts are thrown away.
    if (detect::redact_text(t, scratch) != t) {
      findings.maskable = true;
      break;
    }
  }
  findings.preview = detect::redacted_prefix(join_texts(texts), events::kPreviewChars);
  return findings;
}

DecisionRecord fold_verdict(const TextFindings& findings, bool rewritable,
                            guard::GuardVerdict verdict, bool redact_rather_than_block) {
  const std::vector<std::string>& local = findings.leak_categories;
  // The engine's own threat_type goes into threats first, then each local category not already
  // listed.
  if (!local.empty()) {
    if (verdict.threat_type && !verdict.threat_type->empty() &&
        !contains_ignoring_case(verdict.threats, *verdict.threat_type)) {
      verdict.threats.push_back(*verdict.threat_type);
    }
    for (const auto& category : local) {
      if (!contains_ignoring_case(verdict.threats, category)) verdict.threats.push_back(category);
    }
    // If the current type is not a sensitive key name and some local category is, the first such
    // category replaces it. Otherwise an empty type takes the first local category. Example: type
    // empty, local [A, B] with neither sensitive gives A.
    const std::string current = verdict.threat_type.value_or("");
    const std::string* sensitive = nullptr;
    for (const auto& category : local) {
      if (detect::is_sensitive_key_name(category)) {
        sensitive = &category;
        break;
      }
    }
    if (!detect::is_sensitive_key_name(current) && sensitive != nullptr) {
      verdict.threat_type = *sensitive;
    } else if (current.empty()) {
      verdict.threat_type = local.front();
    }
  }

  enum class Wish { allow, redact, block } wish;
  const std::optional<Decision> engine = engine_decision(verdict);
  // Precedence: a rejected credential beats the engine's decision, and the engine beats local
  // maskability.
  if (verdict.credential_rejected) {
    // The device is being signed out: the proxy stops, and this prompt is not sent.
    wish = Wish::block;
  } else if (engine == Decision::block) {
    wish = Wish::block;
  } else if (engine == Decision::redact) {
    wish = Wish::redact;
  } else {
    wish = findings.maskable ? Wish::redact : Wish::allow;
  }

  DecisionRecord record;
  switch (wish) {
    case Wish::block:
      // A block is softened to redact only when all three hold: the setting asks for it, the
      // decision was made on the device, and the body can be rewritten.
      record.decision = redact_rather_than_block && verdict.decided_on_device && rewritable
                            ? Decision::redact
                            : Decision::block;
      break;
    case Wish::redact:
      // A redaction that cannot be written into the body becomes a block.
      record.decision = rewritable ? Decision::redact : Decision::block;
      break;
    case Wish::allow:
      record.decision = Decision::allow;
      break;
  }
  // A prompt stopped only because the device is signed out names no threat of its own.
  const bool names_threat = !verdict.credential_rejected || verdict.threat_type.has_value();
  // Phrase and titles stay empty for allow and for a bare credential rejection.
  if (record.decision != Decision::allow && names_threat) {
    record.phrase =
        detect::threat_phrase(optional_view(verdict.threat_type), optional_view(verdict.detail));
    record.titles = detect::device_finding_titles(verdict.threats, verdict.threat_type);
  }
  record.preview = findings.preview;
  if (verdict.event_id && !verdict.event_id->empty()) record.event_id = verdict.event_id;
  record.local_score = verdict.local_score;
  record.decided_on_device = verdict.decided_on_device;
  // Moved last, after every read of the verdict above.
  record.verdict = std::move(verdict);
  return record;
}

DecisionRecord fold_verdict(const std::vector<std::string>& texts, bool rewritable,
                            guard::GuardVerdict verdict, bool redact_rather_than_block) {
  // The views point into texts, which outlive the call.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  return fold_verdict(text_findings(views), rewritable, std::move(verdict),
                      redact_rather_than_block);
}

std::string redacted_request_body(std::string_view body, AssembledPrompt& prompt,
                                  const DecisionRecord& record) {
  auto engine_text = record.verdict.redacted_text();
  // With one message item and a redacted text from the engine, only a body text equal to that
  // message is replaced; every other text is kept as it is.
  if (engine_text && prompt.masked_items.size() == 1 &&
      prompt.masked_items.front().kind == detect::PromptItem::Kind::message) {
    const std::string_view original = prompt.item_text(0);
    const std::string replacement = *engine_text;
    return detect::redact_request_body(
        body, [&](std::string_view t) { return t == original ? replacement : std::string(t); });
  }
  // The messages that masking changed, large enough that masking them again and holding
  // both masked copies would count: a text the walk takes that is one of them gets its
  // masked form from the prompt.
  constexpr std::size_t kHandOverBytes = 64 * 1024;
  std::vector<std::size_t> masked_large;
  for (std::size_t i = 0; i < prompt.masked_items.size(); ++i) {
    const auto& found = prompt.found_texts[i];
    if (prompt.masked_items[i].kind == detect::PromptItem::Kind::message && found &&
        found->size() >= kHandOverBytes) {
      masked_large.push_back(i);
    }
  }
  return detect::redact_request_body(body, [&](std::string_view t) {
    // Texts under the threshold are always masked afresh. A large text equal to a listed found
    // text takes that item's masked text by move, which empties it in prompt. Its index is then
    // erased, so a second identical text is masked afresh unless another index matches.
    if (t.size() >= kHandOverBytes) {
      for (auto it = masked_large.begin(); it != masked_large.end(); ++it) {
        if (*prompt.found_texts[*it] != t) continue;
        std::string masked = std::move(prompt.masked_items[*it].text);
        masked_large.erase(it);
        return masked;
      }
    }
    detect::RedactionCounts scratch;
    return detect::redact_text(t, scratch);
  });
}

std::string_view decision_resolution(const DecisionRecord& record) {
  if (record.decided_on_device) {
    // Every on-device decision other than block, redact included, is reported as local-allow.
    return record.decision == Decision::block ? "local-block" : "local-allow";
  }
  return "engine";
}

std::vector<std::string> unscanned_details(const guard::GuardVerdict& verdict) {
  std::vector<std::string> details;
  for (const auto& part : verdict.unscanned) details.push_back(part.detail);
  return details;
}

events::Event decision_event(std::string_view host, std::string_view path,
                             const DecisionRecord& record) {
  events::Event event = events::default_event();
  event.decision = std::string(events::decision_text(record.decision));
  event.host = std::string(host);
  event.app = app_label_for_host(host);
  event.threat = record.phrase;
  event.tier = std::string(classify_tier(host, path));
  event.path = std::string(path);
  event.preview = record.preview;
  event.event_id = record.event_id.value_or("");
  event.findings = record.titles;
  event.unscanned = unscanned_details(record.verdict);
  // Set only when the record holds a score.
  if (record.local_score) event.local_score = static_cast<double>(*record.local_score);
  event.resolution = std::string(decision_resolution(record));
  return event;
}

events::Event hold_event(std::string_view host, std::string_view path) {
  events::Event event = events::engine_unreachable_event(
      std::string(host), app_label_for_host(host), std::string(path));
  event.tier = std::string(classify_tier(host, path));
  return event;
}

events::Event drift_event(std::string_view engine_decision, std::string_view phrase,
                          const std::vector<detect::PromptItem>& items, double score) {
  events::Event event = events::default_event();
  // A drift event is always recorded as allow; the threat text names what the engine would have
  // decided.
  event.decision = std::string(events::decision_text(Decision::allow));
  event.threat =
      "DRIFT: engine would " + std::string(engine_decision) + " — " + std::string(phrase);
  detect::RedactionCounts scratch;
  // Unlike the decision preview, this is the whole redacted join of the non-blank texts, with no
  // character limit.
  event.preview = detect::redact_text(join_texts(non_blank_texts(items)), scratch);
  event.local_score = score;
  event.resolution = "drift-false-allow";
  return event;
}

proxy::Response block_response() {
  proxy::Response r;
  // A fixed JSON body with status 403.
  r.status = 403;
  r.headers.add("content-type", "application/json");
  r.body = std::string(kBlockBody);
  return r;
}

proxy::Response hold_response() {
  Json body = Json::object();
  body["type"] = "error";
  Json error = Json::object();
  error["type"] = "engine_unreachable";
  error["code"] = "engine_unreachable";
  error["message"] = std::string(kHoldMessage);
  body["error"] = std::move(error);
  proxy::Response r;
  r.status = 503;
  r.headers.add("content-type", "application/json");
  // Marks the reply as an engine hold and tells the client not to retry.
  r.headers.add("x-quorvel-hold", "engine-unreachable");
  r.headers.add("x-should-retry", "false");
  // If writing the JSON fails, the body is left empty.
  r.body = write_json(body).value_or(std::string());
  return r;
}

proxy::Response decode_failure_response() {
  proxy::Response r;
  // Status 502 with a fixed body and no content-type header.
  r.status = 502;
  r.body = std::string(kDecodeFailureBody);
  return r;
}

}  // namespace qvn::pipeline
