// qvn-probe commands for the local CA and the intercepting proxy core:
//   ca-ensure                 create or reuse the CA in $HOME/.mitmproxy and load it as the
//                             interception authority; prints "ok"
//   proxy-core [options]      runs the proxy core with a trivial hook until SIGTERM/SIGINT;
//                             prints "listening on ADDRESS:PORT" once bound

#include <pthread.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdio>
#include <thread>

#include "probe.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/ca/authority.hpp"
#include "qvnimbrel/ca/local_ca.hpp"
#include "qvnimbrel/proxy/server.hpp"
#include "qvnimbrel/proxy/websocket_observer.hpp"

namespace qvn::probe {
namespace {

using namespace qvn::proxy;

// Creates or reuses the default local CA, then loads its certificate and key PEM as the
// interception authority. A failure in the first step is passed back unchanged.
Result<std::shared_ptr<ca::InterceptionAuthority>> load_authority() {
  auto local = ca::ensure_default_ca();
  if (!local) return local.error();
  return ca::load_mitm_authority(local->cert_pem, local->key_pem);
}

bool host_matches(const std::vector<std::string>& hosts, std::string_view host) {
  for (const auto& h : hosts) {
    if (host == h) return true;
    if (host.size() > h.size() && host.substr(host.size() - h.size()) == h &&
        host[host.size() - h.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

int ca_ensure(const Args& args) {
  if (!args.empty()) return usage_error("qvn-probe ca-ensure");
  auto authority = load_authority();
  if (!authority) return fail(authority.error().message);
  std::printf("ok\n");
  return 0;
}

int proxy_core(Args args) {
  std::string listen = "127.0.0.1:0";
  std::string answer_path;
  std::string set_header;
  std::string threads_text = "2";  // 0: one per processor
  std::string idle_text;
  std::string read_timeout_text;
  std::vector<std::string> intercept;
  take_option(args, "--listen", listen);
  take_option(args, "--answer-path", answer_path);
  take_option(args, "--set-header", set_header);
  take_option(args, "--threads", threads_text);
  take_option(args, "--idle-timeout", idle_text);
  take_option(args, "--read-timeout", read_timeout_text);
  bool read_body = take_flag(args, "--read-body");
  // --intercept may repeat; each pass takes one occurrence until none is left.
  for (std::string host; take_option(args, "--intercept", host);) intercept.push_back(host);
  if (!args.empty()) {
    return usage_error(
        "qvn-probe proxy-core [--listen ADDR] [--intercept HOST]... [--answer-path PATH] "
        "[--read-body] [--set-header NAME:VALUE] [--threads N] [--idle-timeout S] "
        "[--read-timeout S]");
  }
  unsigned threads = 2;
  // from_chars leaves threads untouched when the text is not a number, so bad input keeps 2.
  // Trailing characters are ignored, so "4x" gives 4.
  std::from_chars(threads_text.data(), threads_text.data() + threads_text.size(), threads);

  log::init("error");
  raise_open_file_limit();
  auto authority = load_authority();
  if (!authority) return fail(authority.error().message);

  // Signals are taken by a thread of our own; every other thread blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // The mask is set before the server and the waiter thread are created, so they inherit it.
  // SIGTERM and SIGINT are then taken only by the sigwait call below instead of ending the
  // process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ProxyConfig config;
  config.listen = listen;
  config.connection_threads = threads;
  if (!idle_text.empty()) {
    unsigned idle = 0;
    std::from_chars(idle_text.data(), idle_text.data() + idle_text.size(), idle);
    // One idle value sets both the client idle and the handshake timeouts. Zero or unparsable text
    // leaves the config defaults.
    if (idle > 0) config.client_idle_timeout_s = config.handshake_timeout_s = idle;
  }
  if (!read_timeout_text.empty()) {
    unsigned read_timeout = 0;
    std::from_chars(read_timeout_text.data(), read_timeout_text.data() + read_timeout_text.size(),
                    read_timeout);
    if (read_timeout > 0) config.read_timeout_s = read_timeout;
  }
  config.authority = *authority;
  config.should_intercept = [intercept](std::string_view host) {
    return host_matches(intercept, host);
  };
  std::string header_name, header_value;
  // The header is split at the first colon, so A:b:c sets header A to b:c, and the value keeps any
  // leading space. Text without a colon sets no header.
  if (auto colon = set_header.find(':'); colon != std::string::npos) {
    header_name = set_header.substr(0, colon);
    header_value = set_header.substr(colon + 1);
  }
  config.on_request = [answer_path, read_body, header_name,
                       header_value](ProxyRequest& request) -> Awaitable<Outcome> {
    // A request whose path equals --answer-path is answered locally with 403 and never forwarded.
    // This check comes first, so such requests get no added header and no body read.
    if (!answer_path.empty() && request.head.path() == answer_path) {
      Response blocked;
      blocked.status = 403;
      blocked.headers.add("content-type", "application/json");
      blocked.body = R"({"error":"blocked by qvn-probe"})";
      co_return Answer{std::move(blocked)};
    }
    if (!header_name.empty()) request.head.headers.set(header_name, header_value);
    if (read_body && request.has_body()) {
      // Reads at most std::size_t(64) << 20 bytes, which is 67,108,864 bytes. A body error becomes
      // a 413 reply carrying the error text.
      auto body = co_await request.read_body(std::size_t(64) << 20);
      if (auto* error = std::get_if<BodyError>(&body)) {
        Response refused;
        refused.status = 413;
        refused.body = std::string(body_error_text(*error));
        co_return Answer{std::move(refused)};
      }
    }
    co_return Forward{};
  };
  config.on_websocket = log_websocket_frame;

  boost::asio::io_context io;
  auto server = ProxyServer::bind(io, std::move(config));
  if (!server) return fail("proxy run: " + server.error().message);
  // The listening line is flushed at once so a parent process can read the bound address. This
  // matters when the default port 0 lets the system choose the port.
  std::printf("listening on %s\n", (*server)->local_address().c_str());
  std::fflush(stdout);

  ProxyServer* raw = server->get();
  std::thread waiter([raw, stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    raw->stop();
  });
  // run(1) blocks the main thread until the server stops, normally when the waiter calls stop
  // after a signal.
  auto served = raw->run(1);
  if (waiter.joinable()) {
    // The waiter may still be in sigwait if run returned on its own. Sending it SIGTERM, which it
    // has blocked, makes sigwait return, so join does not wait forever.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
  }
  if (!served) return fail("proxy run: " + served.error().message);
  return 0;
}

ProbeCommand ca_ensure_cmd("ca-ensure", "", ca_ensure);
ProbeCommand proxy_core_cmd(
    "proxy-core",
    "[--listen ADDR] [--intercept HOST]... [--answer-path PATH] [--read-body] "
    "[--set-header NAME:VALUE] [--threads N] [--idle-timeout S] [--read-timeout S]",
    [](const Args& args) { return proxy_core(args); });

}  // namespace
}  // namespace qvn::probe
