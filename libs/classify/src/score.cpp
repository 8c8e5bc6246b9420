#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "ascii_ngrams.hpp"
#include "engineered.hpp"
#include "feature_keys.hpp"
#include "qvnimbrel/classify/score.hpp"
#include "text_input.hpp"

namespace qvn::classify {
namespace {

// Per-thread counting scratch for models with a dense weight table: one counter per
// index, reset after every call through the list of touched indices.
template <class Count>
struct DenseScratch {
  std::vector<Count> counts;
  std::vector<std::uint32_t> touched;
};

// A text has at most five keys per byte (three n-grams, a word and a pair), so up to this
// many bytes no key can be counted more than 65535 times. Counters of 16 bits halve the
// memory the scattered counting touches.
constexpr std::size_t kSmallCountBytes = 65535 / 5;

double log_scaled(std::uint32_t count) {
  return count == 1 ? 1.0 : std::log(static_cast<double>(count)) + 1.0;
}

// ln(c) + 1 for the small counts that most keys have.
struct LogTable {
  static constexpr std::uint32_t kSize = 256;
  double values[kSize];
  LogTable() {
    values[0] = 0.0;
    for (std::uint32_t c = 1; c < kSize; ++c) values[c] = log_scaled(c);
  }
  double operator()(std::uint32_t count) const {
    return count < kSize ? values[count] : log_scaled(count);
  }
};

// Keys are hashed into a small batch of indices first and counted batch by batch: the
// counting loop is then short enough for many counter loads to be in flight at once.
constexpr std::size_t kBatch = 1024;

// With `words`, the words of `lowered` are taken from that list (their spans in the text
// before lower-casing, which are the same when lower-casing kept every character's length).
template <class Count>
double sparse_term_dense(const Classifier& model, std::string_view lowered,
                         const std::vector<detail::WordSpan>* words) {
  thread_local DenseScratch<Count> scratch;
  const std::uint64_t dims = model.dims;
  if (scratch.counts.size() < dims) scratch.counts.assign(dims, 0);
  Count* counts = scratch.counts.data();
  std::vector<std::uint32_t>& touched = scratch.touched;
  std::size_t touched_count = 0;
  std::uint32_t batch[kBatch];
  std::size_t pending = 0;
  // Out of line, so that adding a key stays small enough to be inlined.
  auto flush = [&]() __attribute__((noinline)) {
    if (touched.size() < touched_count + pending) touched.resize(touched_count + pending + kBatch);
    std::uint32_t* out = touched.data();
    std::size_t t = touched_count;
    for (std::size_t i = 0; i < pending; ++i) {
      const std::uint32_t index = batch[i];
      const std::uint32_t before = counts[index]++;
      out[t] = index;  // kept only when the index was new
      t += before == 0;
    }
    touched_count = t;
    pending = 0;
  };
  auto add = [&](std::uint32_t index) {
    // The n-gram blocks below can leave the batch full: make room before writing.
    if (pending == kBatch) flush();
    batch[pending++] = index;
  };
  if ((dims & (dims - 1)) == 0) {
    const std::uint64_t mask = dims - 1;
    auto sink = [&](std::uint64_t hash) { add(static_cast<std::uint32_t>(hash & mask)); };
    if (words) {
      detail::WordKeys keys(reinterpret_cast<const unsigned char*>(lowered.data()), sink);
      for (const detail::WordSpan& word : *words) keys(word.begin, word.end);
    } else {
      detail::visit_word_hashes(lowered, sink, detail::byte_blocks_supported());
    }
    constexpr std::size_t kBlocks = 16;
    auto blocks = [&](const unsigned char* p, std::size_t i, std::size_t n) {
      if (kBatch - pending < 24 * kBlocks) flush();
      const std::size_t covered = detail::ascii_ngram_blocks(
          p, i, n, static_cast<std::uint32_t>(mask), batch + pending, kBlocks);
      pending += covered * 3;
      return covered;
    };
    detail::visit_ngram_hashes(lowered, sink, blocks);
  } else {
    detail::visit_feature_hashes(
        lowered, [&](std::uint64_t hash) { add(static_cast<std::uint32_t>(hash % dims)); });
  }
  flush();
  static const LogTable log_table;
  const double* weights = model.weight_table.data();
  const std::uint32_t* indices = touched.data();
  // Four independent sums, so the additions do not wait on each other.
  double squares[4] = {0.0, 0.0, 0.0, 0.0};
  double dot[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t k = 0;
  for (; k + 4 <= touched_count; k += 4) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const std::uint32_t index = indices[k + lane];
      const double v = log_table(counts[index]);
      counts[index] = 0;
      squares[lane] += v * v;
      dot[lane] += v * weights[index];
    }
  }
  for (; k < touched_count; ++k) {
    const std::uint32_t index = indices[k];
    const double v = log_table(counts[index]);
    counts[index] = 0;
    squares[0] += v * v;
    dot[0] += v * weights[index];
  }
  const double sum_squares = (squares[0] + squares[1]) + (squares[2] + squares[3]);
  const double sum_dot = (dot[0] + dot[1]) + (dot[2] + dot[3]);
  return sum_squares > 0.0 ? sum_dot / std::sqrt(sum_squares) : 0.0;
}

double sparse_term_map(const Classifier& model, std::string_view lowered) {
  std::unordered_map<std::uint64_t, std::uint32_t> counts;
  detail::visit_feature_hashes(
      lowered, [&](std::uint64_t hash) { ++counts[detail::reduce_index(hash, model.dims)]; });
  double squares = 0.0;
  double dot = 0.0;
  for (const auto& [index, count] : counts) {
    const double v = log_scaled(count);
    squares += v * v;
    if (auto it = model.sparse_lookup.find(index); it != model.sparse_lookup.end()) {
      dot += v * it->second;
    }
  }
  return squares > 0.0 ? dot / std::sqrt(squares) : 0.0;
}

}  // namespace

double dense_term(const Classifier& model, const EngineeredFeatures& x) {
  const std::size_t k = std::min({std::size_t(8), model.dense_weights.size(),
                                  model.dense_mean.size(), model.dense_std.size()});
  double z = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    const double d = model.dense_std[j] == 0.0 ? 1.0 : model.dense_std[j];
    z += (x[j] - model.dense_mean[j]) / d * model.dense_weights[j];
  }
  return z;
}

double classifier_z(const Classifier& model, std::string_view input) {
  std::string valid_storage;
  const std::string_view text = detail::valid_utf8(input, valid_storage);
  double z = model.bias;
  // Features without a weight add nothing, so an empty lookup skips the hashing.
  const bool sparse = !model.sparse_lookup.empty() && model.dims != 0;
  const bool dense_table =
      model.dims <= Classifier::kDenseTableLimit && model.weight_table.size() == model.dims;
  std::string lower_storage;
  std::string_view lowered;
  bool same_offsets = false;
  if (sparse) lowered = detail::lower_case(text, lower_storage, &same_offsets);
  // The engineered features find the words of the text; where lower-casing moved no
  // character, the scorer takes its words from them instead of searching again. Only for
  // texts of the small size, so the kept list stays small.
  thread_local std::vector<detail::WordSpan> words;
  words.clear();
  const bool share_words =
      sparse && dense_table && same_offsets && lowered.size() <= kSmallCountBytes;
  const EngineeredFeatures x =
      detail::engineered_features_of_valid(text, share_words ? &words : nullptr);
  if (sparse) {
    const std::vector<detail::WordSpan>* known = share_words ? &words : nullptr;
    if (dense_table) {
      z += lowered.size() <= kSmallCountBytes
               ? sparse_term_dense<std::uint16_t>(model, lowered, known)
               : sparse_term_dense<std::uint32_t>(model, lowered, known);
    } else {
      z += sparse_term_map(model, lowered);
    }
  }
  // The dense terms are added one by one to the running sum, in feature order.
  const std::size_t k = std::min({std::size_t(8), model.dense_weights.size(),
                                  model.dense_mean.size(), model.dense_std.size()});
  for (std::size_t j = 0; j < k; ++j) {
    const double d = model.dense_std[j] == 0.0 ? 1.0 : model.dense_std[j];
    z += (x[j] - model.dense_mean[j]) / d * model.dense_weights[j];
  }
  return z;
}

double classifier_score(const Classifier& model, std::string_view text) {
  const double z = classifier_z(model, text);
  return 1.0 / (1.0 + std::exp(-z));
}

}  // namespace qvn::classify
