/*
 * Defines the product version text as a compile-time constant from QVN_VERSION_TEXT.
 */
#include "qvnimbrel/base/version.hpp"

namespace qvn {

constinit const std::string_view kProductVersion = QVN_VERSION_TEXT;

}  // namespace qvn
