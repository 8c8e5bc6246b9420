// A small HTTPS load client for the proxy comparison (bench/pipeline_load.py drives it).
//
//   load_client --host NAME --port N [--proxy PORT] [--conns C] [--requests N | --seconds S]
//               [--mode chat|get] [--path /x] [--body-bytes 8192] [--first-serial K]
//               [--fresh 1]
//   load_client --host NAME --port N --targets P1,P2,... --interval S --requests N [...]
//
// Each of C threads holds one kept-alive TLS connection to NAME:N, through an HTTP CONNECT
// tunnel of the proxy at 127.0.0.1:PORT when --proxy is given, else straight to 127.0.0.1:N.
// In chat mode every request carries a chat body of its own (a counter at its start), so that
// no cache on the way can answer it. Loopback only; the peer certificate is not checked (both
// ends are the bench's own). With --fresh 1 each request goes on a connection of its own
// (connect, CONNECT, TLS handshake, one request, close), which is what a proxy's cost per
// accepted connection shows in. Prints one line of key=value figures: requests, errors, seconds,
// rps, p50_ms, p99_ms, bytes (response bodies), mib_s.
//
// With --targets (proxy ports, 0 for straight to NAME:N) the client is sparse, the way a person
// prompts: one kept-alive connection per target, opened and warmed first (--warm requests each,
// two unless given; not counted), then every S seconds one request on each target in turn (the
// first target rotates), N times. Prints one line per target in the order given: target,
// requests, errors, p50_ms, mean_ms, p90_ms, max_ms. Each request's serial starts at K
// (--first-serial), so that runs in one proxy's life do not send the same bodies twice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "api.openai.com";
  int port = 443;
  int proxy = 0;
  int conns = 1;
  long requests = 0;
  double seconds = 0;
  std::string mode = "chat";
  std::string path = "/v1/chat/completions";
  std::size_t body_bytes = 8192;
  long first_serial = 0;
  std::vector<int> targets;  // sparse mode: proxy ports, 0 for direct
  double interval = 0;
  int warm = 2;        // sparse mode: requests per target before the counted ones
  bool fresh = false;  // a connection of its own for every request
};

struct Totals {
  std::mutex lock;
  std::vector<double> latencies_ms;
  long errors = 0;
  unsigned long long bytes = 0;
};

class Connection {
 public:
  explicit Connection(SSL_CTX* ctx) : ctx_(ctx) {}
  ~Connection() { close_all(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open(const Options& o) {
    close_all();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.proxy ? o.proxy : o.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (o.proxy) {
      std::string connect = "CONNECT " + o.host + ":" + std::to_string(o.port) +
                            " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                            "\r\n\r\n";
      if (::send(fd_, connect.data(), connect.size(), 0) != static_cast<ssize_t>(connect.size()))
        return false;
      std::string head;
      char c;
      while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd_, &c, 1, 0) != 1) return false;
        head.push_back(c);
      }
      if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0)
        return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, o.host.c_str());
    return SSL_connect(ssl_) == 1;
  }

  bool send_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      int n = SSL_write(ssl_, data.data() + done,
                        static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one response; returns its body length, or -1 on failure or a status other than 200.
  long long read_response() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return -1;
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    bool ok = head.compare(9, 3, "200") == 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    long long total = 0;
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return -1;
        unsigned long long size = std::strtoull(buf_.c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        if (!skip(size + 2)) return -1;
        if (size == 0) break;
        total += static_cast<long long>(size);
      }
    } else {
      std::size_t at = lower.find("content-length:");
      unsigned long long size =
          at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
      if (!skip(size)) return -1;
      total = static_cast<long long>(size);
    }
    return ok ? total : -1;
  }

 private:
  bool fill() {
    char chunk[65536];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool skip(unsigned long long n) {
    while (buf_.size() < n) {
      n -= buf_.size();
      buf_.clear();
      if (!fill()) return false;
    }
    buf_.erase(0, n);
    return true;
  }
  void close_all() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buf_;
};

std::string chat_body(long serial, std::size_t bytes) {
  static const std::string sentence =
      "Please summarise the main arguments of the attached meeting notes in three short bullet "
      "points. ";
  std::string content = "Request " + std::to_string(serial) + ". ";
  while (content.size() < bytes) content += sentence;
  content.resize(bytes);
  return R"({"model":"m","messages":[{"role":"user","content":")" + content + R"("}]})";
}

std::string request_text(const Options& o, long serial) {
  std::string head =
      (o.mode == "chat" ? "POST " : "GET ") + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\n";
  if (o.mode != "chat") return head + "\r\n";
  std::string body = chat_body(serial, o.body_bytes);
  return head + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void worker(const Options& o, SSL_CTX* ctx, std::atomic<long>& next, Clock::time_point stop,
            Totals& totals) {
  Connection conn(ctx);
  bool open = false;
  std::vector<double> mine;
  long errors = 0;
  unsigned long long bytes = 0;
  for (;;) {
    long serial = next.fetch_add(1);
    if (o.requests > 0 && serial >= o.requests) break;
    if (o.seconds > 0 && Clock::now() >= stop) break;
    std::string text = request_text(o, o.first_serial + serial);
    // With --fresh a request's time includes its connection's.
    const auto opened_at = Clock::now();
    if (!open && !(open = conn.open(o))) {
      ++errors;
      continue;
    }
    auto started = o.fresh ? opened_at : Clock::now();
    long long got = conn.send_all(text) ? conn.read_response() : -1;
    if (got < 0) {
      ++errors;
      open = false;
      continue;
    }
    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    bytes += static_cast<unsigned long long>(got);
    if (o.fresh) open = false;  // the next open() closes this one
  }
  std::lock_guard<std::mutex> guard(totals.lock);
  totals.latencies_ms.insert(totals.latencies_ms.end(), mine.begin(), mine.end());
  totals.errors += errors;
  totals.bytes += bytes;
}

double at_quantile(std::vector<double> sorted, double q) {
  if (sorted.empty()) return 0.0;
  std::sort(sorted.begin(), sorted.end());
  return sorted[std::min(sorted.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

int run_sparse(const Options& base, SSL_CTX* ctx) {
  struct Target {
    Options o;
    std::unique_ptr<Connection> conn;
    bool open = false;
    std::vector<double> ms;
    long errors = 0;
  };
  std::vector<Target> targets;
  for (int port : base.targets) {
    Target t;
    t.o = base;
    t.o.proxy = port;
    t.conn = std::make_unique<Connection>(ctx);
    targets.push_back(std::move(t));
  }
  long serial = base.first_serial;
  auto one = [&](Target& t, bool counted) {
    if (!t.open && !(t.open = t.conn->open(t.o))) {
      if (counted) ++t.errors;
      return;
    }
    std::string text = request_text(t.o, serial++);
    auto started = Clock::now();
    bool ok = t.conn->send_all(text) && t.conn->read_response() >= 0;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!ok) {
      t.open = false;
      if (counted) ++t.errors;
    } else if (counted) {
      t.ms.push_back(ms);
    }
  };
  for (auto& t : targets)
    for (int i = 0; i < base.warm; ++i) one(t, false);
  auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(base.interval));
  auto tick = Clock::now() + interval;
  for (long k = 0; k < base.requests; ++k, tick += interval) {
    std::this_thread::sleep_until(tick);
    for (std::size_t i = 0; i < targets.size(); ++i)
      one(targets[(static_cast<std::size_t>(k) + i) % targets.size()], true);
  }
  long errors = 0;
  for (const auto& t : targets) {
    double mean = 0;
    for (double v : t.ms) mean += v;
    if (!t.ms.empty()) mean /= static_cast<double>(t.ms.size());
    std::printf(
        "target=%d requests=%zu errors=%ld p50_ms=%.3f mean_ms=%.3f p90_ms=%.3f max_ms=%.3f\n",
        t.o.proxy, t.ms.size(), t.errors, at_quantile(t.ms, 0.5), mean, at_quantile(t.ms, 0.9),
        at_quantile(t.ms, 1.0));
    errors += t.errors;
  }
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--host")
      o.host = value;
    else if (key == "--port")
      o.port = std::atoi(value.c_str());
    else if (key == "--proxy")
      o.proxy = std::atoi(value.c_str());
    else if (key == "--conns")
      o.conns = std::max(1, std::atoi(value.c_str()));
    else if (key == "--requests")
      o.requests = std::atol(value.c_str());
    else if (key == "--seconds")
      o.seconds = std::atof(value.c_str());
    else if (key == "--mode")
      o.mode = value;
    else if (key == "--path")
      o.path = value;
    else if (key == "--body-bytes")
      o.body_bytes = static_cast<std::size_t>(std::atol(value.c_str()));
    else if (key == "--first-serial")
      o.first_serial = std::atol(value.c_str());
    else if (key == "--warm")
      o.warm = std::max(0, std::atoi(value.c_str()));
    else if (key == "--interval")
      o.interval = std::atof(value.c_str());
    else if (key == "--fresh")
      o.fresh = std::atoi(value.c_str()) != 0;
    else if (key == "--targets") {
      for (std::size_t at = 0; at <= value.size();) {
        std::size_t comma = std::min(value.find(',', at), value.size());
        o.targets.push_back(std::atoi(value.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (o.requests <= 0 && o.seconds <= 0) o.requests = 100;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!o.targets.empty()) {
    int rc = run_sparse(o, ctx);
    SSL_CTX_free(ctx);
    return rc;
  }
  std::atomic<long> next{0};
  Totals totals;
  auto started = Clock::now();
  auto stop = started +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.conns; ++i)
    threads.emplace_back(worker, std::cref(o), ctx, std::ref(next), stop, std::ref(totals));
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  SSL_CTX_free(ctx);
  auto& lat = totals.latencies_ms;
  std::sort(lat.begin(), lat.end());
  auto at = [&](double q) {
    return lat.empty()
               ? 0.0
               : lat[std::min(lat.size() - 1,
                              static_cast<std::size_t>(q * static_cast<double>(lat.size())))];
  };
  std::printf(
      "requests=%zu errors=%ld seconds=%.3f rps=%.1f p50_ms=%.3f p99_ms=%.3f bytes=%llu "
      "mib_s=%.1f\n",
      lat.size(), totals.errors, elapsed, static_cast<double>(lat.size()) / elapsed, at(0.5),
      at(0.99), totals.bytes, static_cast<double>(totals.bytes) / elapsed / 1048576.0);
  return totals.errors == 0 ? 0 : 1;
}
