// Costs behind the proxy's per-connection work: issuing a leaf (one CA signature), a leaf
// cache hit, and observing WebSocket bytes. Targets: a cache hit well under a microsecond;
// a miss tens of microseconds (one P-256 signature); observing at memory speed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qvnimbrel/ca/authority.hpp"
#include "qvnimbrel/ca/local_ca.hpp"
#include "qvnimbrel/proxy/websocket_observer.hpp"

namespace {

std::shared_ptr<qvn::ca::InterceptionAuthority> authority() {
  static std::shared_ptr<qvn::ca::InterceptionAuthority> auth = [] {
    char tmpl[] = "/tmp/qvn-bench-ca-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    qvn::ca::FileKeyStore store(dir / "key.pem");
    auto ca = qvn::ca::ensure_ca(dir / "cert.pem", dir / "key.pem", store);
    std::filesystem::remove_all(dir);
    if (!ca) std::abort();
    auto loaded = qvn::ca::load_mitm_authority(ca->cert_pem, ca->key_pem);
    if (!loaded) std::abort();
    return *loaded;
  }();
  return auth;
}

void BM_LeafIssue(benchmark::State& state) {
  auto auth = authority();
  std::size_t i = 0;
  for (auto _ : state) {
    auto leaf = auth->leaf_for("h" + std::to_string(i++) + ".bench.test");
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_LeafIssue);

void BM_LeafCacheHit(benchmark::State& state) {
  auto auth = authority();
  (void)auth->leaf_for("api.bench.test");
  for (auto _ : state) {
    auto leaf = auth->leaf_for("api.bench.test");
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_LeafCacheHit);

void BM_WsObserve(benchmark::State& state) {
  std::string frame;
  frame += static_cast<char>(0x82);
  frame += static_cast<char>(0x80 | 126);
  frame += static_cast<char>(0x10);
  frame += static_cast<char>(0x00);  // 4096-byte payload
  frame += "mask";
  frame += std::string(4096, 'x');
  std::string stream;
  for (int i = 0; i < 64; ++i) stream += frame;
  std::uint64_t seen = 0;
  qvn::proxy::WsFrameObserver obs([&](const qvn::proxy::WsMessage& m) { seen += m.payload_bytes; });
  for (auto _ : state) obs.feed(stream);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_WsObserve);

}  // namespace

BENCHMARK_MAIN();
