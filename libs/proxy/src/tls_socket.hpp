// A TLS stream over beast::tcp_stream that keeps little memory while a connection is idle:
// OpenSSL reads from and writes to byte queues of this stream (its own BIO type: the socket
// reads straight into the input queue, and the output queue is handed to the socket as it is,
// where memory BIOs zeroed, copied in and copied out again), the queues' memory is given back
// once drained, the record buffers are released between records (SSL_MODE_RELEASE_BUFFERS on
// the context), and socket reads are sized by recent traffic. A read that finds nothing at hand
// between exchanges waits for the socket's first byte alone and takes a queue only once bytes
// come, so an idle connection holds no read buffer. While a body streams
// (hold_buffers), the queues and record buffers are kept from one piece to the next instead.
// A read returns every record already at hand, not only the first.
// Included only by proxy_core.cpp.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace qvn::proxy::tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

inline error_code last_ssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return asio::ssl::error::stream_truncated;
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// The bytes OpenSSL reads: filled at the end by socket reads, taken from the front. Its
// memory moves only when room is made for a socket read, never while one is pending.
struct InputQueue {
  std::unique_ptr<char[]> mem;
  std::size_t cap = 0, begin = 0, end = 0;

  std::size_t size() const { return end - begin; }
  // Room for `n` more bytes at the end.
  char* room(std::size_t n) {
    if (begin == end) begin = end = 0;
    if (cap - end >= n) return mem.get() + end;
    const std::size_t kept = size();
    if (kept + n <= cap) {
      std::memmove(mem.get(), mem.get() + begin, kept);
    } else {
      const std::size_t grown = std::max(kept + n, 2 * cap);
      std::unique_ptr<char[]> bigger(new char[grown]);
      if (kept > 0) std::memcpy(bigger.get(), mem.get() + begin, kept);
      mem = std::move(bigger);
      cap = grown;
    }
    begin = 0;
    end = kept;
    return mem.get() + end;
  }
  void add(std::size_t n) { end += n; }
  void append(const void* data, std::size_t n) {
    std::memcpy(room(n), data, n);
    add(n);
  }
  std::size_t take(char* out, std::size_t n) {
    n = std::min(n, size());
    std::memcpy(out, mem.get() + begin, n);
    begin += n;
    return n;
  }
  // Gives the memory back when it is empty.
  void release() {
    if (size() == 0 && cap > 0) {
      mem.reset();
      cap = begin = end = 0;
    }
  }
};

// The BIO type over the queues: reads take from an InputQueue, writes append to a string.
namespace bio_detail {

inline int read_input(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  auto* in = static_cast<InputQueue*>(BIO_get_data(bio));
  if (in == nullptr || len <= 0) return 0;
  if (in->size() == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(in->take(out, static_cast<std::size_t>(len)));
}

inline int write_input(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* in = static_cast<InputQueue*>(BIO_get_data(bio));
  if (in == nullptr || len < 0) return -1;
  in->append(data, static_cast<std::size_t>(len));
  return len;
}

inline long control_input(BIO* bio, int cmd, long, void*) {
  auto* in = static_cast<InputQueue*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return in == nullptr ? 0 : static_cast<long>(in->size());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

inline int read_output(BIO* bio, char*, int) {
  BIO_clear_retry_flags(bio);
  BIO_set_retry_read(bio);
  return -1;
}

inline int write_output(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* out = static_cast<std::string*>(BIO_get_data(bio));
  if (out == nullptr || len < 0) return -1;
  out->append(data, static_cast<std::size_t>(len));
  return len;
}

inline long control_output(BIO* bio, int cmd, long, void*) {
  auto* out = static_cast<std::string*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return out == nullptr ? 0 : static_cast<long>(out->size());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

inline int create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

using BioRead = int (*)(BIO*, char*, int);
using BioWrite = int (*)(BIO*, const char*, int);
using BioControl = long (*)(BIO*, int, long, void*);

// A source/sink BIO type of our own; null when OpenSSL cannot make one.
inline BIO_METHOD* make_method(const char* name, BioRead read, BioWrite write, BioControl ctrl) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (m != nullptr) {
    BIO_meth_set_read(m, read);
    BIO_meth_set_write(m, write);
    BIO_meth_set_ctrl(m, ctrl);
    BIO_meth_set_create(m, create);
  }
  return m;
}

// Made once and never freed: every stream of the process uses them.
inline const BIO_METHOD* input_method() {
  static BIO_METHOD* method = make_method("qvn tls input", read_input, write_input, control_input);
  return method;
}

inline const BIO_METHOD* output_method() {
  static BIO_METHOD* method =
      make_method("qvn tls output", read_output, write_output, control_output);
  return method;
}

inline BIO* new_bio(const BIO_METHOD* method, void* data) {
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, data);
  return bio;
}

}  // namespace bio_detail

class TlsSocket {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;
  using lowest_layer_type = beast::tcp_stream;

  TlsSocket(beast::tcp_stream next, SSL_CTX* ctx) : next_(std::move(next)), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr) return;
    BIO* in = bio_detail::new_bio(bio_detail::input_method(), &in_);
    BIO* out = bio_detail::new_bio(bio_detail::output_method(), &out_);
    if (in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      SSL_free(ssl_);
      ssl_ = nullptr;
      return;
    }
    SSL_set_bio(ssl_, in, out);
  }
  ~TlsSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_; }
  SSL* native_handle() noexcept { return ssl_; }
  bool valid() const { return ssl_ != nullptr; }

  // Bytes that arrived before the handshake began (a ClientHello read with the CONNECT head).
  void feed(const void* data, std::size_t size) {
    if (size > 0) in_.append(data, size);
  }

  // Whether bytes from the peer are held here, read from the socket but not yet taken by a
  // read of the stream (a record begun, or data of a record already opened).
  bool has_input() const { return in_.size() > 0 || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

  // The pending output of OpenSSL, handed over as it is.
  std::string take_output() {
    std::string out;
    out.swap(out_);
    if (holding_) out_.reserve(out.capacity());
    return out;
  }

  // Gives back the input queue's memory once drained (a stream with no read pending, such as
  // a kept upstream connection, then holds none), unless a body streams.
  void release_read_bio() {
    if (!holding_) in_.release();
  }

  // Keeps the buffers from one read or write to the next while a body streams; on false,
  // gives back what grew meanwhile.
  void hold_buffers(bool hold) {
    if (hold == holding_ || ssl_ == nullptr) return;
    holding_ = hold;
    if (hold) {
      SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
      return;
    }
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    (void)SSL_free_buffers(ssl_);  // refused, harmlessly, while a record is half read
    release_read_bio();
    if (out_.empty()) std::string().swap(out_);
  }

  // Size of the next socket read: small while traffic is sparse, large while it streams.
  // Each read that comes back full makes the next one larger (2, then 16, then 64 KiB), so
  // that a request of a few KiB never takes the largest queue.
  std::size_t next_read_size() const { return kReadSizes[read_level_]; }
  void note_read(std::size_t got, std::size_t asked) {
    if (got < asked) {
      read_level_ = 0;
    } else if (read_level_ + 1 < std::size(kReadSizes)) {
      ++read_level_;
    }
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::buffer_size(*it) > 0) {
        first = *it;
        break;
      }
    }
    return asio::async_compose<Token, void(error_code, std::size_t)>(ReadOp{this, first}, token,
                                                                     next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    asio::const_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::buffer_size(*it) > 0) {
        first = *it;
        break;
      }
    }
    if (first.size() > kMaxWrite) first = asio::const_buffer(first.data(), kMaxWrite);
    return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp{this, first}, token,
                                                                     next_);
  }

 private:
  static constexpr std::size_t kMaxWrite = 64 * 1024;

  // Whether a read that finds nothing at hand waits for the first byte without a queue: not
  // while a body streams or reads come full, where the next bytes are as good as there.
  bool waits_unbuffered() const { return !holding_ && read_level_ == 0 && in_.size() == 0; }

  // Bytes the socket already holds, up to `n`, without waiting; 0 when none (an end or an
  // error is met again by the next read).
  std::size_t read_at_hand(char* into, std::size_t n) {
    ssize_t got = ::recv(next_.socket().native_handle(), into, n, MSG_DONTWAIT);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  // The failure a socket read ended with, if any.
  error_code read_failure(const error_code& ec) const {
    // A close_notify would have ended SSL_read before this socket read was asked for, so the
    // socket's end here cuts the TLS stream short: a peer's attack or failure, never the
    // normal end of a body delimited by the closing of the connection.
    if (ec == asio::error::eof && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
      return asio::ssl::error::stream_truncated;
    }
    return ec;
  }

  struct ReadOp {
    TlsSocket* s;
    asio::mutable_buffer buf;
    std::size_t asked = 0;  // a socket read into the input queue is pending
    bool waiting = false;   // a read of the first byte alone is pending

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (waiting) {
        waiting = false;
        const std::size_t want = s->next_read_size();
        std::size_t got = 0;
        if (n == 1) {
          char* into = s->in_.room(want);
          into[0] = s->first_byte_;
          got = 1 + (ec ? 0 : s->read_at_hand(into + 1, want - 1));
          s->in_.add(got);
        }
        s->note_read(got, want);
        // The stream's time-out can close the socket as the byte comes: the read then ends with
        // it like any other.
        if (error_code failure = s->read_failure(ec)) return self.complete(failure, 0);
      } else if (asked > 0) {
        s->in_.add(n);
        s->note_read(n, asked);
        asked = 0;
        if (error_code failure = s->read_failure(ec)) return self.complete(failure, 0);
      }
      if (buf.size() == 0) return self.complete({}, 0);
      ERR_clear_error();
      std::size_t got = 0;
      int r = SSL_read_ex(s->ssl_, buf.data(), buf.size(), &got);
      if (r == 1) {
        // Further records already at hand come along; a record not yet whole, or an error,
        // waits for the next read.
        auto* out = static_cast<char*>(buf.data());
        std::size_t more = 0;
        while (got < buf.size() &&
               (SSL_pending(s->ssl_) > 0 || BIO_ctrl_pending(SSL_get_rbio(s->ssl_)) > 0)) {
          if (SSL_read_ex(s->ssl_, out + got, buf.size() - got, &more) != 1) {
            ERR_clear_error();
            break;
          }
          got += more;
        }
        s->release_read_bio();
        return self.complete({}, got);
      }
      int err = SSL_get_error(s->ssl_, r);
      if (err == SSL_ERROR_WANT_READ) {
        if (s->waits_unbuffered()) {
          s->in_.release();
          waiting = true;
          s->next_.async_read_some(asio::buffer(&s->first_byte_, 1), std::move(self));
          return;
        }
        asked = s->next_read_size();
        char* into = s->in_.room(asked);
        s->next_.async_read_some(asio::buffer(into, asked), std::move(self));
        return;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return self.complete(asio::error::eof, 0);
      return self.complete(last_ssl_error(), 0);
    }
  };

  struct WriteOp {
    TlsSocket* s;
    asio::const_buffer buf;
    std::shared_ptr<std::string> out = nullptr;
    std::size_t written = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      if (out) {
        out.reset();
        if (ec) return self.complete(ec, 0);
        return self.complete({}, written);
      }
      ERR_clear_error();
      if (SSL_write_ex(s->ssl_, buf.data(), buf.size(), &written) != 1) {
        return self.complete(last_ssl_error(), 0);
      }
      out = std::make_shared<std::string>(s->take_output());
      asio::async_write(s->next_, asio::buffer(*out), std::move(self));
    }
  };

  beast::tcp_stream next_;
  InputQueue in_;    // declared before ssl_'s BIOs use them; freed after SSL_free
  std::string out_;  // OpenSSL's output not yet handed to the socket
  SSL* ssl_;
  static constexpr std::size_t kReadSizes[] = {2 * 1024, 16 * 1024, 64 * 1024};
  std::size_t read_level_ = 0;
  bool holding_ = false;
  char first_byte_ = 0;  // where an idle read puts the first byte that comes
};

// Runs the handshake as client or server; returns the error, if any.
inline asio::awaitable<error_code> handshake(TlsSocket& s, bool server) {
  if (server) {
    SSL_set_accept_state(s.native_handle());
  } else {
    SSL_set_connect_state(s.native_handle());
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(s.native_handle());
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.native_handle(), r);
    error_code failure = (r == 1 || err == SSL_ERROR_WANT_READ) ? error_code() : last_ssl_error();
    std::string out = s.take_output();
    if (!out.empty()) {
      auto [wec, wn] = co_await asio::async_write(s.next_layer(), asio::buffer(out),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec && !failure) co_return wec;
    }
    if (failure) co_return failure;
    if (r == 1) co_return error_code();
    std::size_t asked = s.next_read_size();
    auto tmp = std::make_unique<char[]>(asked);
    auto [rec, n] = co_await s.next_layer().async_read_some(asio::buffer(tmp.get(), asked),
                                                            asio::as_tuple(asio::use_awaitable));
    if (n > 0) s.feed(tmp.get(), n);
    if (rec) co_return rec;
  }
}

// Sends close_notify (best effort).
inline asio::awaitable<void> shutdown(TlsSocket& s) {
  ERR_clear_error();
  SSL_shutdown(s.native_handle());
  std::string out = s.take_output();
  if (!out.empty()) {
    co_await asio::async_write(s.next_layer(), asio::buffer(out),
                               asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace qvn::proxy::tls
