// How workbook cell values become text.
#pragma once

#include <string>
#include <string_view>

namespace qvn::filetext {

// A number: below 10^15 in magnitude and without a fractional part, the digits of its
// integer value (so -0 gives "0"); otherwise serial_text.
std::string number_text(double value);
// The shortest decimal form that reads back as the same number, without an exponent;
// "NaN", "inf" and "-inf" for the special values.
std::string serial_text(double value);
// "True" or "False".
std::string_view boolean_text(bool value);

// Decodes the "_xHHHH_" escapes of workbook strings ("_x000D_" is a carriage return,
// "_x005F_" a literal underscore); anything else stays as written.
std::string unescape_workbook_string(std::string_view text);

// Whether a number format shows a date, a time or a duration: the built-in ids for them,
// or a format code with day, month, year, hour or second fields outside quoted text,
// escapes and bracketed sections (elapsed-time brackets like "[h]" count).
bool is_date_format(int id, std::string_view code);

}  // namespace qvn::filetext
