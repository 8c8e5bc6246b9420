// The one kind of match that masking may leave behind, shared by the fuzzers that check
// that masked text has nothing left to mask.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include "qvnimbrel/detect/redaction.hpp"

namespace qvn::detect::fuzzing {

// Passes run one after the other and masks keep part of what they replace (the last four
// digits of a card, an SSN or a phone; the first character and the domain of an address).
// So text next to a mask can read as a new match in the final output: kept digits joined
// with the digits after them ("•••• •••• •••• 1111-11-1111-111"), an address after a kept
// domain ("a•••@b.cd@e.fg" from "alice@b.cd@e.fg"), digits that another mask cut off from
// the letters that kept them from being a card ("4112 1111 1111 1•••@corp.io"), or a key
// glued to the key before it, which has no word boundary until that key is masked
// ("[secret redacted]AKIA..."). The expressions do this by their nature (a known limit,
// reported). Such a match touches a mask: it starts right after "•" and one of " ", "-",
// "@" or right after "[secret redacted]", ends right before "•" or a "[... redacted]" mask
// (which can cut the reserved ".test" off an address), or is an address chained onto the
// domain before it ("a@b.cd@e.fg@h.ij"). Any other match in the output is a fault.
inline bool touches_mask(std::string_view out, Pattern pattern, const Span& span) {
  static constexpr std::string_view kBullet = "\u2022";
  static constexpr std::string_view kSecretMask = "[secret redacted]";
  if (span.start >= kSecretMask.size() &&
      out.substr(span.start - kSecretMask.size(), kSecretMask.size()) == kSecretMask) {
    return true;
  }
  if (out.substr(span.end, kBullet.size()) == kBullet) return true;
  std::string_view after = out.substr(span.end);
  // An address whose domain a mask cut short ("x@a.corp.[secret redacted]...").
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

// Whether any match of the masking expressions in `text` touches a mask.
inline bool has_mask_join(std::string_view text) {
  for (Pattern pattern :
       {Pattern::card, Pattern::ssn, Pattern::email, Pattern::phone, Pattern::secret}) {
    for (const Span& span : find_spans(pattern, text)) {
      if (touches_mask(text, pattern, span)) return true;
    }
  }
  return false;
}

}  // namespace qvn::detect::fuzzing
