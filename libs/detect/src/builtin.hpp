// The built-in tables compiled into the program, and the stop of a program whose
// built-in table is broken.
#pragma once

#include <string_view>

namespace qvn::embedded {
extern const std::string_view detect_vendors_json;
extern const std::string_view detect_secret_prefixes_json;
extern const std::string_view detect_stop_words_txt;
}  // namespace qvn::embedded

namespace qvn::detect {

// Writes the message to stderr and aborts.
[[noreturn]] void stop_program(std::string_view message);

}  // namespace qvn::detect
