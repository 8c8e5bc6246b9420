// Fuzzes the prompt-item walk in both modes. Collect mode must return only non-blank
// items; rewrite mode must give back the input unchanged when it is not one JSON value,
// and otherwise one JSON value; masking the masked body again must change nothing.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/detect/prompt_items.hpp"
#include "qvnimbrel/detect/redaction.hpp"

namespace {

using namespace qvn::detect;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "prompt_items_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// See redact_fuzz.cpp (touches_mask): text next to a mask can read as a new match,
// so masking twice is only checked on bodies where no match starts right after a mask.
bool has_mask_join(std::string_view text) {
  static constexpr std::string_view kBullet = "\u2022";
  static constexpr std::string_view kSecretMask = "[secret redacted]";
  for (Pattern pattern :
       {Pattern::card, Pattern::ssn, Pattern::email, Pattern::phone, Pattern::secret}) {
    for (const Span& span : find_spans(pattern, text)) {
      if (span.start >= kSecretMask.size() &&
          text.substr(span.start - kSecretMask.size(), kSecretMask.size()) == kSecretMask) {
        return true;
      }
      if (text.substr(span.end, kBullet.size()) == kBullet) return true;
      std::string_view after = text.substr(span.end);
      // An address whose domain a later mask cut short ("x@a.corp.[secret redacted]...").
      while (pattern == Pattern::email && !after.empty() &&
             (std::isalnum(static_cast<unsigned char>(after.front())) || after.front() == '.' ||
              after.front() == '-')) {
        after.remove_prefix(1);
      }
      if (after.starts_with(kSecretMask) || after.starts_with("[private key redacted]"))
        return true;
      // An address glued onto the one before it, with no white space between the two
      // ("a@b.cd@e.fg@h.ij", also when a mask has replaced part of the first).
      if (pattern == Pattern::email) {
        // The spaces inside the "[... redacted]" masks do not separate.
        std::string before(text.substr(0, span.start));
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
      if (span.start < kBullet.size() + 1) continue;
      const char separator = text[span.start - 1];
      if ((separator == ' ' || separator == '-' || separator == '@') &&
          text.substr(span.start - 1 - kBullet.size(), kBullet.size()) == kBullet) {
        return true;
      }
    }
  }
  return false;
}

std::string mask(std::string_view text) {
  RedactionCounts counts;
  return redact_text(text, counts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = qvn::read_json(body);

  if (parsed) {
    for (const PromptItem& item : extract_prompt_items(parsed->value)) {
      if (qvn::text::trim(item.text).empty()) fail("blank item returned", body);
      if (item.kind == PromptItem::Kind::message && item.role.empty())
        fail("message without role", body);
    }
  }

  // A replacement full of characters that need escaping must still give one JSON value.
  std::size_t calls = 0;
  const std::string awkward = std::string("\"\\\n\x01") + "\xe2\x80\xa8";
  const std::string replaced = redact_request_body(body, [&](std::string_view) {
    ++calls;
    return awkward;
  });
  if (!parsed) {
    if (replaced != body) fail("text that is not JSON was changed", body);
    if (calls != 0) fail("text function called for text that is not JSON", body);
    return 0;
  }
  auto reread = qvn::read_json(replaced);
  if (!reread) fail("rewritten body is not JSON", replaced);

  // A replacement that is not UTF-8 cannot be written: the input comes back unchanged.
  const std::string broken =
      redact_request_body(body, [](std::string_view) { return std::string("\xff"); });
  if (broken != body && !qvn::read_json(broken))
    fail("failed rewrite gave neither input nor JSON", broken);

  const std::string masked = redact_request_body(body, mask);
  if (!qvn::read_json(masked)) fail("masked body is not JSON", masked);
  if (has_mask_join(masked)) return 0;
  const std::string twice = redact_request_body(masked, mask);
  if (twice != masked) fail("masking a masked body changed it", masked);
  return 0;
}
