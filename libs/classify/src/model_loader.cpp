/*
 * Turns a JSON document into a Classifier or nothing. load_classifier parses it, read_fields takes
 * the ten top-level keys, each present once and of the right JSON form, passes_checks then
 * requires version 1, a power-of-two dims, as many sparse weights as indices and kEngineeredCount
 * dense entries each, and build_lookup fills the index-to-weight map and, for small dims, the
 * dense weight table. A failure at any step yields std::nullopt.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/classify/model.hpp"

namespace qvn::classify {
namespace {

// A non-negative JSON integer written without fraction, exponent or minus sign.
bool read_unsigned(const Json& value, std::uint64_t max, std::uint64_t& out) {
  if (!value.is_number_unsigned()) return false;
  const auto v = value.get<std::uint64_t>();
  if (v > max) return false;
  out = v;
  return true;
}

// Any finite JSON number, integers converted to the nearest double.
bool read_float(const Json& value, double& out) {
  if (!value.is_number()) return false;
  out = value.get<double>();
  // out is set even for an infinite or NaN value; a false return fails the whole load, so that
  // value is never used.
  return std::isfinite(out);
}

bool read_float_array(const Json& value, std::vector<double>& out) {
  if (!value.is_array()) return false;
  // Elements are appended, so out starts empty in a fresh Classifier.
  out.reserve(value.size());
  for (const Json& element : value) {
    double v = 0.0;
    if (!read_float(element, v)) return false;
    out.push_back(v);
  }
  return true;
}

bool read_index_array(const Json& value, std::vector<std::uint64_t>& out) {
  if (!value.is_array()) return false;
  out.reserve(value.size());
  for (const Json& element : value) {
    std::uint64_t v = 0;
    // Any 64-bit index is accepted; indices of dims or more are dropped only from the dense table
    // in build_lookup.
    if (!read_unsigned(element, std::numeric_limits<std::uint64_t>::max(), v)) return false;
    out.push_back(v);
  }
  return true;
}

// The ten fields of the record: present exactly once and of the right form.
bool read_fields(const ParsedJson& parsed, Classifier& model) {
  const Json& root = parsed.value;
  if (!root.is_object()) return false;
  auto field = [&](std::string_view key) -> const Json* {
    // A key given twice at the top level counts as missing, so the record is rejected.
    if (parsed.is_duplicate("/" + std::string(key))) return nullptr;
    return json_member(root, key);
  };
  const Json* version = field("version");
  const Json* dims = field("dims");
  const Json* allow_below = field("allow_below");
  const Json* block_above = field("block_above");
  const Json* bias = field("bias");
  const Json* sparse_indices = field("sparse_indices");
  const Json* sparse_weights = field("sparse_weights");
  const Json* dense_weights = field("dense_weights");
  const Json* dense_mean = field("dense_mean");
  const Json* dense_std = field("dense_std");
  if (!version || !dims || !allow_below || !block_above || !bias || !sparse_indices ||
      !sparse_weights || !dense_weights || !dense_mean || !dense_std) {
    return false;
  }
  std::uint64_t version_value = 0;
  // Checked against the 32-bit range before the narrowing cast: 4294967296 fails instead of
  // wrapping to 0.
  if (!read_unsigned(*version, std::numeric_limits<std::uint32_t>::max(), version_value)) {
    return false;
  }
  model.version = static_cast<std::uint32_t>(version_value);
  return read_unsigned(*dims, std::numeric_limits<std::uint64_t>::max(), model.dims) &&
         read_float(*allow_below, model.allow_below) &&
         read_float(*block_above, model.block_above) && read_float(*bias, model.bias) &&
         read_index_array(*sparse_indices, model.sparse_indices) &&
         read_float_array(*sparse_weights, model.sparse_weights) &&
         read_float_array(*dense_weights, model.dense_weights) &&
         read_float_array(*dense_mean, model.dense_mean) &&
         read_float_array(*dense_std, model.dense_std);
}

bool passes_checks(const Classifier& model) {
  // dims != 0 comes first because 0 & (0 - 1) is 0; then 1024 passes (1024 & 1023 is 0) and 1000
  // fails.
  return model.version == 1 && model.dims != 0 && (model.dims & (model.dims - 1)) == 0 &&
         model.sparse_indices.size() == model.sparse_weights.size() &&
         model.dense_weights.size() == kEngineeredCount &&
         model.dense_mean.size() == kEngineeredCount && model.dense_std.size() == kEngineeredCount;
}

void build_lookup(Classifier& model) {
  model.sparse_lookup.reserve(model.sparse_indices.size());
  for (std::size_t i = 0; i < model.sparse_indices.size(); ++i) {
    // With a repeated index the later weight wins: indices [5, 5] and weights [0.1, 0.2] give 0.2.
    model.sparse_lookup.insert_or_assign(model.sparse_indices[i], model.sparse_weights[i]);
  }
  // classifier_z takes the table path only when weight_table.size() equals dims, so an empty table
  // sends scoring to the map.
  if (model.dims <= Classifier::kDenseTableLimit && !model.sparse_lookup.empty()) {
    model.weight_table.assign(model.dims, 0.0);
    for (const auto& [index, weight] : model.sparse_lookup) {
      // An index of dims or more can never match a feature index.
      if (index < model.dims) model.weight_table[index] = weight;
    }
  }
}

}  // namespace

std::optional<Classifier> load_classifier(std::string_view document) {
  auto parsed = read_json(document);
  if (!parsed) return std::nullopt;
  Classifier model;
  if (!read_fields(*parsed, model) || !passes_checks(model)) return std::nullopt;
  build_lookup(model);
  return model;
}

}  // namespace qvn::classify
