// The finder of pasted credentials by their known prefixes (built-in secret_prefixes.json).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/result.hpp"

namespace qvn::detect {

// The first white-space separated token of `text` (commas and equals signs separate too)
// that starts with a known prefix and whose rest looks random; returned as it stood after
// trimming quotes and grave accents. Nothing for texts of 7 characters or fewer.
std::optional<std::string> find_secret_token(std::string_view text);

// The built-in prefix list in file order (parsed once; a broken table stops the program).
const std::vector<std::string>& secret_prefixes();

// Reads a prefixes document ({"prefixes":[...]}, other keys ignored).
Result<std::vector<std::string>> parse_prefixes_file(std::string_view json);

}  // namespace qvn::detect
