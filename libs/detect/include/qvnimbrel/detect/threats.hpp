// Threat-type vocabulary: phrases and titles of threat types for people.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::detect {

// Default phrase when no threat type (and no fallback) is given.
inline constexpr std::string_view kDefaultThreatPhrase = "sensitive content";

// The phrase of a threat type ("an API key"); unknown types give the normalised type with
// '_' turned into spaces. No type (or a blank one) gives the trimmed fallback, else the
// default phrase.
std::string threat_phrase(std::optional<std::string_view> threat_type,
                          std::optional<std::string_view> fallback = std::nullopt);

// The title of a threat type ("API Key"); unknown types give title_case_words of the phrase.
std::string threat_title(std::string_view threat_type);

// Each U+0020-separated word (empty words kept): first character upper-cased, the rest
// lower-cased, with full Unicode case mapping.
std::string title_case_words(std::string_view text);

// Titles of a verdict's threat types (empty ones left out, duplicates kept); when none
// remain, the title of the primary type if present and not empty.
std::vector<std::string> device_finding_titles(std::span<const std::string> threats,
                                               const std::optional<std::string>& threat_type);

// True when the lower-cased name contains "key", "secret", "credential" or "token".
bool is_sensitive_key_name(std::optional<std::string_view> name);

}  // namespace qvn::detect
