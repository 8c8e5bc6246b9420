// Turns what was found in one AI request into one guard request within the Engine's caps.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/detect/prompt_items.hpp"
#include "qvnimbrel/detect/redaction.hpp"
#include "qvnimbrel/guard/wire.hpp"

namespace qvn::guard {

inline constexpr std::size_t CHARACTER_BUDGET = 100000;
inline constexpr std::size_t TOOL_CALL_CAP = 64;
inline constexpr std::size_t MESSAGE_CAP = 512;
inline constexpr std::size_t MEDIA_CAP = 8;

inline constexpr std::string_view kToolCallsDropped =
    "guard: tool calls dropped to fit the engine's caps";
inline constexpr std::string_view kMessagesDropped =
    "guard: messages dropped to fit the engine's caps";
inline constexpr std::string_view kMediaDropped =
    "guard: request exceeded the engine's media cap; tail dropped";

// One warning about parts dropped to fit the caps (logged at WARN under qvnimbrel_guard
// with the fields `sent` and `total`).
struct CapWarning {
  std::string_view message;
  std::size_t sent = 0;
  std::size_t total = 0;

  bool operator==(const CapWarning&) const = default;
};

// Tool calls first (each with its repeated keys renamed apart, so that the Engine's reader
// keeps every copy), then messages (cut at a character boundary), then the first 8 media
// parts, then every finding. Nothing to send gives no request. Each warning is logged;
// when `warnings` is given they are also appended there, in the order logged.
std::optional<GuardRequest> build_guard_request(std::span<const detect::PromptItem> items,
                                                std::span<const MediaPart> media,
                                                std::span<const detect::DeviceFinding> findings,
                                                std::vector<CapWarning>* warnings = nullptr);

// Characters (Unicode scalar values) of UTF-8 text: the bytes that are not continuation
// bytes.
std::size_t count_characters(std::string_view text);
// The first `n` characters of UTF-8 text, never splitting one.
std::string_view first_characters(std::string_view text, std::size_t n);

}  // namespace qvn::guard
