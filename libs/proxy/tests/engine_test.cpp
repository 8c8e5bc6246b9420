// The proxy engine in process, against fake upstreams on loopback: framing limits and errors,
// Expect: 100-continue, a WebSocket relay, a CONNECT tunnel passed through byte for byte, an
// upstream whose certificate fails verification, a TLS body cut short upstream, CONNECTs
// back to the proxy's own listener, another user's connections closed unread,
// close-on-exec on every socket of a served connection, and the drain at the end of serving.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qvnimbrel/ca/authority.hpp"
#include "qvnimbrel/ca/local_ca.hpp"
#include "qvnimbrel/proxy/server.hpp"
#include "qvnimbrel/proxy/websocket_observer.hpp"
#include "qvnimbrel/testing/descriptors.hpp"
#include "qvnimbrel/testing/drained_proxy.hpp"
#include "qvnimbrel/testing/loopback.hpp"
#include "qvnimbrel/testing/other_user.hpp"

namespace proxy = qvn::proxy;
using qvn::testing::descriptors_since;
using qvn::testing::NewDescriptors;
using qvn::testing::open_descriptors;

namespace {

// A loopback socket, closed with its owner.
struct Socket {
  int fd = -1;
  explicit Socket(int f = -1) : fd(f) {}
  Socket(Socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

Socket connect_to(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(port);
  EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval timeout{10, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return s;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until `done` holds for what was read, the peer closes, or 10 s pass.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done) {
  std::string got;
  char buf[4096];
  while (!done(got)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string read_head(int fd) {
  return read_until(fd,
                    [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
}

std::string read_to_end(int fd) {
  return read_until(fd, [](const std::string&) { return false; });
}

std::string read_bytes(int fd, std::size_t count) {
  return read_until(fd, [count](const std::string& s) { return s.size() >= count; });
}

// One upstream on a free loopback port that serves a single connection with `serve`.
class FakeUpstream {
 public:
  explicit FakeUpstream(std::function<void(int fd)> serve) {
    listener_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(0);
    ::bind(listener_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.fd, 4);
    socklen_t size = sizeof addr;
    ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      pollfd wait{listener_.fd, POLLIN, 0};
      if (::poll(&wait, 1, 10000) != 1) return;
      Socket conn(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      timeval timeout{10, 0};
      ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      accepted_ = true;
      serve(conn.fd);
    });
  }
  ~FakeUpstream() { join(); }

  std::uint16_t port() const { return port_; }
  // Valid once the serving thread ended (after the destructor or join()).
  bool accepted() const { return accepted_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  Socket listener_;
  std::uint16_t port_ = 0;
  bool accepted_ = false;
  std::thread thread_;
};

// The proxy engine on its own thread, stopped and joined with its owner.
class RunningProxy {
 public:
  explicit RunningProxy(proxy::ProxyConfig config) {
    config.listen = "127.0.0.1:0";
    config.connection_threads = 1;
    auto bound = proxy::ProxyServer::bind(io_, std::move(config));
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().message);
    server_ = std::move(*bound);
    thread_ = std::thread([this] { (void)server_->run(1); });
  }
  // As above, with upstream certificates checked against the CA in `trusted_pem` only, never
  // the machine's store (read while the proxy's TLS contexts are made).
  RunningProxy(proxy::ProxyConfig config, const std::filesystem::path& trusted_pem)
      : RunningProxy(trusting_only(std::move(config), trusted_pem)) {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  ~RunningProxy() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->local_port(); }

 private:
  static proxy::ProxyConfig trusting_only(proxy::ProxyConfig config,
                                          const std::filesystem::path& trusted_pem) {
    const std::filesystem::path empty = trusted_pem.parent_path() / "empty";
    std::filesystem::create_directories(empty);
    ::setenv("SSL_CERT_FILE", trusted_pem.c_str(), 1);
    ::setenv("SSL_CERT_DIR", empty.c_str(), 1);
    return config;
  }

  boost::asio::io_context io_;
  std::unique_ptr<proxy::ProxyServer> server_;
  std::thread thread_;
};

// A CA made in `dir` (name.pem, name.key), loaded as an interception authority.
std::shared_ptr<qvn::ca::InterceptionAuthority> test_authority(const std::filesystem::path& dir,
                                                               const std::string& name) {
  qvn::ca::FileKeyStore store(dir / (name + ".key"));
  auto made = qvn::ca::ensure_ca(dir / (name + ".pem"), dir / (name + ".key"), store);
  EXPECT_TRUE(made);
  if (!made) return nullptr;
  auto authority = qvn::ca::load_mitm_authority(made->cert_pem, made->key_pem);
  EXPECT_TRUE(authority);
  return authority ? *authority : nullptr;
}

// A client's TLS session through a CONNECT tunnel of the proxy to `target`, named `sni`; the
// certificate the proxy shows is not checked.
class TunnelClient {
 public:
  TunnelClient(std::uint16_t proxy_port, const std::string& target, const std::string& sni)
      : socket_(connect_to(proxy_port)) {
    send_all(socket_.fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    tunnel_head_ = read_head(socket_.fd);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, socket_.fd);
    SSL_set_tlsext_host_name(ssl_, sni.c_str());
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TunnelClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  const std::string& tunnel_head() const { return tunnel_head_; }
  bool connected() const { return connected_; }
  // Whether all of `bytes` went out.
  bool write(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // Reads until `done` holds for what was read or the session ends.
  std::string read_until(const std::function<bool(const std::string&)>& done) {
    std::string got;
    char buf[4096];
    while (!done(got)) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        ended_cleanly_ = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether the session ended with the proxy's close_notify (valid after a read reached the end).
  bool ended_cleanly() const { return ended_cleanly_; }

 private:
  Socket socket_;
  SSL_CTX* ctx_ = SSL_CTX_new(TLS_client_method());
  SSL* ssl_ = nullptr;
  std::string tunnel_head_;
  bool connected_ = false;
  bool ended_cleanly_ = false;
};

// Serves one TLS connection on `fd` as `name`, with a leaf from `authority`, by `serve`.
void serve_tls(int fd, qvn::ca::InterceptionAuthority& authority, const std::string& name,
               const std::function<void(SSL*)>& serve) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  auto leaf = authority.leaf_for(name);
  SSL_CTX_use_certificate(ctx, (*leaf)->x509());
  SSL_CTX_use_PrivateKey(ctx, authority.private_key());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) serve(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

std::string absolute(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace

TEST(ProxyEngine, RequestHeadsOverTheLimitAre431) {
  proxy::ProxyConfig config;
  config.header_limit = 1024;
  RunningProxy proxy(std::move(config));
  Socket client = connect_to(proxy.port());
  send_all(client.fd, "GET " + absolute(9, "/") + " HTTP/1.1\r\nX-Big: " + std::string(4000, 'a') +
                          "\r\n\r\n");
  std::string reply = read_to_end(client.fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 431 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
}

TEST(ProxyEngine, ExpectContinueIsAnsweredByTheProxyAndNotPassedOn) {
  std::string upstream_saw;
  FakeUpstream upstream([&](int fd) {
    upstream_saw = read_until(fd, [](const std::string& s) {
      auto end = s.find("\r\n\r\n");
      return end != std::string::npos && s.size() >= end + 4 + 5;
    });
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  RunningProxy proxy({});
  Socket client = connect_to(proxy.port());
  send_all(client.fd, "POST " + absolute(upstream.port(), "/x") +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
                          "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(read_head(client.fd), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(client.fd, "hello");
  std::string reply =
      read_until(client.fd, [](const std::string& s) { return s.ends_with("\r\n\r\nok"); });
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  upstream.join();
  EXPECT_EQ(upstream_saw.rfind("POST /x HTTP/1.1\r\n", 0), 0u) << upstream_saw;
  EXPECT_TRUE(upstream_saw.ends_with("\r\n\r\nhello")) << upstream_saw;
  EXPECT_EQ(upstream_saw.find("xpect"), std::string::npos) << upstream_saw;
}

TEST(ProxyEngine, MalformedChunkedBodiesAre400AndEndTheConnection) {
  struct Case {
    const char* name;
    const char* body;
  };
  for (const Case& c : {Case{"size not hex", "zz\r\nhello\r\n0\r\n\r\n"},
                        Case{"chunk longer than its size", "2\r\nhello\r\n0\r\n\r\n"}}) {
    FakeUpstream upstream([](int fd) { (void)read_to_end(fd); });
    RunningProxy proxy({});
    Socket client = connect_to(proxy.port());
    send_all(client.fd, "POST " + absolute(upstream.port(), "/") +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            c.body);
    std::string reply = read_to_end(client.fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << reply;
  }
}

namespace {

// A hook that refuses every request at once, without reading its body.
proxy::ProxyConfig refusing_config() {
  proxy::ProxyConfig config;
  config.should_intercept = [](std::string_view) { return true; };
  config.on_request = [](proxy::ProxyRequest&) -> proxy::Awaitable<proxy::Outcome> {
    proxy::Response refusal;
    refusal.status = 503;
    refusal.headers.add("Retry-After", "5");
    refusal.body = "busy";
    co_return proxy::Answer{std::move(refusal)};
  };
  return config;
}

constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 4\r\n"
    "Connection: close\r\n\r\nbusy";

std::string upload_head(std::string_view target, std::uint64_t length) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: chat.example\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Sends `size` bytes of body through `send`, a piece at a time; the bytes sent before a piece
// failed.
std::size_t upload(const std::function<bool(std::string_view)>& send, std::size_t size) {
  const std::string piece(64 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < size && send(std::string_view(piece).substr(0, size - sent))) {
    sent += std::min(piece.size(), size - sent);
  }
  return sent;
}

bool send_piece(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// An answer given before the request's body was read reaches a client that sends its body whole
// before it reads anything, over plain HTTP and in an intercepted TLS tunnel: the proxy reads
// and drops what the client still sends before it closes, where closing at once would reset
// the connection under the upload and the client would never see the answer.
TEST(ProxyEngine, AnEarlyAnswerReachesAClientThatUploadsItsBodyWholeFirst) {
  namespace fs = std::filesystem;
  ::signal(SIGPIPE, SIG_IGN);  // a reset under a TLS write must fail the test, not end it
  const fs::path dir =
      fs::temp_directory_path() / ("qvn-engine-linger-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  proxy::ProxyConfig config = refusing_config();
  config.authority = test_authority(dir, "proxy");
  ASSERT_TRUE(config.authority);
  RunningProxy proxy(std::move(config));
  // Far more than the socket buffers of both ends hold.
  constexpr std::size_t kBody = 24 << 20;

  {
    Socket client = connect_to(proxy.port());
    send_all(client.fd, upload_head(absolute(9, "/v1/chat"), kBody));
    const std::size_t sent =
        upload([&](std::string_view piece) { return send_piece(client.fd, piece); }, kBody);
    EXPECT_EQ(sent, kBody) << "plain: the upload was cut";
    EXPECT_EQ(read_to_end(client.fd), kRefusal);
  }
  {
    TunnelClient client(proxy.port(), "chat.example:443", "chat.example");
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.write(upload_head("/v1/chat", kBody)));
    const std::size_t sent =
        upload([&](std::string_view piece) { return client.write(piece); }, kBody);
    EXPECT_EQ(sent, kBody) << "TLS: the upload was cut";
    EXPECT_EQ(client.read_until([](const std::string&) { return false; }), kRefusal);
    EXPECT_TRUE(client.ended_cleanly());
  }
  fs::remove_all(dir);
}

// What a client still sends after such an answer is read and dropped for 2 s and 64 MiB at
// most: a client that floods on is cut once 64 MiB (and what the sockets' buffers hold) has
// gone, and one that trickles on is cut about 2 s after the answer.
TEST(ProxyEngine, AClientThatSendsOnAfterAnEarlyAnswerIsCut) {
  RunningProxy proxy(refusing_config());
  // What the two ends' socket buffers may hold on loopback beside what the proxy dropped.
  constexpr std::uint64_t kBuffers = std::uint64_t(16) << 20;
  for (const bool trickle : {false, true}) {
    Socket client = connect_to(proxy.port());
    send_all(client.fd, upload_head(absolute(9, "/v1/chat"), std::uint64_t(1) << 40));
    const auto start = std::chrono::steady_clock::now();
    const std::string piece(trickle ? 512 : 64 * 1024, 'x');
    const auto give_up = start + std::chrono::seconds(60);
    bool cut = false;
    std::uint64_t sent = 0;
    while (!cut && std::chrono::steady_clock::now() < give_up) {
      cut = !send_piece(client.fd, piece);
      if (!cut) sent += piece.size();
      if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(cut) << (trickle ? "trickling" : "flooding");
    if (trickle) {
      // 2 s, and the time the client takes to notice: well short of any longer linger.
      EXPECT_LT(took, std::chrono::seconds(5)) << "trickling";
    } else {
      EXPECT_LE(sent, (std::uint64_t(64) << 20) + kBuffers) << "flooding";
    }
  }
}

namespace {

// A hook that reads the body as the request handler does: the room it needs is eight times
// its length (a body and what inspecting it takes), and it answers 503 when no room came in
// time, else 200 with the room its request held once the body was read.
proxy::ProxyConfig reading_config(std::shared_ptr<proxy::MemoryBudget> budget) {
  proxy::ProxyConfig config;
  config.body_budget = std::move(budget);
  config.on_request = [](proxy::ProxyRequest& request) -> proxy::Awaitable<proxy::Outcome> {
    request.memory().set_need([](proxy::BodyLength body) { return 8 * body.most; });
    auto read = co_await request.read_body(std::size_t(4) << 20);
    proxy::Response answer;
    answer.status = std::holds_alternative<proxy::BodyError>(read) ? 503 : 200;
    answer.body = std::to_string(request.memory().held());
    co_return proxy::Answer{std::move(answer)};
  };
  return config;
}

// Reads one answer: its head and as many bytes of body as its Content-Length says.
std::string read_answer(int fd) {
  return read_until(fd, [](const std::string& got) {
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::size_t length = got.find("Content-Length: ");
    if (length == std::string::npos || length > end) return true;
    return got.size() >= end + 4 + std::stoul(got.substr(length + 16));
  });
}

}  // namespace

// A body's room does not depend on how its bytes arrive: a body that has passed the free
// bytes takes its room before it reads on, whether it came with its head in one write, after
// its head, or a byte at a time (its string's room grows by doubling from the first piece, and
// may hold far more than the free bytes before they are read). Beside a held budget, each of
// them finds no room and gets the same 503.
TEST(ProxyEngine, ABodysRoomDoesNotDependOnHowItsBytesArrive) {
  ::signal(SIGPIPE, SIG_IGN);
  auto budget = std::make_shared<proxy::MemoryBudget>(8 << 20, std::chrono::milliseconds(200));
  ASSERT_TRUE(budget->try_take(budget->large_room()));  // a staller holds the large share
  RunningProxy proxy(reading_config(budget));
  const std::string body(300 * 1024, 'x');
  const std::string head = upload_head(absolute(9, "/v1/chat"), body.size());
  enum class Arrival { one_write, head_first, byte_by_byte };
  std::vector<std::string> answers;
  for (const Arrival arrival : {Arrival::one_write, Arrival::head_first, Arrival::byte_by_byte}) {
    Socket client = connect_to(proxy.port());
    const int on = 1;
    ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The client sends while the answer is read: it may come before the body has been sent.
    std::thread sender([&] {
      if (arrival == Arrival::one_write) {
        (void)send_piece(client.fd, head + body);
        return;
      }
      if (!send_piece(client.fd, head)) return;
      if (arrival == Arrival::head_first) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)send_piece(client.fd, body);
        return;
      }
      for (std::size_t i = 0; i < body.size(); ++i) {
        if (!send_piece(client.fd, std::string_view(body).substr(i, 1))) return;
      }
    });
    answers.push_back(read_answer(client.fd));
    sender.join();
  }
  for (const std::string& answer : answers) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
  }
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
  EXPECT_EQ(budget->in_use(), budget->large_room());
}

namespace {

// Passes its body on as it is, and holds `room` once it has seen a byte of it.
class RoomyTransform final : public proxy::BodyTransform {
 public:
  explicit RoomyTransform(std::size_t room) : room_(room) {}
  std::size_t room_with(std::string_view next) override {
    seen_ = seen_ || !next.empty();
    return seen_ ? room_ : 0;
  }
  qvn::Result<std::string> update(std::string_view input) override { return std::string(input); }
  qvn::Result<std::string> finish() override { return std::string(); }

 private:
  std::size_t room_;
  bool seen_ = false;
};

proxy::ProxyConfig transforming_config(std::shared_ptr<proxy::MemoryBudget> budget,
                                       std::size_t room) {
  proxy::ProxyConfig config;
  config.body_budget = std::move(budget);
  config.on_request = [room](proxy::ProxyRequest&) -> proxy::Awaitable<proxy::Outcome> {
    proxy::Forward forward;
    forward.transform = std::make_shared<RoomyTransform>(room);
    co_return forward;
  };
  return config;
}

}  // namespace

// A streamed body's transform holds its room while the body goes through it, not while the
// answer streams: the room is taken before the first piece goes on, and given back once the
// body has ended while the upstream still holds the answer. With no room in time the client
// gets 503 and the upstream nothing.
TEST(ProxyEngine, ATransformsRoomIsHeldOnlyWhileTheBodyStreams) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr std::size_t kRoom = std::size_t(4) << 20;
  auto budget = std::make_shared<proxy::MemoryBudget>(16 << 20, std::chrono::milliseconds(200));
  std::promise<void> first_arrived;
  std::size_t held_while_streaming = 0;
  std::size_t held_before_the_answer = 0;
  FakeUpstream upstream([&](int fd) {
    std::string got = read_until(fd, [](const std::string& s) { return s.ends_with("first\r\n"); });
    held_while_streaming = budget->in_use();
    first_arrived.set_value();
    got += read_until(fd, [](const std::string& s) { return s.ends_with("0\r\n\r\n"); });
    held_before_the_answer = budget->in_use();
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  RunningProxy proxy(transforming_config(budget, kRoom));
  Socket client = connect_to(proxy.port());
  send_all(client.fd, upload_head(absolute(upstream.port(), "/x"), 11) + "first");
  first_arrived.get_future().wait();
  send_all(client.fd, "second");
  const std::string answer = read_answer(client.fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  upstream.join();
  EXPECT_EQ(held_while_streaming, kRoom);
  EXPECT_EQ(held_before_the_answer, 0u);
  EXPECT_EQ(budget->in_use(), 0u);

  ASSERT_TRUE(budget->try_take(budget->large_room()));
  std::string upstream_saw = "not connected";
  FakeUpstream refused([&](int fd) { upstream_saw = read_to_end(fd); });
  Socket second = connect_to(proxy.port());
  send_all(second.fd, upload_head(absolute(refused.port(), "/x"), 5) + "first");
  const std::string no_room = read_answer(second.fd);
  EXPECT_EQ(no_room.rfind("HTTP/1.1 503 ", 0), 0u) << no_room;
  EXPECT_NE(no_room.find("too many large request bodies at once"), std::string::npos) << no_room;
  refused.join();
  EXPECT_TRUE(upstream_saw.empty() || upstream_saw == "not connected") << upstream_saw;
  EXPECT_EQ(budget->in_use(), budget->large_room());
}

namespace {

// Stands for a decoder whose header is its body's first `header` bytes: it knows its room
// only once the header is whole and hands out nothing before; then it refuses the body, or
// passes on what follows the header. Says when it has taken its first piece.
class HeaderFirstTransform final : public proxy::BodyTransform {
 public:
  HeaderFirstTransform(std::size_t header, std::size_t room, bool refuses,
                       std::promise<void>& first_taken)
      : header_(header), room_(room), refuses_(refuses), first_taken_(first_taken) {}
  std::size_t room_with(std::string_view next) override {
    return seen_ + next.size() >= header_ ? room_ : 0;
  }
  qvn::Result<std::string> update(std::string_view input) override {
    if (seen_ == 0) first_taken_.set_value();
    const std::size_t before = seen_;
    seen_ += input.size();
    if (seen_ < header_) return std::string();
    if (refuses_) return qvn::Error("the header asks for more than is allowed");
    return std::string(input.substr(before < header_ ? header_ - before : 0));
  }
  qvn::Result<std::string> finish() override {
    if (seen_ < header_) return qvn::Error("the body ended inside its header");
    return std::string();
  }

 private:
  std::size_t header_;
  std::size_t room_;
  bool refuses_;
  std::promise<void>& first_taken_;
  std::size_t seen_ = 0;
};

}  // namespace

// A transformed body sends nothing upstream, its request head included, until its header is
// whole and its room held: a body whose first piece is shorter than its header, refused at
// the header or finding no room in time, leaves the upstream with nothing. One that goes on
// reaches it whole.
TEST(ProxyEngine, NothingGoesUpstreamBeforeATransformsHeaderAndRoom) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr std::size_t kHeader = 6;
  const struct {
    const char* what;
    bool refuses;
    bool room_taken_by_others;
    const char* status;
  } cases[] = {
      {"refused at the header", true, false, "HTTP/1.1 502 "},
      {"no room in time", false, true, "HTTP/1.1 503 "},
      {"goes on", false, false, "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    auto budget = std::make_shared<proxy::MemoryBudget>(16 << 20, std::chrono::milliseconds(200));
    if (c.room_taken_by_others) {
      ASSERT_TRUE(budget->try_take(budget->large_room()));
    }
    std::promise<void> first_taken;
    proxy::ProxyConfig config;
    config.body_budget = budget;
    config.on_request = [&](proxy::ProxyRequest&) -> proxy::Awaitable<proxy::Outcome> {
      proxy::Forward forward;
      forward.transform = std::make_shared<HeaderFirstTransform>(kHeader, std::size_t(4) << 20,
                                                                 c.refuses, first_taken);
      co_return forward;
    };
    std::string upstream_saw;
    FakeUpstream upstream([&](int fd) {
      upstream_saw = read_until(fd, [](const std::string& s) { return s.ends_with("0\r\n\r\n"); });
      if (!upstream_saw.empty()) send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    RunningProxy proxy(std::move(config));
    Socket client = connect_to(proxy.port());
    const std::string body = "HEADERthe body";
    // The first byte comes with the request head, and is taken alone; the rest of the header
    // one byte at a time after it.
    send_all(client.fd, upload_head(absolute(upstream.port(), "/x"), body.size()) + body[0]);
    first_taken.get_future().wait();
    for (std::size_t i = 1; i < body.size(); ++i) send_all(client.fd, body.substr(i, 1));
    const std::string answer = read_answer(client.fd);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer;
    client = Socket();
    upstream.join();
    if (std::string_view(c.status) == "HTTP/1.1 200 ") {
      // The head, then the body after its header in chunks of whatever size they came.
      const std::size_t end = upstream_saw.find("\r\n\r\n");
      ASSERT_EQ(upstream_saw.rfind("POST /x HTTP/1.1\r\n", 0), 0u) << upstream_saw;
      ASSERT_NE(end, std::string::npos) << upstream_saw;
      std::string chunks = upstream_saw.substr(end + 4), went_on;
      while (!chunks.empty() && chunks != "0\r\n\r\n") {
        const std::size_t line = chunks.find("\r\n");
        const std::size_t size = std::stoul(chunks.substr(0, line), nullptr, 16);
        went_on += chunks.substr(line + 2, size);
        chunks.erase(0, line + 2 + size + 2);
      }
      EXPECT_EQ(went_on, "the body");
    } else {
      EXPECT_EQ(upstream_saw, "") << c.what;
    }
  }
}

TEST(ProxyEngine, WebSocketUpgradeIsRelayedAndObserved) {
  const std::string masked_hello = {'\x81',  '\x85',  '\x01',  '\x02',  '\x03', '\x04',
                                    'h' ^ 1, 'e' ^ 2, 'l' ^ 3, 'l' ^ 4, 'o' ^ 1};
  const std::string server_hi = {'\x81', '\x02', 'h', 'i'};
  std::string upstream_head, upstream_frame;
  FakeUpstream upstream([&](int fd) {
    upstream_head = read_head(fd);
    send_all(fd,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    upstream_frame = read_bytes(fd, masked_hello.size());
    send_all(fd, server_hi);
    (void)read_to_end(fd);
  });
  std::mutex mutex;
  std::vector<std::string> seen;
  proxy::ProxyConfig config;
  config.on_websocket = [&](const proxy::WsContext& context, const proxy::WsMessage& message) {
    std::lock_guard lock(mutex);
    seen.push_back(proxy::websocket_frame_line(context, message));
  };
  {
    RunningProxy proxy(std::move(config));
    Socket client = connect_to(proxy.port());
    send_all(client.fd, "GET " + absolute(upstream.port(), "/ws") +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string head = read_head(client.fd);
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
    send_all(client.fd, masked_hello);
    EXPECT_EQ(read_bytes(client.fd, server_hi.size()), server_hi);
  }
  upstream.join();
  EXPECT_NE(upstream_head.find("Upgrade: websocket\r\n"), std::string::npos) << upstream_head;
  EXPECT_EQ(upstream_frame, masked_hello);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("text"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("text"), std::string::npos) << seen[1];
}

TEST(ProxyEngine, ConnectToAHostNotInterceptedIsTunnelledByteForByte) {
  std::string sent;
  for (int i = 0; i < 4096; ++i) sent += static_cast<char>(i * 7 % 256);
  std::string upstream_got;
  FakeUpstream upstream([&](int fd) {
    upstream_got = read_to_end(fd);  // the client's half-close reaches the upstream
    send_all(fd, upstream_got);
  });
  proxy::ProxyConfig config;
  config.should_intercept = [](std::string_view) { return false; };
  RunningProxy proxy(std::move(config));
  Socket client = connect_to(proxy.port());
  const std::string target = "localhost:" + std::to_string(upstream.port());
  send_all(client.fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  EXPECT_EQ(read_head(client.fd), "HTTP/1.1 200 Connection established\r\n\r\n");
  send_all(client.fd, sent);
  ::shutdown(client.fd, SHUT_WR);
  EXPECT_EQ(read_to_end(client.fd), sent);
  upstream.join();
  EXPECT_EQ(upstream_got, sent);
}

TEST(ProxyEngine, EverySocketOfAServedConnectionIsCloseOnExec) {
  const std::set<int> before = open_descriptors();
  FakeUpstream upstream([](int fd) {
    send_all(fd, read_bytes(fd, 5));
    (void)read_to_end(fd);
  });
  proxy::ProxyConfig config;
  config.should_intercept = [](std::string_view) { return false; };
  RunningProxy proxy(std::move(config));
  Socket client = connect_to(proxy.port());
  const std::string target = "localhost:" + std::to_string(upstream.port());
  send_all(client.fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  EXPECT_EQ(read_head(client.fd), "HTTP/1.1 200 Connection established\r\n\r\n");
  send_all(client.fd, "hello");
  ASSERT_EQ(read_bytes(client.fd, 5), "hello");

  // The echo came back through the tunnel: the proxy's listener, the connection it accepted
  // and its upstream connection are open, beside this test's three sockets.
  const NewDescriptors found = descriptors_since(before);
  EXPECT_GE(found.sockets, 6);
  EXPECT_TRUE(found.inheritable.empty())
      << found.inheritable.size() << " new descriptors without close-on-exec";
  ::shutdown(client.fd, SHUT_WR);
}

TEST(ProxyEngine, AnUpstreamFailingVerificationIsA502) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("qvn-engine-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto proxy_ca = test_authority(dir, "proxy");
  auto other_ca = test_authority(dir, "other");
  ASSERT_TRUE(proxy_ca && other_ca);

  FakeUpstream upstream([&](int fd) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    auto leaf = other_ca->leaf_for("localhost");
    SSL_CTX_use_certificate(ctx, (*leaf)->x509());
    SSL_CTX_use_PrivateKey(ctx, other_ca->private_key());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    (void)SSL_accept(ssl);  // the proxy gives up on the certificate
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
  proxy::ProxyConfig config;
  config.authority = proxy_ca;
  config.should_intercept = [](std::string_view) { return true; };
  // The proxy trusts its own CA only; the upstream's certificate comes from another CA.
  RunningProxy proxy(std::move(config), dir / "proxy.pem");

  TunnelClient client(proxy.port(), "localhost:" + std::to_string(upstream.port()), "localhost");
  EXPECT_EQ(client.tunnel_head(), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(client.connected());
  client.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The 502 keeps the connection: read its head and its Content-Length of body.
  const std::string reply = client.read_until([](const std::string& got) {
    auto end = got.find("\r\n\r\n");
    auto length = got.find("Content-Length: ");
    if (end == std::string::npos || length == std::string::npos) return false;
    return got.size() >= end + 4 + std::stoul(got.substr(length + 16));
  });
  upstream.join();
  fs::remove_all(dir);

  EXPECT_EQ(reply.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Bad Gateway: TLS with localhost:" + std::to_string(upstream.port()) + ": "),
            std::string::npos)
      << reply;
}

// Inside a tunnel the upstream is the CONNECT target, so a request in absolute form naming
// another host is still seen by the hook as a request to the CONNECT target.
TEST(ProxyEngine, AnAbsoluteUriInATunnelIsSeenAsTheConnectTarget) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("qvn-engine-uri-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto authority = test_authority(dir, "proxy");
  ASSERT_TRUE(authority);

  std::mutex mutex;
  std::vector<std::string> seen;
  proxy::ProxyConfig config;
  config.authority = authority;
  config.should_intercept = [](std::string_view) { return true; };
  config.on_request = [&](proxy::ProxyRequest& request) -> proxy::Awaitable<proxy::Outcome> {
    {
      std::lock_guard lock(mutex);
      seen.push_back(request.head.uri + " " + std::string(request.head.uri_host()));
    }
    proxy::Response answer;
    answer.status = 204;
    co_return proxy::Answer{std::move(answer)};
  };
  RunningProxy proxy(std::move(config));

  TunnelClient client(proxy.port(), "chat.example:443", "chat.example");
  EXPECT_EQ(client.tunnel_head(), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(client.connected());
  client.write(
      "POST https://unmonitored.example/backend-api/x?y=1 HTTP/1.1\r\nHost: "
      "unmonitored.example\r\nContent-Length: 2\r\n\r\nhi");
  const std::string reply = client.read_until(
      [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  fs::remove_all(dir);

  EXPECT_EQ(reply.rfind("HTTP/1.1 204", 0), 0u) << reply;
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, std::vector<std::string>{"https://chat.example/backend-api/x?y=1 chat.example"});
}

// A response body delimited by the closing of the upstream connection is complete only when
// the upstream ended its TLS with close_notify; a TCP close without it cuts the body short,
// and the client must see it cut: no last chunk (HTTP/1.1), no close_notify (HTTP/1.0).
TEST(ProxyEngine, ATlsBodyCutWithoutCloseNotifyReachesTheClientCut) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("qvn-engine-cut-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto authority = test_authority(dir, "proxy");
  ASSERT_TRUE(authority);

  struct Case {
    const char* version;
    bool close_notify;
  };
  for (const Case& c : {Case{"HTTP/1.1", true}, Case{"HTTP/1.1", false}, Case{"HTTP/1.0", true},
                        Case{"HTTP/1.0", false}}) {
    SCOPED_TRACE(std::string(c.version) + (c.close_notify ? " with" : " without") +
                 " close_notify");
    FakeUpstream upstream([&](int fd) {
      serve_tls(fd, *authority, "localhost", [&](SSL* ssl) {
        std::string request;
        char buf[4096];
        for (int n; request.find("\r\n\r\n") == std::string::npos &&
                    (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
          request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\n\r\npart one";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        if (c.close_notify) SSL_shutdown(ssl);
        // A plain TCP end (FIN, not a reset), then wait for the proxy to let go.
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      });
    });
    proxy::ProxyConfig config;
    config.authority = authority;
    config.should_intercept = [](std::string_view) { return true; };
    RunningProxy proxy(std::move(config), dir / "proxy.pem");

    TunnelClient client(proxy.port(), "localhost:" + std::to_string(upstream.port()), "localhost");
    ASSERT_TRUE(client.connected());
    client.write(std::string("GET / ") + c.version + "\r\nHost: localhost\r\n\r\n");
    constexpr std::string_view kLastChunk = "0\r\n\r\n";
    const std::string reply = client.read_until([&](const std::string& got) {
      return got.size() >= kLastChunk.size() &&
             got.compare(got.size() - kLastChunk.size(), kLastChunk.size(), kLastChunk) == 0;
    });
    upstream.join();

    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    if (std::string_view(c.version) == "HTTP/1.1") {
      EXPECT_EQ(body, c.close_notify ? "8\r\npart one\r\n0\r\n\r\n" : "8\r\npart one\r\n");
    } else {
      EXPECT_EQ(body, "part one");
      EXPECT_EQ(client.ended_cleanly(), c.close_notify);
    }
  }
  fs::remove_all(dir);
}

// A CONNECT to any address that reaches the proxy's own listener is refused instead of
// looping back into the proxy: IPv4-mapped IPv6 forms of it and unspecified addresses too.
TEST(ProxyEngine, ConnectToTheProxysOwnListenerIsRefusedInEveryForm) {
  RunningProxy proxy(proxy::ProxyConfig{});
  const std::string port = std::to_string(proxy.port());
  for (const std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]", "0.0.0.0", "0", "[::]"}) {
    SCOPED_TRACE(host);
    Socket client = connect_to(proxy.port());
    send_all(client.fd, "CONNECT " + host + ":" + port + " HTTP/1.1\r\nHost: " + host + ":" + port +
                            "\r\n\r\n");
    EXPECT_EQ(read_head(client.fd).rfind("HTTP/1.1 502 ", 0), 0u);
  }
}

// The proxy speaks for this user (its hooks record prompts and ask the Engine with this user's
// key, and it connects upstream as this user), so another local user's connections are closed
// before anything of them is read: no reply, no hook call, no CONNECT or connection upstream,
// whether the request is a tunnel to a loopback listener, a tunnel to a name, or a plain
// proxy request. This process's own tunnel to the same listener goes through. Needs root to
// connect as another user.
TEST(ProxyEngine, AnotherUsersConnectionsAreClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  FakeUpstream upstream([](int fd) {
    send_all(fd, read_bytes(fd, 4));
    (void)read_to_end(fd);
  });
  std::atomic<int> hook_calls{0};
  std::atomic<int> filter_calls{0};
  proxy::ProxyConfig config;
  config.should_intercept = [&filter_calls](std::string_view) {
    ++filter_calls;
    return false;
  };
  config.on_request = [&hook_calls](proxy::ProxyRequest&) -> proxy::Awaitable<proxy::Outcome> {
    ++hook_calls;
    proxy::Response answer;
    answer.status = 204;
    co_return proxy::Answer{std::move(answer)};
  };
  RunningProxy proxy(std::move(config));
  const std::string port = std::to_string(upstream.port());
  const std::string requests[] = {
      "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
      "CONNECT localhost:" + port + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n",
      "POST http://127.0.0.1:" + port + "/v1/chat HTTP/1.1\r\nHost: 127.0.0.1:" + port +
          "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
  };
  // Exit status 0: every connection ended without a byte of reply.
  EXPECT_EQ(qvn::testing::exit_code_as_other_user([&] {
              for (const std::string& request : requests) {
                char reply[2048];
                if (qvn::testing::raw_exchange(proxy.port(), request, reply, sizeof reply) != 0) {
                  return 1;
                }
              }
              return 0;
            }),
            0);
  EXPECT_EQ(hook_calls.load(), 0);
  EXPECT_EQ(filter_calls.load(), 0);

  // The listener serves one connection: the echo shows it was this process's tunnel.
  Socket client = connect_to(proxy.port());
  send_all(client.fd, requests[0]);
  EXPECT_EQ(read_head(client.fd), "HTTP/1.1 200 Connection established\r\n\r\n");
  send_all(client.fd, "mine");
  EXPECT_EQ(read_bytes(client.fd, 4), "mine");
}

namespace {

using qvn::testing::DrainedProxy;

// The hook's answer: "done" after `delay`.
proxy::Awaitable<proxy::Outcome> answer_after(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  proxy::Response answer;
  answer.body = "done";
  co_return proxy::Answer{std::move(answer)};
}

// A hook that answers /slow after `slow`, anything else at once, and counts the slow requests
// it began. /decided is slow too, but has its outcome from the start (as if recording it took
// that long).
proxy::ProxyConfig answering_config(std::chrono::milliseconds slow, std::atomic<int>& slow_begun) {
  proxy::ProxyConfig config;
  config.on_request = [slow, &slow_begun](proxy::ProxyRequest& request) {
    const bool decided = request.head.target == "/decided";
    if (decided) {
      EXPECT_TRUE(request.mark_decided());
    }
    const bool is_slow = decided || request.head.target == "/slow";
    if (is_slow) slow_begun.fetch_add(1);
    return answer_after(is_slow ? slow : std::chrono::milliseconds(0));
  };
  return config;
}

constexpr std::string_view kFast =
    "GET http://drain.test/fast HTTP/1.1\r\nHost: drain.test\r\n\r\n";
constexpr std::string_view kSlow =
    "GET http://drain.test/slow HTTP/1.1\r\nHost: drain.test\r\n\r\n";

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The connection's next read: true when it is the end of the connection, not data or an error.
bool at_end(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 0;
}

}  // namespace

// A drain closes the listener and the connection that waits for its next request at once, lets
// the exchange in flight finish with "Connection: close", and completes when that one ended.
TEST(ProxyEngine, ADrainEndsIdleConnectionsAndLetsExchangesInFlightFinish) {
  std::atomic<int> slow_begun{0};
  DrainedProxy proxy(answering_config(std::chrono::milliseconds(300), slow_begun));
  Socket idle = connect_to(proxy.port());
  send_all(idle.fd, kFast);
  const std::string first =
      read_until(idle.fd, [](const std::string& s) { return s.ends_with("\r\n\r\ndone"); });
  ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
  Socket busy = connect_to(proxy.port());
  send_all(busy.fd, kSlow);
  ASSERT_TRUE(wait_until([&] { return slow_begun.load() == 1; }));

  auto drained = proxy.drain(std::chrono::seconds(60));
  EXPECT_TRUE(at_end(idle.fd)) << "the idle connection ends at once";
  const std::string reply = read_to_end(busy.fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\ndone")) << reply;
  // Ended by the last connection, long before its bound.
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(drained.get());

  Socket late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(proxy.port());
  EXPECT_NE(::connect(late.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "the listener is closed";
}

// At the bound, an exchange still waiting for the hook's outcome with its request read whole is
// answered 503 (nothing of it went on: the client may send it again) and its connection ends;
// one whose body still arrives, or whose outcome the hook already has, is cut without an
// answer. The drain completes with false.
TEST(ProxyEngine, ADrainAnswersOrCutsWhatIsStillInFlightAtTheBound) {
  std::atomic<int> slow_begun{0};
  DrainedProxy proxy(answering_config(std::chrono::seconds(60), slow_begun));
  Socket waiting = connect_to(proxy.port());
  send_all(waiting.fd, kSlow);
  Socket arriving = connect_to(proxy.port());
  send_all(arriving.fd,
           "POST http://drain.test/slow HTTP/1.1\r\nHost: drain.test\r\n"
           "Content-Length: 10\r\n\r\nabc");
  Socket decided = connect_to(proxy.port());
  send_all(decided.fd, "GET http://drain.test/decided HTTP/1.1\r\nHost: drain.test\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return slow_begun.load() == 3; }));

  auto drained = proxy.drain(std::chrono::milliseconds(200));
  EXPECT_FALSE(drained.get());
  const std::string reply = read_to_end(waiting.fd);
  EXPECT_EQ(reply,
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n"
            "Content-Type: application/json\r\nContent-Length: 69\r\nConnection: close\r\n\r\n"
            R"({"error":"Quorvel is restarting; nothing was sent — retry shortly"})");
  EXPECT_TRUE(at_end(arriving.fd)) << "the connection whose body still arrives is cut";
  EXPECT_TRUE(at_end(decided.fd)) << "the exchange being recorded is cut, not answered";
}
