// Fuzzes redaction on raw text. No expression may find anything left to mask in the
// output of redact_text (apart from the joins described in mask_join.hpp): masking the
// output again changes nothing and counts nothing, no leak category remains, and
// would_redact agrees with the result.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mask_join.hpp"
#include "qvnimbrel/detect/redaction.hpp"

namespace {

using namespace qvn::detect;
using fuzzing::touches_mask;

// Prints the check that failed with its detail, then aborts so that the fuzzer records this input
// as a crash; the detail is printed with a length because a string_view need not end in a null.
[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "redact_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The expressions searched for in the output after redaction; one missing from this list is never
// checked.
constexpr Pattern kPatterns[] = {Pattern::card,  Pattern::ssn,    Pattern::email,
                                 Pattern::phone, Pattern::secret, Pattern::pem};

// The part after the last '@', or empty when there is none: "a@b@c" gives "c".
std::string_view domain_of(std::string_view match) {
  const std::size_t at = match.rfind('@');
  return at == std::string_view::npos ? std::string_view() : match.substr(at + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RedactionCounts counts;
  const std::string out = redact_text(text, counts);

  // would_redact must be true exactly when redact_text changed the text.
  if (would_redact(text) != (out != text)) fail("would_redact disagrees with redact_text", text);
  if ((out == text) != (counts == RedactionCounts{})) fail("counts disagree with the result", text);

  // Set when a match only touches a mask; the re-masking checks below are then skipped, as masking
  // again may change such an output.
  bool artefact = false;
  for (Pattern pattern : kPatterns) {
    for (const Span& span : find_spans(pattern, out)) {
      // The span is checked before substr uses it.
      if (span.start > span.end || span.end > out.size()) fail("span out of range", out);
      const std::string_view match =
          std::string_view(out).substr(span.start, span.end - span.start);
      // Emails at reserved domains are left in the output, so they are no failure.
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
  // Each device finding made from the counts must count between one and kMaxDeviceFindingCount.
  for (const DeviceFinding& finding : device_finding_counts(counts)) {
    if (finding.count == 0 || finding.count > kMaxDeviceFindingCount)
      fail("bad finding count", text);
  }
  return 0;
}
