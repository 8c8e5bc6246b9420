// A TLS stream over beast::tcp_stream that keeps little memory while a connection is idle:
// OpenSSL works on memory BIOs that are replaced by empty ones once drained, the record
// buffers are released between records (SSL_MODE_RELEASE_BUFFERS on the context), and the
// socket read buffer lives only while a read is pending, sized by recent traffic. While a
// body streams (hold_buffers), the BIOs and record buffers are kept from one piece to the
// next instead: growing, zeroing and cleansing them again for every record cost more than
// the records' encryption. A read returns every record already at hand, not only the first.
// Included only by proxy_core.cpp.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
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

class TlsSocket {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;
  using lowest_layer_type = beast::tcp_stream;

  TlsSocket(beast::tcp_stream next, SSL_CTX* ctx) : next_(std::move(next)), ssl_(SSL_new(ctx)) {
    if (ssl_ != nullptr) SSL_set_bio(ssl_, new_bio(), new_bio());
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
    if (size > 0) BIO_write(SSL_get_rbio(ssl_), data, static_cast<int>(size));
  }

  // The pending output of OpenSSL, taken out of its memory BIO.
  std::string take_output() {
    BIO* wbio = SSL_get_wbio(ssl_);
    // Read out rather than reset: a reset zeroes the whole buffer.
    std::string out;
    const std::size_t pending = BIO_ctrl_pending(wbio);
    if (pending > 0) {
      out.resize(pending);
      const int n = BIO_read(wbio, out.data(), static_cast<int>(pending));
      out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (!holding_ && grown(wbio)) SSL_set0_wbio(ssl_, new_bio());  // frees the grown one
    return out;
  }

  // Replaces a drained read BIO whose buffer grew, so that idle connections stay small.
  void release_read_bio() {
    BIO* rbio = SSL_get_rbio(ssl_);
    if (!holding_ && grown(rbio) && BIO_ctrl_pending(rbio) == 0) SSL_set0_rbio(ssl_, new_bio());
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
    BIO* wbio = SSL_get_wbio(ssl_);
    if (grown(wbio) && BIO_ctrl_pending(wbio) == 0) SSL_set0_wbio(ssl_, new_bio());
  }

  // Size of the next socket read: small while traffic is sparse, large while it streams.
  std::size_t next_read_size() const { return busy_reads_ ? 64 * 1024 : 2 * 1024; }
  void note_read(std::size_t got, std::size_t asked) { busy_reads_ = got == asked; }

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
  static constexpr std::size_t kKeepBio = 4096;

  static bool grown(BIO* bio) {
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio, &mem);
    return mem != nullptr && mem->max > kKeepBio;
  }

  static BIO* new_bio() { return BIO_new(BIO_s_mem()); }

  struct ReadOp {
    TlsSocket* s;
    asio::mutable_buffer buf;
    std::unique_ptr<char[]> tmp = nullptr;
    std::size_t asked = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (tmp) {
        if (n > 0) s->feed(tmp.get(), n);
        s->note_read(n, asked);
        tmp.reset();
        if (ec) return self.complete(ec, 0);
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
        asked = s->next_read_size();
        tmp.reset(new char[asked]);
        s->next_.async_read_some(asio::buffer(tmp.get(), asked), std::move(self));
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
  SSL* ssl_;
  bool busy_reads_ = false;
  bool holding_ = false;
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
