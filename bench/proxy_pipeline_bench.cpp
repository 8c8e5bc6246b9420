// The on-device part of an inspected request: decode, assemble, fold, rewrite.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/pipeline/body_decoding.hpp"
#include "qvnimbrel/pipeline/decision.hpp"
#include "qvnimbrel/pipeline/prompt_assembly.hpp"

using namespace qvn;
using namespace qvn::pipeline;
using namespace qvn::proxy;

namespace {

// Builds a chat request body of `turns` messages alternating user and assistant, each carrying an
// email address and a phone number, then a final user message with a card number.
std::string chat_body(std::size_t turns) {
  Json messages = Json::array();
  for (std::size_t i = 0; i < turns; ++i) {
    messages.push_back({{"role", i % 2 ? "assistant" : "user"},
                        {"content",
                         "Here is the quarterly summary for the board meeting; contact "
                         "finance@corp.io or call 555-123-4567 with questions. Turn " +
                             std::to_string(i)}});
  }
  messages.push_back(
      {{"role", "user"}, {"content", "Charge 4111 1111 1111 1111 for the licence."}});
  return write_json(Json{{"model", "m"}, {"messages", messages}}).value();
}

std::string gzip(std::string_view in) {
  z_stream s{};
  // 16 + MAX_WBITS makes zlib write a gzip wrapper rather than a zlib one, at compression level 6.
  deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The extra 64 bytes over compressBound cover the gzip header and trailer, so the single
  // Z_FINISH call below can complete the stream.
  std::string out(compressBound(in.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  // Trims the buffer to the bytes deflate actually produced.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

void BM_InspectChat(benchmark::State& state) {
  // The body is built once outside the loop, so only assembly, folding and rewriting are timed.
  const std::string body = chat_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto prompt = assemble_prompt(body);
    guard::GuardVerdict verdict;
    verdict.decision = "allow";
    // A fixed "allow" verdict stands in for the guard's answer, so no guard call is measured.
    auto record = fold_verdict(prompt->findings, prompt->rewritable, verdict, false);
    auto rewritten = redacted_request_body(body, *prompt, record);
    benchmark::DoNotOptimize(rewritten);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_InspectChat)->Arg(1)->Arg(20)->Arg(200);

void BM_DecodeGzip(benchmark::State& state) {
  const std::string body = gzip(chat_body(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto decoded = decode_body(body, {Coding::gzip});
    benchmark::DoNotOptimize(decoded);
  }
  // Throughput here counts the compressed bytes, unlike BM_InspectChat, which counts the plain
  // body.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeGzip)->Arg(20)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
