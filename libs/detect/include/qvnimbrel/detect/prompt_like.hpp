// Prompt-like strings of request bodies of an unknown shape, and the built-in stop words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"

namespace qvn::detect {

// The minimum length (in characters) the proxy uses.
inline constexpr std::size_t kPromptLikeMinChars = 12;

// Every distinct string value of `body` (trimmed of White_Space, at least `min_chars`
// characters) that reads like prose or holds a secret token, in document order. Object
// keys, numbers and booleans are never returned. Never fails.
std::vector<std::string> find_prompt_like_strings(const Json& body, std::size_t min_chars);

// Exact membership in the built-in stop-word set (the word must already be lower case).
bool is_stop_word(std::string_view lower_word);

}  // namespace qvn::detect
