// What a graceful end of the server needs of its connections. Every served connection stands
// in the server's registry with its loop, its client socket and whether it waits for a
// request of which nothing has arrived. When the drain begins, the listener is closed, the
// connections that wait so are ended, and the others end after their exchange in flight; at
// the bound, an exchange that still waits for the request hook's outcome with its body read is
// answered 503 (nothing of it went on, so its client may send it again), and the client
// sockets of those left are closed.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>

#include "replies.hpp"
#include "stream_io.hpp"

namespace qvn::proxy {

// Writes `bytes` to the client now, as far as its socket takes them without waiting: a best
// effort on a connection about to be cut. The TLS stream ends with close_notify after them.
void send_at_once(PlainStream& stream, std::string_view bytes);
void send_at_once(TlsStream& stream, std::string_view bytes);

// Who has the last word on an exchange that waits for the request hook's outcome: the hook,
// once it has its outcome and goes on to record it, or the drain, once it answered 503 at its
// bound. Whichever comes first wins and the other does nothing: a refused exchange is neither
// recorded nor forwarded, and one being recorded gets no 503. Atomic, as the hook may decide
// on another thread than the connection's loop.
class ExchangeFate {
 public:
  // The hook has its outcome: false when the drain refused the exchange first.
  bool decide() { return settle(State::decided) == State::decided; }
  // The drain answers the exchange: false when the hook decided first.
  bool refuse() { return settle(State::refused) == State::refused; }
  bool refused() const { return state_.load(std::memory_order_acquire) == State::refused; }

 private:
  enum class State : unsigned char { open, decided, refused };
  // The state once `to` was asked for: `to`, or what came first.
  State settle(State to) {
    State first = State::open;
    if (state_.compare_exchange_strong(first, to, std::memory_order_acq_rel)) return to;
    return first;
  }
  std::atomic<State> state_{State::open};
};

// One connection as the drain sees it. Its members are used only on the connection's loop;
// the drain reaches them by posting there.
class ConnectionWatch {
 public:
  ConnectionWatch(asio::any_io_executor loop, const std::atomic<bool>& draining)
      : loop_(std::move(loop)), draining_(draining) {}
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  const asio::any_io_executor& loop() const { return loop_; }
  // Whether the drain began: the connection serves no request that has not begun to arrive,
  // and its answers say "Connection: close".
  bool draining() const { return draining_.load(std::memory_order_relaxed); }

  // The socket that the client's bytes arrive on, while it lives (the stream that owns it
  // moves once, into the TLS stream of an intercepted tunnel).
  class ClientSocket {
   public:
    ClientSocket(ConnectionWatch& watch, tcp::socket& socket)
        : watch_(watch), previous_(watch.socket_) {
      watch_.socket_ = &socket;
    }
    ~ClientSocket() { watch_.socket_ = previous_; }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

   private:
    ConnectionWatch& watch_;
    tcp::socket* previous_;
  };

  // While it lives, the connection waits for the next request (or the first byte of a
  // tunnel) from `stream` into `buffer`; the drain ends the wait when nothing of it arrived.
  template <class Stream>
  class Waiting {
   public:
    Waiting(ConnectionWatch& watch, Stream& stream, const beast::flat_buffer& buffer)
        : watch_(watch) {
      watch_.waiting_ = {&stream, &buffer, &end_if_nothing_came<Stream>};
    }
    ~Waiting() { watch_.waiting_ = {}; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    ConnectionWatch& watch_;
  };

  // Whether nothing of the next request has arrived: none in `buffer`, none at the socket and,
  // for TLS, none held by the TLS stream.
  template <class Stream>
  static bool nothing_came(Stream& stream, const beast::flat_buffer& buffer) {
    if (buffer.size() > 0) return false;
    error_code ec;
    if (lowest(stream).socket().available(ec) > 0) return false;
    if constexpr (std::is_same_v<Stream, TlsStream>) return !stream.has_input();
    return true;
  }

  // On the loop, when the drain begins: a wait for a request of which nothing arrived ends
  // (the read completes with operation_aborted and the connection closes quietly).
  void end_if_waiting() {
    if (waiting_.stream != nullptr) waiting_.end(waiting_.stream, *waiting_.buffer);
  }
  // While it lives, the connection's exchange waits for the request hook's outcome; `parser`
  // reads its body and `fate` settles who ends it. At the bound, a request whose body was read
  // whole and that the hook has not decided yet is refused and answered as restarting() says
  // before its socket closes: nothing of it went on and no event was written, nor will be. A
  // request whose body still arrives, or whose outcome is being recorded, is cut.
  template <class Stream, class Parser>
  class AwaitingOutcome {
   public:
    AwaitingOutcome(ConnectionWatch& watch, Stream& stream, const Parser& parser,
                    ExchangeFate& fate, bool head_request)
        : watch_(watch) {
      watch_.awaiting_ = {&stream, &parser, &fate, head_request, &refuse_if_read<Stream, Parser>};
    }
    ~AwaitingOutcome() { watch_.awaiting_ = {}; }
    AwaitingOutcome(const AwaitingOutcome&) = delete;
    AwaitingOutcome& operator=(const AwaitingOutcome&) = delete;

   private:
    ConnectionWatch& watch_;
  };

  // On the loop, at the bound: an exchange that waits for its outcome is refused, and the
  // client's socket is closed, which ends every wait on it.
  void cut() {
    if (awaiting_.stream != nullptr) awaiting_.refuse(awaiting_);
    if (socket_ == nullptr) return;
    error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
  }

 private:
  template <class Stream>
  static void end_if_nothing_came(void* stream, const beast::flat_buffer& buffer) {
    auto& s = *static_cast<Stream*>(stream);
    if (!nothing_came(s, buffer)) return;
    error_code ignored;
    lowest(s).socket().cancel(ignored);
  }

  struct Awaiting {
    void* stream = nullptr;
    const void* parser = nullptr;
    ExchangeFate* fate = nullptr;
    bool head_request = false;
    void (*refuse)(const Awaiting&) = nullptr;
  };

  template <class Stream, class Parser>
  static void refuse_if_read(const Awaiting& awaiting) {
    if (!static_cast<const Parser*>(awaiting.parser)->is_done() || !awaiting.fate->refuse()) {
      return;
    }
    send_at_once(*static_cast<Stream*>(awaiting.stream),
                 answer_bytes(restarting(), awaiting.head_request, true));
  }

  struct Wait {
    void* stream = nullptr;
    const beast::flat_buffer* buffer = nullptr;
    void (*end)(void*, const beast::flat_buffer&) = nullptr;
  };

  asio::any_io_executor loop_;
  const std::atomic<bool>& draining_;
  tcp::socket* socket_ = nullptr;
  Wait waiting_;
  Awaiting awaiting_;
};

// The connections a server serves, and the state of its drain.
class ConnectionRegistry {
 public:
  using Entry = std::list<std::shared_ptr<ConnectionWatch>>::iterator;

  // A connection made on `loop`; not yet registered.
  std::shared_ptr<ConnectionWatch> watch(asio::any_io_executor loop) const {
    return std::make_shared<ConnectionWatch>(std::move(loop), draining_);
  }

  // Keeps a connection registered while it lives.
  class Registered {
   public:
    Registered(ConnectionRegistry& registry, std::shared_ptr<ConnectionWatch> watch)
        : registry_(registry), entry_(registry.add(std::move(watch))) {}
    ~Registered() { registry_.remove(entry_); }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

   private:
    ConnectionRegistry& registry_;
    Entry entry_;
  };

  bool draining() const { return draining_.load(std::memory_order_relaxed); }

  // Begins the drain: every connection that waits for a request with nothing of it received
  // is ended on its loop. `on_empty` is called once, from any thread, when no connection is
  // left (at once when none is), unless finish_drain() came first.
  void begin_drain(std::function<void()> on_empty);
  // Ends the wait for the connections: true when none is left; otherwise those left are cut
  // on their loops, and `all_cut` is called, from any thread, once every loop did (never when
  // a loop stopped first).
  bool finish_drain(std::function<void()> all_cut);

 private:
  Entry add(std::shared_ptr<ConnectionWatch> watch);
  void remove(Entry entry);
  // Calls `action` with every registered connection, on that connection's loop.
  // `done` is let go once every posted call ran or was dropped.
  void post_to_each(void (ConnectionWatch::*action)(), std::shared_ptr<void> done = nullptr);

  std::atomic<bool> draining_{false};
  std::mutex mutex_;
  std::list<std::shared_ptr<ConnectionWatch>> connections_;
  std::function<void()> on_empty_;
};

}  // namespace qvn::proxy
