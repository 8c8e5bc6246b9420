// Internal: the engineered features of text already known to be valid UTF-8.
#pragma once

#include <string_view>

#include "qvnimbrel/classify/features.hpp"

namespace qvn::classify::detail {

EngineeredFeatures engineered_features_of_valid(std::string_view text);

}  // namespace qvn::classify::detail
