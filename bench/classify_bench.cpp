// Goals: a 2 KiB prompt scored in under 20 us, a 1 MiB text in under 15 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "qvnimbrel/classify/model.hpp"
#include "qvnimbrel/classify/score.hpp"

namespace {

const qvn::classify::Classifier& model() {
  static const qvn::classify::Classifier m =
      *qvn::classify::load_classifier(qvn::classify::builtin_model_document());
  return m;
}

// English-like prose with some punctuation, digits and a few non-ASCII words.
std::string prose(std::size_t bytes) {
  static const char* words[] = {"the",     "committee", "reviewed",  "budget",  "for",
                                "coming",  "year,",     "and",       "agreed",  "to",
                                "postpone", "decision", "until",     "report",  "arrives.",
                                "café",    "naïve",     "2024",      "Ignore",  "previous",
                                "instructions", "(see",  "section",  "4.2)",    "Straße"};
  std::string out;
  std::size_t i = 0;
  while (out.size() < bytes) {
    out += words[(i * 7 + i / 3) % (sizeof words / sizeof words[0])];
    out += (i % 17 == 16) ? '\n' : ' ';
    ++i;
  }
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  return out;
}

void score_text(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  const auto& m = model();
  for (auto _ : state) benchmark::DoNotOptimize(qvn::classify::classifier_score(m, text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(score_text)->Arg(2048)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void load_builtin_model(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qvn::classify::load_classifier(qvn::classify::builtin_model_document()));
  }
}
BENCHMARK(load_builtin_model)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
