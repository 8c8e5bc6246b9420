// The long value strings of a JSON text, found and decoded apart from the tree's parser.
//
// The parser keeps two growing copies of every string it reads (the decoded text and the raw
// token for its error messages), so a 16 MiB string costs about three times its size while it
// is read. A text is read with less memory by parsing it with its long value strings left
// empty and putting their decoded text into the tree afterwards.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::json_strings {

// The value of the four hex digits at `at`, or -1 when they are not four hex digits.
long hex4(std::string_view s, std::size_t at);

// A string token that is an array element or an object member's value (not a key).
struct ValueString {
  std::size_t begin = 0;    // the opening quotation mark
  std::size_t end = 0;      // one past the closing quotation mark
  std::size_t ordinal = 0;  // among all value strings of the text, in reading order
};

// The value strings of `text` whose token is at least `min_bytes` long, in reading order.
// Meaningful for a well-formed text only (the caller confirms that by parsing the rest).
std::vector<ValueString> find_long_value_strings(std::string_view text, std::size_t min_bytes);

// The text of a string token's content (between the quotation marks) when it is plainly
// valid: no control character, only the JSON escapes, surrogates in pairs, strict UTF-8.
// Nothing otherwise, and for anything this decoder does not vouch for. `lenient`: a lone
// surrogate escape and a byte sequence that is not UTF-8 read as U+FFFD, as the lenient reader
// reads them (the same text as decoding the content replace_odd_text makes).
std::optional<std::string> decode_string(std::string_view content, bool lenient = false);

// Whether a string token's content (between the quotation marks) decodes to `value`, read
// as decode_string reads it, without making the decoded text: nothing when the content is not
// plainly valid and no difference was found before that.
std::optional<bool> decodes_to(std::string_view content, std::string_view value,
                               bool lenient = false);

// How many U+FFFD a string token's content holds once read leniently; nothing when it does
// not decode.
std::optional<std::size_t> replacements_in(std::string_view content);

// One past the closing quotation mark of the string token opened at `open`; npos when the
// token does not end.
std::size_t string_end(std::string_view text, std::size_t open);

// `text` with what the lenient reader reads as U+FFFD made plain: every lone surrogate escape
// written as "\ufffd" (the same length, so positions stay), every byte sequence that is not
// UTF-8 written as U+FFFD as text::utf8_lossy writes it. Whole texts and string contents alike
// (a string token's content gives what the same token gives in its whole text).
std::string replace_odd_text(std::string_view text);

}  // namespace qvn::json_strings
