// Internal: the engineered features of text already known to be valid UTF-8.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "qvnimbrel/classify/features.hpp"

namespace qvn::classify::detail {

// Byte offsets of a word: [begin, end).
struct WordSpan {
  std::size_t begin, end;
};

// With `spans`, also appends the spans of the text's words (the pieces between runs of
// White_Space characters) in order.
EngineeredFeatures engineered_features_of_valid(std::string_view text,
                                                std::vector<WordSpan>* spans = nullptr);

}  // namespace qvn::classify::detail
