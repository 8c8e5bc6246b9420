/*
 * Builds a sparse feature vector for a text: invalid UTF-8 is repaired and the text lower-cased,
 * each feature key's hash is reduced to an index and counted, counts become ln(count) + 1, and the
 * vector is scaled to unit length and sorted by index.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "feature_keys.hpp"
#include "qvnimbrel/classify/features.hpp"
#include "text_input.hpp"

namespace qvn::classify {

std::uint64_t fnv1a64(std::string_view bytes) {
  return detail::fnv_continue(detail::kFnvOffset, bytes);
}

std::uint64_t feature_index(std::string_view family, std::string_view payload, std::uint64_t dims) {
  std::uint64_t h = detail::fnv_continue(detail::kFnvOffset, family);
  // The zero byte separates family from payload like the seeds in feature_keys.hpp, so
  // feature_index("w1", word, dims) matches that word's index in hashed_features.
  h = (h ^ 0x00) * detail::kFnvPrime;
  h = detail::fnv_continue(h, payload);
  return detail::reduce_index(h, dims);
}

std::vector<std::pair<std::uint64_t, double>> hashed_features(std::string_view text,
                                                              std::uint64_t dims) {
  std::vector<std::pair<std::uint64_t, double>> out;
  if (dims == 0) return out;
  std::string valid_storage, lower_storage;
  const std::string_view lowered =
      detail::lower_case(detail::valid_utf8(text, valid_storage), lower_storage);
  std::unordered_map<std::uint64_t, std::uint32_t> counts;
  detail::visit_feature_hashes(
      lowered, [&](std::uint64_t hash) { ++counts[detail::reduce_index(hash, dims)]; });
  out.reserve(counts.size());
  double sum = 0.0;
  for (const auto& [index, count] : counts) {
    const double v = std::log(static_cast<double>(count)) + 1.0;
    sum += v * v;
    out.emplace_back(index, v);
  }
  if (sum > 0.0) {
    const double norm = std::sqrt(sum);
    for (auto& entry : out) entry.second /= norm;
  }
  // Indices are unique, so this orders the entries by index.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qvn::classify
