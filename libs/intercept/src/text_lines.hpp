// Line splitting shared by the small text formats read here (profiles.ini, os-release).
#pragma once

#include <string_view>
#include <vector>

namespace qvn::intercept {

// Lines split at line feeds, a carriage return before the feed dropped.
std::vector<std::string_view> raw_lines(std::string_view text);
// The same lines trimmed of surrounding white space, empty ones skipped.
std::vector<std::string_view> trimmed_lines(std::string_view text);

}  // namespace qvn::intercept
