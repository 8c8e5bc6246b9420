// The on-device prompt classifier's model record and its strict loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvn::classify {

// Number of engineered (dense) features; see features.hpp for their order.
inline constexpr std::size_t kEngineeredCount = 8;

// A linear model over hashed text features plus eight engineered features.
// Created by one successful load_classifier and never changed afterwards; share it
// read-only (for example through std::shared_ptr<const Classifier>).
struct Classifier {
  std::uint32_t version = 0;
  // Size of the hashed feature space: a non-zero power of two for a loaded model.
  std::uint64_t dims = 0;
  // A score strictly below is low-risk; strictly above block_above is high-risk.
  double allow_below = 0.0;
  double block_above = 0.0;
  double bias = 0.0;
  std::vector<std::uint64_t> sparse_indices;
  std::vector<double> sparse_weights;
  std::vector<double> dense_weights;
  std::vector<double> dense_mean;
  // A divisor of exactly 0 counts as 1.
  std::vector<double> dense_std;
  // Derived at load from the two sparse arrays; the last occurrence of an index wins.
  std::unordered_map<std::uint64_t, double> sparse_lookup;
  // Derived at load: a dense copy of sparse_lookup with `dims` entries (0 where no weight),
  // built when dims is at most kDenseTableLimit so scoring avoids hashing; empty otherwise.
  std::vector<double> weight_table;

  static constexpr std::uint64_t kDenseTableLimit = std::uint64_t(1) << 20;
};

// Reads and checks a model document. Returns nothing when the document is not one JSON
// object, when any of the ten fields is missing, repeated or of the wrong form, or when
// the record fails its checks (version 1, dims a power of two, equal sparse lengths,
// eight dense numbers each). Unknown keys are skipped. No other effect.
std::optional<Classifier> load_classifier(std::string_view document);

// The model document compiled into the program.
std::string_view builtin_model_document();

}  // namespace qvn::classify
