// Costs of the interception checks that the shell's health poll and `status` run:
// the port probes (bounded by 150 ms and 1 s; a server that answers at once should cost
// well under a millisecond on loopback) and one tool run (coverage runs up to four tools
// plus one certutil listing per NSS database).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/coverage.hpp"
#include "qvnimbrel/intercept/tools.hpp"

namespace {

using namespace qvn::intercept;

int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A user id whose proxy and PAC ports are both free, with listeners on them.
struct LivePorts {
  std::uint32_t uid = 0;
  int proxy = -1, pac = -1;
  LivePorts() {
    for (std::uint32_t n = 3700; n > 3500 && pac < 0; --n) {
      uid = 80000 + n;
      proxy = listen_on(qvn::config::agent_ports(uid).proxy);
      pac = proxy < 0 ? -1 : listen_on(qvn::config::agent_ports(uid).pac);
      if (pac < 0 && proxy >= 0) ::close(std::exchange(proxy, -1));
    }
  }
  ~LivePorts() {
    if (proxy >= 0) ::close(proxy);
    if (pac >= 0) ::close(pac);
  }
};

void BM_ProbeAgentPorts_NothingListening(benchmark::State& state) {
  std::uint32_t uid;
  {
    LivePorts free_pair;
    uid = free_pair.uid;
  }
  Platform platform;
  platform.uid = uid;
  for (auto _ : state) benchmark::DoNotOptimize(probe_agent_ports(platform));
}
BENCHMARK(BM_ProbeAgentPorts_NothingListening)->Unit(benchmark::kMicrosecond);

void BM_ProbeAgentPorts_LivePacServer(benchmark::State& state) {
  LivePorts ports;
  if (ports.pac < 0) {
    state.SkipWithError("no free loopback ports");
    return;
  }
  std::atomic<bool> stop{false};
  const std::string reply =
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n// quorvel-user: " + std::to_string(ports.uid) +
      "\nfunction FindProxyForURL(){}\n";
  std::thread pac_server([&] {
    while (!stop) {
      int conn = ::accept4(ports.pac, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      char buf[1024];
      (void)::recv(conn, buf, sizeof buf, 0);
      (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  });
  std::thread proxy_drain([&] {
    while (!stop) {
      int conn = ::accept4(ports.proxy, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) ::close(conn);
    }
  });
  Platform platform;
  platform.uid = ports.uid;
  for (auto _ : state) {
    AgentPortsProbe result = probe_agent_ports(platform);
    if (!result.pac_serving || !result.proxy_listening) state.SkipWithError("probe failed");
  }
  stop = true;
  ::shutdown(ports.pac, SHUT_RDWR);
  ::shutdown(ports.proxy, SHUT_RDWR);
  pac_server.join();
  proxy_drain.join();
}
BENCHMARK(BM_ProbeAgentPorts_LivePacServer)->Unit(benchmark::kMicrosecond);

void BM_RunTool_True(benchmark::State& state) {
  Platform platform = Platform::current();
  for (auto _ : state) benchmark::DoNotOptimize(run_tool("true", {}, platform));
}
BENCHMARK(BM_RunTool_True)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
