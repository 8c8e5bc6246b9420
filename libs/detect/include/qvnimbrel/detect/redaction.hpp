// Redaction with fixed masks, leak categories and device findings.
//
// Six passes run in this order, each over the previous output: pem, secret, card, ssn,
// email, phone. Private-key blocks and keys go first so that no personal-data mask can cut
// one apart; what the later passes would find inside a private-key block is still counted.
// Every pass is a hand-written linear-time scanner with Unicode digits (Nd)
// and Unicode word boundaries (Alphabetic, M, Nd, Pc, Join_Control are word characters),
// leftmost-first matches and non-overlapping replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"

namespace qvn::detect {

// A caller-owned tally; redact_text only adds to it.
struct RedactionCounts {
  std::uint64_t secret_keys = 0;  // private-key blocks ("secret_key_leak")
  std::uint64_t api_keys = 0;     // key-shaped tokens ("api_key_leak")
  std::uint64_t pii = 0;          // cards, SSNs, e-mail addresses, phones ("pii_leak")
  bool operator==(const RedactionCounts&) const = default;
};

// The on-device leak categories, in their fixed order.
enum class LeakCategory : std::uint8_t {
  secret_key_leak,
  api_key_leak,
  financial_data_leak,
  pii_leak,
};
// "secret_key_leak", "api_key_leak", "financial_data_leak", "pii_leak".
std::string_view leak_category_name(LeakCategory category);

enum class DeviceFindingCategory : std::uint8_t {
  secret_key_leak,
  api_key_leak,
  pii_leak,
};
// "secret_key_leak", "api_key_leak", "pii_leak" (the wire names).
std::string_view device_finding_category_name(DeviceFindingCategory category);

struct DeviceFinding {
  DeviceFindingCategory category = DeviceFindingCategory::pii_leak;
  std::uint32_t count = 0;  // at most kMaxDeviceFindingCount
  bool operator==(const DeviceFinding&) const = default;
};
inline constexpr std::uint32_t kMaxDeviceFindingCount = 100000;

// Applies the six masks and adds one to a counter per mask put in. Never fails; returns
// the input unchanged when nothing matched. Intermediate pass outputs go to two scratch
// buffers per thread (each kept up to 4 MiB between calls).
std::string redact_text(std::string_view text, RedactionCounts& counts);

// What one run of the masks finds in a text: what redact_text gives and counts, and the
// leak categories of the original text, as leak_categories gives them.
struct TextScan {
  bool changed = false;  // whether redact_text's result differs from the text
  std::string masked;    // redact_text's result when it differs; empty otherwise
  RedactionCounts counts;
  std::vector<LeakCategory> categories;
};
TextScan scan_text(std::string_view text);

// The first `chars` characters of redact_text's result, without building the rest.
std::string redacted_prefix(std::string_view text, std::size_t chars);

// Whether redact_text would change the text (without building the result).
bool would_redact(std::string_view text);

// The leak categories the unmasked text holds, each at most once, in vocabulary order.
std::vector<LeakCategory> leak_categories(std::string_view text);

// True for the reserved example and test domains (".test", ".localhost", ".example",
// ".invalid", and everything under example.com, example.net and example.org).
bool is_reserved_email_domain(std::string_view domain);

// One finding per non-zero counter, in the order secret_keys, api_keys, pii; each count
// capped at kMaxDeviceFindingCount.
std::vector<DeviceFinding> device_finding_counts(const RedactionCounts& counts);

// A copy of a tool-call value with every text the tool-call walk takes replaced by its
// redact_text result (the tally is thrown away). `value` is not changed.
Json redact_tool_call_value(const Json& value);

// The six expressions, for tests and drivers that need the raw match positions.
enum class Pattern : std::uint8_t { card, ssn, email, phone, secret, pem };
// Parses "card", "ssn", "email", "phone", "secret", "pem"; false for anything else.
bool pattern_from_name(std::string_view name, Pattern& out);

struct Span {
  std::size_t start = 0;  // byte offsets into the text
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};
// Every non-overlapping match of one expression, left to right (e-mail matches with a
// reserved domain included).
std::vector<Span> find_spans(Pattern pattern, std::string_view text);

}  // namespace qvn::detect
