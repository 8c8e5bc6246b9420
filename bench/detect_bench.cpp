// Benchmarks of on-device inspection.
//
// Goals: redact_text at 200 MB/s or more on prose with about one finding per KiB, 50 MB/s
// or more on digit-dense text, linear on the hostile texts (256 KiB in well under 10 ms);
// device-side inspection of a 16 KiB chat body under 0.5 ms at the median;
// find_secret_token at 150 MB/s or more.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/detect/prompt_items.hpp"
#include "qvnimbrel/detect/prompt_like.hpp"
#include "qvnimbrel/detect/redaction.hpp"
#include "qvnimbrel/detect/secret_token.hpp"

namespace {

using namespace qvn::detect;

const char* const kWords[] = {
    "the",     "model",  "should", "review", "this",   "function", "and",    "explain",
    "why",     "tests",  "fail",   "when",   "input",  "contains", "a",      "large",
    "number",  "of",     "rows,",  "please", "keep",   "answers",  "short.", "Our",
    "service", "reads",  "from",   "queue",  "writes", "results",  "into",   "table",
    "(see",    "notes)", "then",   "sends",  "report", "to",       "team;",  "it's",
    "2024",    "v1.2",   "build",  "fixed",  "error:", "timeout",  "after",  "30s"};

std::string prose(std::size_t bytes, bool with_findings) {
  std::mt19937 rng(42);
  const char* const kFindings[] = {"alice.smith@corp.io", "4111 1111 1111 1111",
                                   "call (555) 123-4567", "ssn 123-45-6789",
                                   "AKIAABCDEFGHIJKLMNOP"};
  std::string out;
  std::size_t next_finding = 1024;
  int which = 0;
  while (out.size() < bytes) {
    if (with_findings && out.size() >= next_finding) {
      out += kFindings[which++ % 5];
      out += ' ';
      next_finding += 1024;
      continue;
    }
    out += kWords[rng() % std::size(kWords)];
    out += (rng() % 17 == 0) ? '\n' : ' ';
  }
  out.resize(bytes);
  return out;
}

std::string digit_dense(std::size_t bytes) {
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < bytes) {
    int len = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) out += static_cast<char>('0' + rng() % 10);
    out += " -.,\n"[rng() % 5];
  }
  out.resize(bytes);
  return out;
}

std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

void run_redact(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    RedactionCounts counts;
    benchmark::DoNotOptimize(redact_text(text, counts));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_RedactProseFindingPerKiB(benchmark::State& state) {
  static const std::string text = prose(1 << 20, true);
  run_redact(state, text);
}
void BM_RedactProseClean(benchmark::State& state) {
  static const std::string text = prose(1 << 20, false);
  run_redact(state, text);
}
void BM_RedactDigitDense(benchmark::State& state) {
  static const std::string text = digit_dense(1 << 20);
  run_redact(state, text);
}
void BM_RedactHostileDotted(benchmark::State& state) {
  static const std::string text = repeat("a.", 262144) + "@.";
  run_redact(state, text);
}
void BM_RedactHostileKeyHeaders(benchmark::State& state) {
  static const std::string text = repeat("-----BEGIN PRIVATE KEY-----", 262144);
  run_redact(state, text);
}
void BM_RedactHostileSpacedDigits(benchmark::State& state) {
  static const std::string text = repeat("1 ", 262144) + "x";
  run_redact(state, text);
}
void BM_RedactHostileKeyRuns(benchmark::State& state) {
  static const std::string text = repeat("_sk-", 262144);
  run_redact(state, text);
}
void BM_RedactHostileLocalParts(benchmark::State& state) {
  static const std::string text = repeat("a@", 262144);
  run_redact(state, text);
}

// A 16 KiB chat body in the common messages shape, with a tool call.
std::string chat_body() {
  qvn::Json body = qvn::Json::object();
  body["model"] = "m";
  body["system"] = "You are a careful assistant. Answer briefly.";
  body["messages"] = qvn::Json::array();
  std::string chunk = prose(1400, true);
  for (int i = 0; i < 10; ++i) {
    qvn::Json m = qvn::Json::object();
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    m["content"] = chunk;
    body["messages"].push_back(m);
  }
  qvn::Json call = qvn::Json::object();
  call["id"] = "call_1";
  call["type"] = "function";
  call["function"] = {{"name", "lookup"},
                      {"arguments", R"({"query":"orders for bob@corp.io","limit":20})"}};
  body["messages"][9]["tool_calls"] = qvn::Json::array({call});
  return qvn::write_json(body).value();
}

// Device-side inspection of one body: parse, walk, mask and count every item, categories.
void BM_InspectChatBody16KiB(benchmark::State& state) {
  static const std::string body = chat_body();
  for (auto _ : state) {
    auto parsed = qvn::read_json(body);
    auto items = extract_prompt_items(parsed->value);
    RedactionCounts counts;
    std::size_t categories = 0;
    for (const PromptItem& item : items) {
      benchmark::DoNotOptimize(redact_text(item.text, counts));
      categories += leak_categories(item.text).size();
    }
    benchmark::DoNotOptimize(device_finding_counts(counts));
    benchmark::DoNotOptimize(categories);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

// Reading a chat body as the proxy reads one: an 8 KiB prompt in one message, and the 16 KiB
// body of ten messages; the argument is the length from which value strings are decoded apart
// from the tree's parser (0: never).
std::string one_message_body(std::size_t bytes) {
  std::string content = prose(bytes, false);
  qvn::Json body = {{"model", "m"},
                    {"messages", qvn::Json::array({{{"role", "user"}, {"content", content}}})}};
  return qvn::write_json(body).value();
}

void run_read(benchmark::State& state, const std::string& body) {
  qvn::JsonReadOptions options;
  options.long_string_bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(qvn::read_json(body, options));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
void BM_ReadChatBody8KiB(benchmark::State& state) {
  static const std::string body = one_message_body(8192);
  run_read(state, body);
}
void BM_ReadChatBody16KiB(benchmark::State& state) {
  static const std::string body = chat_body();
  run_read(state, body);
}

void BM_ExtractPromptItems16KiB(benchmark::State& state) {
  static const std::string body = chat_body();
  static const qvn::Json parsed = qvn::read_json(body).value().value;
  for (auto _ : state) benchmark::DoNotOptimize(extract_prompt_items(parsed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

void BM_RedactRequestBody16KiB(benchmark::State& state) {
  static const std::string body = chat_body();
  for (auto _ : state) {
    benchmark::DoNotOptimize(redact_request_body(body, [](std::string_view t) {
      RedactionCounts scratch;
      return redact_text(t, scratch);
    }));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

// A tool call whose arguments hold 16,000 distinct card numbers as keys, all masked to the
// same text: each masked key takes the next free " (n)" suffix.
void BM_RedactToolCallClashingKeys(benchmark::State& state) {
  static const qvn::Json call = [] {
    qvn::Json arguments = qvn::Json::object();
    for (int i = 0; i < 16000; ++i) {
      char key[24];
      std::snprintf(key, sizeof key, "4%011d1111", i);
      arguments[key] = i;
    }
    return qvn::Json{{"type", "function_call"}, {"arguments", arguments}};
  }();
  for (auto _ : state) benchmark::DoNotOptimize(redact_tool_call_value(call));
}

void BM_FindSecretTokenProse(benchmark::State& state) {
  static const std::string text = prose(1 << 20, false);
  for (auto _ : state) benchmark::DoNotOptimize(find_secret_token(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_PromptLike16KiB(benchmark::State& state) {
  qvn::Json body = qvn::Json::object();
  body["payload"] = qvn::Json::array();
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) body["payload"].push_back({{"k", prose(80, false)}, {"n", i}});
  for (auto _ : state) benchmark::DoNotOptimize(find_prompt_like_strings(body, 12));
}

BENCHMARK(BM_RedactProseFindingPerKiB);
BENCHMARK(BM_RedactProseClean);
BENCHMARK(BM_RedactDigitDense);
BENCHMARK(BM_RedactHostileDotted);
BENCHMARK(BM_RedactHostileKeyHeaders);
BENCHMARK(BM_RedactHostileSpacedDigits);
BENCHMARK(BM_RedactHostileKeyRuns);
BENCHMARK(BM_RedactHostileLocalParts);
BENCHMARK(BM_InspectChatBody16KiB);
BENCHMARK(BM_ExtractPromptItems16KiB);
BENCHMARK(BM_ReadChatBody8KiB)->Arg(0)->Arg(256)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_ReadChatBody16KiB)->Arg(0)->Arg(256)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_RedactRequestBody16KiB);
BENCHMARK(BM_RedactToolCallClashingKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindSecretTokenProse);
BENCHMARK(BM_PromptLike16KiB);

}  // namespace

BENCHMARK_MAIN();
