// A loopback HTTP server for the HTTP client's tests: answers each connection with a scripted
// reply, plain or over TLS, and records the requests it received. Kept alive, it serves every
// connection on a thread of its own and answers request after request on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace qvn::http::testing {

// What the server does with one request: wait, send `first`, wait again, send `rest`, close.
struct Script {
  Script(std::chrono::milliseconds before, std::string first_bytes,
         std::chrono::milliseconds between = {}, std::string rest_bytes = {})
      : stall_before(before),
        first(std::move(first_bytes)),
        stall_between(between),
        rest(std::move(rest_bytes)) {}

  std::chrono::milliseconds stall_before;
  std::string first;
  std::chrono::milliseconds stall_between;
  std::string rest;
};

inline std::string reply_text(int status, const std::string& body,
                              const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

// The same reply for a connection that stays open for the next request.
inline std::string kept_reply_text(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A listening socket on 127.0.0.1 at a port the kernel chose, and that port.
inline std::pair<int, std::uint16_t> listen_on_loopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

class LoopbackServer {
 public:
  using Handler = std::function<Script(const std::string& request)>;

  enum class Connections { one_request, kept_alive };

  // `tls` (borrowed, may be null) makes this an HTTPS server.
  explicit LoopbackServer(Handler handler, SSL_CTX* tls = nullptr,
                          Connections connections = Connections::one_request)
      : handler_(std::move(handler)),
        tls_(tls),
        kept_alive_(connections == Connections::kept_alive) {
    // A client that hangs up mid-reply must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    std::tie(fd_, port_) = listen_on_loopback(16);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    answered_cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : connection_threads_) t.join();
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(const std::string& path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://" + (tls_ ? "localhost" : "127.0.0.1") + ":" +
           std::to_string(port_) + path;
  }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Connections accepted so far.
  int connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }

  // Waits until `count` scripts have been played to their end (their last bytes written), or
  // the server stops.
  void wait_for_answers(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    answered_cv_.wait(lock, [&] { return stopping_ || answered_ >= count; });
  }

 private:
  void serve() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
      }
      if (!(p.revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++accepted_;
        if (kept_alive_) open_.push_back(c);
      }
      if (kept_alive_) {
        connection_threads_.emplace_back([this, c] {
          answer(c);
          std::lock_guard<std::mutex> lock(mutex_);
          std::erase(open_, c);
          ::close(c);
        });
        continue;
      }
      answer(c);
      ::close(c);
    }
  }

  // Sleeps for `d` unless the server is stopping; false when it is.
  bool stall(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, d, [this] { return stopping_; });
  }

  void answer(int c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    auto read_some = [&](char* buf, int n) {
      return ssl ? SSL_read(ssl, buf, n) : ::read(c, buf, n);
    };
    auto write_all = [&](const std::string& s) {
      size_t off = 0;
      while (off < s.size()) {
        int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                    : static_cast<int>(::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL));
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    };

    std::string request;
    char buf[4096];
    for (bool more = true; more; more = kept_alive_) {
      size_t head_end = std::string::npos;
      while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
        auto n = read_some(buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (head_end == std::string::npos) break;
      {
        size_t length = 0;
        auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
        while (request.size() < head_end + 4 + length) {
          auto n = read_some(buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        // What follows this request's body is the next request's.
        const size_t end = std::min(request.size(), head_end + 4 + length);
        std::string received(request.data(), end);
        request.erase(0, end);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(received);
        }
        Script script = handler_(received);
        if (stall(script.stall_before)) {
          write_all(script.first);
          if (stall(script.stall_between)) write_all(script.rest);
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++answered_;
        }
        answered_cv_.notify_all();
      }
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  Handler handler_;
  SSL_CTX* tls_;
  bool kept_alive_;
  int accepted_ = 0;
  int answered_ = 0;
  std::vector<int> open_;  // kept-alive connections being served
  std::vector<std::thread> connection_threads_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable answered_cv_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace qvn::http::testing
