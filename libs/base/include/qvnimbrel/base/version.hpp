// The product's version text, "0.8.2": one definition that both programs use. It is a build
// setting (QVN_VERSION) compiled into one source file only, so that a build of another
// version recompiles that file and nothing else.
#pragma once

#include <string_view>

namespace qvn {

extern const std::string_view kProductVersion;

}  // namespace qvn
