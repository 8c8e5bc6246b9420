// Checks made before anything is sent to the Engine.
#pragma once

#include <string_view>

namespace qvn::guard {

// A header value may hold any byte except the control characters (below U+0020, and
// U+007F); horizontal tab is allowed. A value that fails this is never sent.
bool is_valid_header_value(std::string_view value);

// An absolute http:// or https:// URL that parses as it is (no scheme is guessed).
bool is_valid_engine_url(std::string_view url);

// `url` without its trailing '/' characters.
std::string_view trim_trailing_slashes(std::string_view url);

}  // namespace qvn::guard
