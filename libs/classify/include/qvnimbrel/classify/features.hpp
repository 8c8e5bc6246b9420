// Features of the on-device classifier: hashed text features and engineered features.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::classify {

// The eight engineered features of a text, in model order.
enum EngineeredFeature : std::size_t {
  kCharLen = 0,
  kWordCount = 1,
  kAvgWordLen = 2,
  kPunctRatio = 3,
  kUpperRatio = 4,
  kDigitRatio = 5,
  kSpecialRatio = 6,
  kRepeatRatio = 7,
};
using EngineeredFeatures = std::array<double, 8>;

// Names in model order: "char_len" ... "repeat_ratio".
const std::array<std::string_view, 8>& engineered_feature_names();

// The engineered features of the unchanged text (never lower-cased). Invalid UTF-8 is
// read with each maximal invalid sequence as U+FFFD.
EngineeredFeatures engineered_features(std::string_view text);

// 64-bit FNV-1a of `bytes`.
std::uint64_t fnv1a64(std::string_view bytes);

// Index of the feature key FAMILY, NUL, PAYLOAD ("w1", "w2", "c3", "c4", "c5") in a
// space of `dims` indices (dims must not be 0).
std::uint64_t feature_index(std::string_view family, std::string_view payload, std::uint64_t dims);

// The hashed feature vector of a text: (index, value) pairs in ascending index order,
// values log-scaled from their counts and normalised to unit length. Used by tools that
// need the exact features the scorer sees.
std::vector<std::pair<std::uint64_t, double>> hashed_features(std::string_view text,
                                                              std::uint64_t dims);

}  // namespace qvn::classify
