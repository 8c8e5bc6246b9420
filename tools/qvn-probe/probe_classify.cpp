// Classifier commands: model-check, feature-index, features, score.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "probe.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/classify/features.hpp"
#include "qvnimbrel/classify/model.hpp"
#include "qvnimbrel/classify/score.hpp"

namespace qvn::probe {
namespace {

// Shortest text that reads back to the same double ("8", "0.125", "4.5e-07").
std::string number(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars writes no terminator, so the string is built from buf up to res.ptr.
  return std::string(buf, res.ptr);
}

bool parse_u64(const std::string& text, std::uint64_t& out) {
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  // Only a whole decimal number is accepted: "12x" fails the end check, "" and "-1" fail to parse,
  // and a value above 2^64-1 reports out of range.
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// All of standard input, read in large blocks (texts of a mebibyte and more).
std::string read_all_stdin() {
  std::string data;
  char buf[1 << 16];
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got > 0) {
      data.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  return data;
}

std::optional<classify::Classifier> builtin_model() {
  // Yields nullopt if the built-in document does not load; score_cmd turns that into "no model".
  return classify::load_classifier(classify::builtin_model_document());
}

// model-check [FILE] [--lookup INDEX]
int model_check(const Args& in) {
  Args args = in;
  std::string lookup_text;
  // The option is taken out first, so what remains can only be the optional FILE.
  const bool lookup = take_option(args, "--lookup", lookup_text);
  if (args.size() > 1) return usage_error("model-check [FILE] [--lookup INDEX]");
  std::string document;
  if (args.empty()) {
    // Without FILE the built-in document is checked.
    document = std::string(classify::builtin_model_document());
  } else {
    Result<std::string> read = read_file(args[0]);
    if (!read) return fail(read.error().message);
    document = std::move(*read);
  }
  std::optional<classify::Classifier> model = classify::load_classifier(document);
  if (!model) {
    // A document that fails to load is reported on stdout with status 1, not through fail.
    std::printf("no model\n");
    return 1;
  }
  // entries is the number of sparse rows in the lookup table.
  std::printf("ok version=%u dims=%llu entries=%zu\n", model->version,
              static_cast<unsigned long long>(model->dims), model->sparse_lookup.size());
  if (lookup) {
    std::uint64_t index = 0;
    // The index is parsed only after the "ok" line is printed, so a bad index still shows the
    // model line before status 2.
    if (!parse_u64(lookup_text, index)) return usage_error("--lookup takes an index");
    auto it = model->sparse_lookup.find(index);
    if (it == model->sparse_lookup.end()) {
      // "none" means the index is not a sparse row of this model.
      std::printf("lookup %s none\n", lookup_text.c_str());
    } else {
      std::printf("lookup %s %s\n", lookup_text.c_str(), number(it->second).c_str());
    }
  }
  return 0;
}

// feature-index FAMILY PAYLOAD [--dims N]
int feature_index_cmd(const Args& in) {
  Args args = in;
  std::string dims_text = "262144";
  // take_option leaves dims_text untouched when --dims is absent, so the default 262144 applies.
  take_option(args, "--dims", dims_text);
  std::uint64_t dims = 0;
  // Exactly FAMILY and PAYLOAD must remain, and dims must be a whole positive number.
  if (args.size() != 2 || !parse_u64(dims_text, dims) || dims == 0) {
    return usage_error("feature-index FAMILY PAYLOAD [--dims N]");
  }
  std::printf("%llu\n",
              static_cast<unsigned long long>(classify::feature_index(args[0], args[1], dims)));
  return 0;
}

// features: engineered features of stdin; with --hashed also the hashed vector.
int features_cmd(const Args& in) {
  Args args = in;
  const bool hashed = take_flag(args, "--hashed");
  if (!args.empty()) return usage_error("features [--hashed]");
  const std::string text = read_all_stdin();
  const classify::EngineeredFeatures x = classify::engineered_features(text);
  std::string line;
  // The engineered features go on one line, space separated, each in shortest round-trip form.
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (j) line += ' ';
    line += number(x[j]);
  }
  std::printf("%s\n", line.c_str());
  if (hashed) {
    // The hashed vector always uses 262144 dims here, not a model's dims; one "INDEX VALUE" line
    // per entry.
    for (const auto& [index, value] : classify::hashed_features(text, 262144)) {
      std::printf("%llu %s\n", static_cast<unsigned long long>(index), number(value).c_str());
    }
  }
  return 0;
}

// score [--z] [--model FILE]: the score of stdin; --z prints "Z SCORE".
int score_cmd(const Args& in) {
  Args args = in;
  const bool with_z = take_flag(args, "--z");
  std::string path;
  const bool from_file = take_option(args, "--model", path);
  if (!args.empty()) return usage_error("score [--z] [--model FILE]");
  std::optional<classify::Classifier> model;
  if (from_file) {
    Result<std::string> read = read_file(path);
    if (!read) return fail(read.error().message);
    model = classify::load_classifier(*read);
  } else {
    model = builtin_model();
  }
  // Covers both a --model file that does not load and a built-in document that does not.
  if (!model) return fail("no model");
  const std::string text = read_all_stdin();
  // z and score are both computed from the same text; --z prints them as "Z SCORE".
  const double z = classify::classifier_z(*model, text);
  const double score = classify::classifier_score(*model, text);
  if (with_z) {
    std::printf("%s %s\n", number(z).c_str(), number(score).c_str());
  } else {
    std::printf("%s\n", number(score).c_str());
  }
  return 0;
}

// These statics register at program start, before main runs, so run_command can find them by name.
ProbeCommand model_check_command("model-check", "[FILE] [--lookup INDEX]", model_check);
ProbeCommand feature_index_command("feature-index", "FAMILY PAYLOAD [--dims N]", feature_index_cmd);
ProbeCommand features_command("features", "[--hashed] < TEXT", features_cmd);
ProbeCommand score_command("score", "[--z] [--model FILE] < TEXT", score_cmd);

}  // namespace
}  // namespace qvn::probe
