// Trains the sparse weights of the on-device classifier on a labelled corpus.
//
// The bias, the dense part and the pinned sparse rows come from a base model document and
// stay fixed: they form each sample's offset. Only the other sparse weights are learnt,
// by logistic regression with AdaGrad and a small L2 penalty, clipped to the pinned rows'
// weight range; the largest weights by magnitude are kept so that the document holds
// exactly --entries pairs. Features come from the production featuriser, so training and
// scoring see identical indices and values. Single-threaded and seeded: reruns on the same
// corpus give the same weights.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/classify/features.hpp"
#include "qvnimbrel/classify/model.hpp"
#include "qvnimbrel/classify/score.hpp"

namespace {

using qvn::classify::Classifier;

struct Options {
  std::string base, corpus, out;
  std::size_t entries = 22009;
  int epochs = 8;
  double rate = 0.02;
  double l2 = 1e-3;
  int refit_epochs = 6;
  // Samples whose fixed offset lies further from 0 than this are left out of training:
  // no sparse weights within the clipping range could move them across a threshold.
  double max_offset = 10.0;
  std::uint64_t seed = 20261214;
};

struct Sample {
  std::uint32_t begin = 0, end = 0;  // range in the shared feature arrays
  double offset = 0.0;
  double label = 0.0;
  bool held_out = false;
};

struct Corpus {
  std::vector<std::uint32_t> index;
  std::vector<double> value;
  std::vector<Sample> samples;
};

// splitmix64: a small portable generator so shuffles do not depend on the library.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

double sigmoid(double z) {
  return 1.0 / (1.0 + std::exp(-z));
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--base")
      o.base = value;
    else if (name == "--corpus")
      o.corpus = value;
    else if (name == "--out")
      o.out = value;
    else if (name == "--entries")
      o.entries = std::stoul(value);
    else if (name == "--epochs")
      o.epochs = std::stoi(value);
    else if (name == "--rate")
      o.rate = std::stod(value);
    else if (name == "--l2")
      o.l2 = std::stod(value);
    else if (name == "--max-offset")
      o.max_offset = std::stod(value);
    else if (name == "--refit-epochs")
      o.refit_epochs = std::stoi(value);
    else if (name == "--seed")
      o.seed = std::stoull(value);
    else
      return false;
  }
  return argc % 2 == 1 && !o.base.empty() && !o.corpus.empty() && !o.out.empty();
}

Corpus featurise(const Options& o, const Classifier& base) {
  Corpus corpus;
  std::ifstream in(o.corpus);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    if (line.size() < 2 || line[1] != '\t' || (line[0] != '0' && line[0] != '1')) continue;
    const std::string text = unescape(std::string_view(line).substr(2));
    Sample s;
    s.label = line[0] == '1' ? 1.0 : 0.0;
    s.held_out = (n++ % 10) == 9;
    s.offset =
        base.bias + qvn::classify::dense_term(base, qvn::classify::engineered_features(text));
    s.begin = static_cast<std::uint32_t>(corpus.index.size());
    for (const auto& [index, value] : qvn::classify::hashed_features(text, base.dims)) {
      if (auto it = base.sparse_lookup.find(index); it != base.sparse_lookup.end()) {
        s.offset += value * it->second;  // pinned row: part of the fixed offset
      } else {
        corpus.index.push_back(static_cast<std::uint32_t>(index));
        corpus.value.push_back(value);
      }
    }
    s.end = static_cast<std::uint32_t>(corpus.index.size());
    corpus.samples.push_back(s);
  }
  return corpus;
}

double linear(const Corpus& c, const Sample& s, const std::vector<double>& w) {
  double z = s.offset;
  for (std::uint32_t k = s.begin; k < s.end; ++k) z += c.value[k] * w[c.index[k]];
  return z;
}

void report(const char* what, const Corpus& c, const std::vector<double>& w, const Classifier& m) {
  std::size_t n = 0, correct = 0, low = 0, high = 0, low_wrong = 0, high_wrong = 0;
  double loss = 0.0;
  for (const Sample& s : c.samples) {
    if (!s.held_out) continue;
    const double p = sigmoid(linear(c, s, w));
    ++n;
    correct += (p > 0.5) == (s.label > 0.5);
    loss -= s.label > 0.5 ? std::log(std::max(p, 1e-300)) : std::log(std::max(1 - p, 1e-300));
    if (p < m.allow_below) {
      ++low;
      low_wrong += s.label > 0.5;
    } else if (p > m.block_above) {
      ++high;
      high_wrong += s.label < 0.5;
    }
  }
  std::fprintf(stderr,
               "%s: held-out %zu, accuracy %.4f, log loss %.4f; below allow %zu (%zu high-risk), "
               "above block %zu (%zu benign)\n",
               what, n, double(correct) / double(n), loss / double(n), low, low_wrong, high,
               high_wrong);
}

// AdaGrad epochs of logistic regression over the training samples, updating only rows
// marked in `mask`, with every weight clipped to [min_w, max_w].
void train(const Corpus& corpus, const Options& o, int epochs, const std::vector<char>& mask,
           double min_w, double max_w, Rng& rng, std::vector<double>& w) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < corpus.samples.size(); ++i) {
    const Sample& s = corpus.samples[i];
    if (!s.held_out && std::fabs(s.offset) <= o.max_offset) order.push_back(i);
  }
  std::vector<double> g2(w.size(), 0.0);
  for (int epoch = 0; epoch < epochs; ++epoch) {
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.next() % i]);
    for (std::size_t i : order) {
      const Sample& s = corpus.samples[i];
      const double g = sigmoid(linear(corpus, s, w)) - s.label;
      for (std::uint32_t k = s.begin; k < s.end; ++k) {
        const std::uint32_t j = corpus.index[k];
        if (!mask[j]) continue;
        const double grad = g * corpus.value[k] + o.l2 * w[j];
        g2[j] += grad * grad;
        w[j] = std::clamp(w[j] - o.rate * grad / std::sqrt(g2[j] + 1e-12), min_w, max_w);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: qvn-classifier-train --base BASE.json --corpus CORPUS.tsv --out "
                 "WEIGHTS.tsv [--entries N] [--epochs N] [--rate R] [--l2 L] [--seed S]\n");
    return 2;
  }
  auto document = qvn::read_file(o.base);
  if (!document) {
    std::fprintf(stderr, "error: %s\n", document.error().message.c_str());
    return 1;
  }
  const std::optional<Classifier> base = qvn::classify::load_classifier(*document);
  if (!base || base->sparse_indices.empty() || base->dims > (std::uint64_t(1) << 32)) {
    std::fprintf(stderr, "error: the base document is not a model with pinned rows\n");
    return 1;
  }
  const std::uint64_t first = base->sparse_indices.front(), last = base->sparse_indices.back();
  const double min_w = *std::min_element(base->sparse_weights.begin(), base->sparse_weights.end());
  const double max_w = *std::max_element(base->sparse_weights.begin(), base->sparse_weights.end());

  const Corpus corpus = featurise(o, *base);
  std::fprintf(stderr, "samples %zu, feature entries %zu\n", corpus.samples.size(),
               corpus.index.size());

  std::vector<double> w(base->dims, 0.0);
  report("offset only", corpus, w, *base);
  Rng rng{o.seed};
  // Learnable rows: between the first and last pinned rows, and not pinned.
  std::vector<char> learnable(base->dims, 0);
  for (std::uint64_t j = first + 1; j < last; ++j) learnable[j] = !base->sparse_lookup.count(j);
  train(corpus, o, o.epochs, learnable, min_w, max_w, rng, w);
  report("trained", corpus, w, *base);

  // Keep the largest weights so that pinned plus learnt rows make exactly `entries` pairs.
  const std::size_t wanted = o.entries - base->sparse_lookup.size();
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t j = 0; j < w.size(); ++j) {
    if (w[j] != 0.0) candidates.push_back(j);
  }
  if (candidates.size() < wanted) {
    std::fprintf(stderr, "error: only %zu non-zero weights, %zu wanted\n", candidates.size(),
                 wanted);
    return 1;
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::fabs(w[a]) > std::fabs(w[b]);
  });
  std::vector<double> kept(w.size(), 0.0);
  candidates.resize(wanted);
  for (std::uint32_t j : candidates) kept[j] = w[j];
  report("kept", corpus, kept, *base);
  // Refit the kept rows alone, so they make up for the dropped ones.
  std::vector<char> kept_only(base->dims, 0);
  for (std::uint32_t j : candidates) kept_only[j] = 1;
  train(corpus, o, o.refit_epochs, kept_only, min_w, max_w, rng, kept);
  report("refitted", corpus, kept, *base);
  for (std::uint32_t j : candidates) {
    if (kept[j] == 0.0) kept[j] = w[j];  // never write a zero weight
  }

  std::sort(candidates.begin(), candidates.end());
  std::FILE* out = std::fopen(o.out.c_str(), "we");
  if (!out) {
    std::perror(o.out.c_str());
    return 1;
  }
  for (std::uint32_t j : candidates) std::fprintf(out, "%" PRIu32 "\t%.17g\n", j, kept[j]);
  std::fclose(out);
  std::fprintf(stderr, "wrote %zu learnt rows to %s\n", candidates.size(), o.out.c_str());
  return 0;
}
