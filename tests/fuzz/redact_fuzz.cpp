// Fuzzes redaction on raw text. No expression may find anything left to mask in the
// output of redact_text (apart from the joins described at touches_mask): masking the
// output again changes nothing and counts nothing, no leak category remains, and
// would_redact agrees with the result.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qvnimbrel/detect/redaction.hpp"

namespace {

using namespace qvn::detect;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "redact_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

constexpr Pattern kPatterns[] = {Pattern::card,  Pattern::ssn,    Pattern::email,
                                 Pattern::phone, Pattern::secret, Pattern::pem};

std::string_view domain_of(std::string_view match) {
  const std::size_t at = match.rfind('@');
  return at == std::string_view::npos ? std::string_view() : match.substr(at + 1);
}

// Passes run one after the other and masks keep part of what they replace (the last four
// digits of a card, an SSN or a phone; the first character and the domain of an address).
// So text next to a mask can read as a new match in the final output: kept digits joined
// with the digits after them ("•••• •••• •••• 1111-11-1111-111"), an address after a kept
// domain ("a•••@b.cd@e.fg" from "alice@b.cd@e.fg"), digits that a later mask cut off from
// the letters that kept them from being a card ("4112 1111 1111 1•••@corp.io"), or a key
// glued to the key before it, which has no word boundary until that key is masked
// ("[secret redacted]AKIA..."). The expressions do this by their nature (a known limit,
// reported). Such a match touches a mask: it starts right after "•" and one of " ", "-",
// "@" or right after "[secret redacted]", ends right before "•" or a "[... redacted]" mask
// (which can cut the reserved ".test" off an address), or is an address chained onto the
// domain before it ("a@b.cd@e.fg@h.ij"). Any other match in the output is a fault.
bool touches_mask(std::string_view out, Pattern pattern, const Span& span) {
  static constexpr std::string_view kBullet = "\u2022";
  static constexpr std::string_view kSecretMask = "[secret redacted]";
  if (span.start >= kSecretMask.size() &&
      out.substr(span.start - kSecretMask.size(), kSecretMask.size()) == kSecretMask) {
    return true;
  }
  if (out.substr(span.end, kBullet.size()) == kBullet) return true;
  std::string_view after = out.substr(span.end);
  // An address whose domain a later mask cut short ("x@a.corp.[secret redacted]...").
  while (pattern == Pattern::email && !after.empty() &&
         (std::isalnum(static_cast<unsigned char>(after.front())) || after.front() == '.' ||
          after.front() == '-')) {
    after.remove_prefix(1);
  }
  if (after.starts_with(kSecretMask) || after.starts_with("[private key redacted]")) return true;
  // An address glued onto the one before it, with no white space between the two
  // ("a@b.cd@e.fg@h.ij", also when a mask has replaced part of the first).
  if (pattern == Pattern::email) {
    // The spaces inside the "[... redacted]" masks do not separate.
    std::string before(out.substr(0, span.start));
    for (std::string_view mask :
         {std::string_view("[secret redacted]"), std::string_view("[private key redacted]")}) {
      for (std::size_t at = before.find(mask); at != std::string::npos;
           at = before.find(mask, at + 1)) {
        for (std::size_t i = at; i < at + mask.size(); ++i) {
          if (before[i] == ' ') before[i] = '_';
        }
      }
    }
    const std::size_t space = before.find_last_of(" \t\r\n");
    const std::size_t from = space == std::string::npos ? 0 : space + 1;
    if (before.find('@', from) != std::string::npos) return true;
  }
  if (span.start < kBullet.size() + 1) return false;
  const char separator = out[span.start - 1];
  return (separator == ' ' || separator == '-' || separator == '@') &&
         out.substr(span.start - 1 - kBullet.size(), kBullet.size()) == kBullet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RedactionCounts counts;
  const std::string out = redact_text(text, counts);

  if (would_redact(text) != (out != text)) fail("would_redact disagrees with redact_text", text);
  if ((out == text) != (counts == RedactionCounts{})) fail("counts disagree with the result", text);

  bool artefact = false;
  for (Pattern pattern : kPatterns) {
    for (const Span& span : find_spans(pattern, out)) {
      if (span.start > span.end || span.end > out.size()) fail("span out of range", out);
      const std::string_view match =
          std::string_view(out).substr(span.start, span.end - span.start);
      if (pattern == Pattern::email && is_reserved_email_domain(domain_of(match))) continue;
      if (touches_mask(out, pattern, span)) {
        artefact = true;
        continue;
      }
      fail("an expression still matches the output", match);
    }
  }
  if (!artefact) {
    RedactionCounts again_counts;
    const std::string again = redact_text(out, again_counts);
    if (again != out) fail("masking the output again changed it", out);
    if (!(again_counts == RedactionCounts{})) fail("masking the output again counted a mask", out);
    if (would_redact(out)) fail("would_redact finds something in the output", out);
    if (!leak_categories(out).empty()) fail("a leak category remains in the output", out);
  }
  for (const DeviceFinding& finding : device_finding_counts(counts)) {
    if (finding.count == 0 || finding.count > kMaxDeviceFindingCount)
      fail("bad finding count", text);
  }
  return 0;
}
