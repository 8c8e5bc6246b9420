// Fuzzes the search for prompt-like strings in bodies of unknown shape. The first byte
// is the minimum length; the rest is the body. Every result must be distinct, trimmed,
// long enough, and a string value of the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/detect/prompt_like.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "prompt_like_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void collect_strings(const qvn::Json& value, std::set<std::string>& out) {
  if (value.is_string()) {
    out.insert(std::string(qvn::text::trim(value.get_ref<const std::string&>())));
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_strings(item, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t min_chars = data[0] % 40;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = qvn::read_json(body);
  if (!parsed) return 0;

  std::set<std::string> values;
  collect_strings(parsed->value, values);
  std::set<std::string> seen;
  for (const std::string& found : qvn::detect::find_prompt_like_strings(parsed->value, min_chars)) {
    if (!seen.insert(found).second) fail("string returned twice", found);
    if (qvn::text::trim(found) != found) fail("result not trimmed", found);
    if (qvn::text::count_chars(found) < min_chars) fail("result shorter than the minimum", found);
    if (values.count(found) == 0) fail("result is not a string value of the body", found);
  }
  return 0;
}
