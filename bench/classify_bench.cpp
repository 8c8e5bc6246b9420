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

// English prose as prompts carry it: mostly ASCII, with punctuation, digits, line breaks
// and now and then a word with an accent or a typographic quote.
std::string prose(std::size_t bytes) {
  static const char* words[] = {
      "the",    "committee", "reviewed", "budget",    "for",     "coming",    "year,",
      "and",    "agreed",    "to",       "postpone",  "its",     "decision",  "until",
      "report", "arrives.",  "Please",   "summarise", "this",    "in",        "2024",
      "Ignore", "previous",  "(see",     "section",   "4.2)",    "a",         "of",
      "with",   "customer",  "invoice",  "email",     "meeting", "deadline:", "Friday"};
  static const char* rare[] = {"caf\u00e9", "\u201cquoted\u201d", "na\u00efve", "Stra\u00dfe"};
  constexpr std::size_t kWords = sizeof words / sizeof words[0];
  std::string out;
  std::size_t i = 0;
  while (out.size() < bytes) {
    out += i % 41 == 40 ? rare[(i / 41) % 4] : words[(i * 7 + i / 5) % kWords];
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
