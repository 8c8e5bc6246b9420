/*
 * Turns text settings into typed values. Each parser trims the input, accepts listed spellings
 * regardless of ASCII case and falls back on anything else: disclosure to nullopt, triage to off,
 * hold and updater switch to false, sample rate to 0.
 */
#include <charconv>
#include <cmath>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/effective_config.hpp"

namespace qvn::config {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Optional sign, digits with an optional fraction (or a fraction alone), optional
// exponent. Nothing else: no hex, no "inf"/"nan", no inner white space.
bool is_decimal_syntax(std::string_view s) {
  std::size_t i = 0;
  // Advances the shared index past a run of digits and returns how many were consumed.
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  // At least one digit is needed on one side of the point: "5." and ".5" pass, while "." and "-"
  // fail.
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent marker must be followed by digits, so "1e" and "1e+" fail.
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<Disclosure> parse_disclosure(std::string_view value) {
  std::string_view t = text::trim(value);
  if (text::ascii_iequals(t, "masked")) return Disclosure::masked;
  for (std::string_view word : {"metadata_only", "metadata-only", "metadataonly"}) {
    if (text::ascii_iequals(t, word)) return Disclosure::metadata_only;
  }
  return std::nullopt;
}

TriageMode parse_triage_setting(std::string_view value) {
  // Lower-cased once, so "Local-Only" and "HYBRID" match the comparisons below.
  const std::string t = text::to_lower(text::trim(value));
  for (std::string_view word : {"local", "local_only", "local-only", "localonly"}) {
    if (t == word) return TriageMode::local;
  }
  if (t == "escalate" || t == "hybrid") return TriageMode::escalate;
  return TriageMode::off;
}

bool parse_hold_policy(std::string_view value) {
  return text::ascii_iequals(text::trim(value), "hold");
}

bool parse_updater_switch(std::string_view value) {
  const std::string t = text::to_lower(text::trim(value));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

double parse_sample_rate(const std::optional<std::string>& value) {
  if (!value) return 0.0;
  std::string_view t = text::trim(*value);
  if (!is_decimal_syntax(t)) return 0.0;
  // std::from_chars does not accept a leading '+', so the sign is dropped after the syntax check
  // has allowed it.
  if (t.front() == '+') t.remove_prefix(1);
  double rate = 0.0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), rate);
  // An out-of-range value such as "1e400" sets an error code and gives 0.
  if (ec != std::errc() || end != t.data() + t.size()) return 0.0;
  // The range is 0 to 1 inclusive: "1" gives 1.0, while "1.01" and "-0.5" give 0.
  if (!std::isfinite(rate) || rate < 0.0 || rate > 1.0) return 0.0;
  // "-0" parses to negative zero, which compares equal to 0.0 and is replaced by positive zero.
  return rate == 0.0 ? 0.0 : rate;  // no negative zero
}

}  // namespace qvn::config
