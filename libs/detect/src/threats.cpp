/*
 * Turns threat type identifiers into readable text. Identifiers are trimmed and lower-cased, then
 * looked up in a fixed table that gives a phrase for sentences and a title for headings. Unknown
 * identifiers fall back to their own words, with underscores turned into spaces and title-cased
 * when a title is wanted. Device finding titles come from a list of threats, or from a single
 * threat type when the list yields none. A separate check flags names that contain credential-like
 * words.
 */
#include "qvnimbrel/detect/threats.hpp"

#include <unordered_map>

#include "qvnimbrel/base/text.hpp"

namespace qvn::detect {
namespace {

struct ThreatNames {
  std::string_view phrase;
  std::string_view title;
};

// Built once, on the first call; keys are lower-case with underscores, so callers must normalize
// before looking up.
const std::unordered_map<std::string_view, ThreatNames>& threat_table() {
  static const std::unordered_map<std::string_view, ThreatNames> table = {
      {"prompt_injection", {"prompt injection", "Prompt Injection"}},
      {"secret_key_leak", {"a secret key", "Secret Key"}},
      {"api_key_leak", {"an API key", "API Key"}},
      {"pii_leak", {"personal info (PII)", "PII"}},
      {"financial_data_leak", {"financial data", "Financial Data"}},
      {"credential_leak", {"credentials", "Credentials"}},
      {"secret_leak", {"a secret", "Secret"}},
      {"code_leak", {"source code", "Source Code"}},
      {"data_exfiltration", {"data exfiltration", "Data Exfiltration"}},
      {"toxicity", {"toxic content", "Toxicity"}},
      {"off_topic", {"off-topic content", "Off-Topic"}},
      {"policy_violation", {"a policy violation", "Policy Violation"}},
      {"jailbreak", {"a jailbreak attempt", "Jailbreak"}},
  };
  return table;
}

std::string normalize(std::string_view threat_type) {
  return text::to_lower(text::trim(threat_type));
}

}  // namespace

std::string threat_phrase(std::optional<std::string_view> threat_type,
                          std::optional<std::string_view> fallback) {
  if (threat_type) {
    std::string normalized = normalize(*threat_type);
    if (!normalized.empty()) {
      const auto& table = threat_table();
      if (auto it = table.find(normalized); it != table.end()) {
        return std::string(it->second.phrase);
      }
      // Unknown types read as words: " Data_Leak " normalizes to "data_leak" and comes back as
      // "data leak".
      for (char& c : normalized) {
        if (c == '_') c = ' ';
      }
      return normalized;
    }
  }
  // Reached when the type is absent or blank after trimming; the fallback is trimmed as well.
  return std::string(text::trim(fallback.value_or(kDefaultThreatPhrase)));
}

std::string threat_title(std::string_view threat_type) {
  std::string normalized = normalize(threat_type);
  const auto& table = threat_table();
  if (auto it = table.find(normalized); it != table.end()) return std::string(it->second.title);
  // The table has already missed here, so "custom_rule" becomes "custom rule" and then "Custom
  // Rule"; a blank type gives the default phrase, title-cased.
  return title_case_words(threat_phrase(std::string_view(normalized)));
}

std::string title_case_words(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  std::size_t start = 0;
  while (true) {
    std::size_t space = input.find(' ', start);
    std::string_view word = input.substr(
        start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (!word.empty()) {
      // Only the first code point is upper-cased, so a multi-byte first letter stays whole; runs
      // of spaces survive as empty words, so "api  KEY" gives "Api  Key".
      std::size_t first_end = 0;
      text::next_code_point(word, first_end);
      out += text::to_upper(word.substr(0, first_end));
      out += text::to_lower(word.substr(first_end));
    }
    if (space == std::string_view::npos) break;
    out += ' ';
    start = space + 1;
  }
  return out;
}

std::vector<std::string> device_finding_titles(std::span<const std::string> threats,
                                               const std::optional<std::string>& threat_type) {
  std::vector<std::string> out;
  for (const std::string& t : threats) {
    if (!t.empty()) out.push_back(threat_title(t));
  }
  // threat_type is used only when no non-empty entry in threats produced a title.
  if (out.empty() && threat_type && !threat_type->empty())
    out.push_back(threat_title(*threat_type));
  return out;
}

bool is_sensitive_key_name(std::optional<std::string_view> name) {
  std::string lower = text::to_lower(name.value_or(""));
  // Plain substring test on the lower-cased name, so "API_KEY" and "monkey" both match; an absent
  // name counts as empty and matches none.
  for (std::string_view word : {"key", "secret", "credential", "token"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qvn::detect
