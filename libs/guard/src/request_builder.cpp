#include "qvnimbrel/guard/request_builder.hpp"

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::guard {
namespace {

constexpr std::string_view kLogTarget = "qvnimbrel_guard";

void warn(std::vector<CapWarning>* out, std::string_view message, std::size_t sent,
          std::size_t total) {
  log::warn(kLogTarget, message, {{"sent", sent}, {"total", total}});
  if (out) out->push_back(CapWarning{message, sent, total});
}

}  // namespace

std::size_t count_characters(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t count = 0;
  // Blocks of 64 bytes keep the inner loop free of branches so that it vectorises.
  while (n >= 64) {
    std::size_t block = 0;
    for (int i = 0; i < 64; ++i) block += (p[i] & 0xC0) != 0x80;
    count += block;
    p += 64;
    n -= 64;
  }
  for (std::size_t i = 0; i < n; ++i) count += (p[i] & 0xC0) != 0x80;
  return count;
}

namespace {

// The characters of `text`, exact up to `limit`; past it, some count above `limit`. A long
// text is walked only as far as the budget needs.
std::size_t count_characters_up_to(std::string_view text, std::size_t limit) {
  constexpr std::size_t kStep = 64 * 1024;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size() && count <= limit; at += kStep) {
    count += count_characters(text.substr(at, kStep));
  }
  return count;
}

}  // namespace

std::string_view first_characters(std::string_view text, std::size_t n) {
  // A character is a byte that is not a continuation byte together with the
  // continuation bytes that follow it, the same unit that count_characters counts.
  std::size_t taken = 0;
  std::size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
    if (taken == n) break;
    ++taken;
  }
  return text.substr(0, pos);
}

std::optional<GuardRequest> build_guard_request(std::span<const detect::PromptItem> items,
                                                std::span<const MediaPart> media,
                                                std::span<const detect::DeviceFinding> findings,
                                                std::vector<CapWarning>* warnings) {
  GuardRequest request;
  std::size_t budget = CHARACTER_BUDGET;

  std::vector<Json> tool_calls;
  std::size_t tool_calls_seen = 0;
  for (const auto& item : items) {
    if (item.kind != detect::PromptItem::Kind::tool_call) continue;
    ++tool_calls_seen;
    std::size_t chars = count_characters_up_to(item.text, budget);
    if (tool_calls.size() < TOOL_CALL_CAP && chars <= budget) {
      // The call's repeated keys (every copy of which was inspected) are renamed apart, so
      // that the Engine's reader, which keeps one copy of a key, judges them all.
      tool_calls.push_back(detect::with_distinct_keys(item.value));
      budget -= chars;
    }
  }
  if (tool_calls_seen > tool_calls.size()) {
    warn(warnings, kToolCallsDropped, tool_calls.size(), tool_calls_seen);
  }

  std::size_t messages_seen = 0;
  for (const auto& item : items) {
    if (item.kind == detect::PromptItem::Kind::tool_call) continue;
    std::string_view text = item.text;
    if (text::trim(text).empty()) continue;
    ++messages_seen;
    if (budget == 0 || request.messages.size() >= MESSAGE_CAP) continue;
    // Most texts fit whole: counted once, without the walk to the budget's end.
    const std::size_t chars = count_characters_up_to(text, budget);
    std::string_view content = chars <= budget ? text : first_characters(text, budget);
    budget -= chars <= budget ? chars : count_characters(content);
    request.messages.push_back(GuardMessage{item.role, std::string(content)});
  }
  if (messages_seen > request.messages.size()) {
    warn(warnings, kMessagesDropped, request.messages.size(), messages_seen);
  }

  if (media.size() > MEDIA_CAP) {
    warn(warnings, kMediaDropped, MEDIA_CAP, media.size());
    request.media.assign(media.begin(), media.begin() + MEDIA_CAP);
  } else {
    request.media.assign(media.begin(), media.end());
  }

  request.device_findings.assign(findings.begin(), findings.end());

  if (request.messages.empty() && request.media.empty() && tool_calls.empty() &&
      request.device_findings.empty()) {
    return std::nullopt;
  }
  if (request.messages.empty()) request.messages.push_back(GuardMessage{"user", ""});
  if (!tool_calls.empty()) request.context = GuardContext{std::move(tool_calls)};
  return request;
}

}  // namespace qvn::guard
