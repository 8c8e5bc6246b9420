// Fuzzes the prompt-item walk in both modes, on bodies read as the proxy reads them (lone
// surrogate escapes and bytes that are not UTF-8 taken). Collect mode must return only
// non-blank items; rewrite mode must give back the input unchanged when it is not one JSON
// value, and otherwise one JSON value; masking the masked body again must change nothing.
// What the Engine is sent of a tool call (its repeated keys renamed apart) must read with
// no key repeated, every member kept.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mask_join.hpp"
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

// Text next to a mask can read as a new match (see mask_join.hpp), so masking twice is only
// checked on bodies where no match touches a mask.
using fuzzing::has_mask_join;

std::string mask(std::string_view text) {
  RedactionCounts counts;
  return redact_text(text, counts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = qvn::read_json(body, kBodyReading);

  if (parsed) {
    for (const PromptItem& item : extract_prompt_items(parsed->value)) {
      if (qvn::text::trim(item.text).empty()) fail("blank item returned", body);
      if (item.kind == PromptItem::Kind::message && item.role.empty())
        fail("message without role", body);
      if (item.kind != PromptItem::Kind::tool_call) continue;
      const qvn::Json distinct = with_distinct_keys(item.value);
      auto written = qvn::write_json(distinct);
      if (!written) fail("tool call with its keys renamed apart cannot be written", body);
      auto plain = qvn::read_json(*written, {.lenient_text = true});
      if (!plain || !plain->duplicate_keys.empty() || plain->value != distinct)
        fail("tool call with its keys renamed apart still repeats a key", body);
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
  auto reread = qvn::read_json(replaced, kBodyReading);
  if (!reread) fail("rewritten body is not JSON", replaced);

  // A replacement that is not UTF-8 cannot be written: the input comes back unchanged.
  const std::string broken =
      redact_request_body(body, [](std::string_view) { return std::string("\xff"); });
  if (broken != body && !qvn::read_json(broken, kBodyReading))
    fail("failed rewrite gave neither input nor JSON", broken);

  const std::string masked = redact_request_body(body, mask);
  if (!qvn::read_json(masked, kBodyReading)) fail("masked body is not JSON", masked);
  if (has_mask_join(masked)) return 0;
  const std::string twice = redact_request_body(masked, mask);
  if (twice != masked) fail("masking a masked body changed it", masked);
  return 0;
}
