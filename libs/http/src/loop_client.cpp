#include "qvnimbrel/http/loop_client.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "exchange.hpp"
#include "qvnimbrel/base/sole_runner.hpp"

namespace qvn::http {

namespace asio = boost::asio;

class LoopClient::Transfer : public detail::PendingExchange {
 public:
  Transfer(Request request, Completion done, std::weak_ptr<State> state)
      : PendingExchange(std::move(request), std::move(done)), state(std::move(state)) {}

  std::weak_ptr<State> state;
};

namespace {

// One of libcurl's sockets as the loop watches it. The descriptor is only registered with
// the loop: libcurl keeps owning (and closes) the socket.
struct Watch {
  explicit Watch(asio::io_context& io) : descriptor(io) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN/OUT bits
  bool reading = false;
  bool writing = false;
  // Bumped whenever the waits in flight are abandoned: their handlers then do nothing.
  unsigned generation = 0;

  void abandon_waits() {
    ++generation;
    reading = writing = false;
  }
};

bool is_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

// Idle connections a loop keeps for reuse, across all servers.
constexpr long kKeptConnections = 8;

// How long a loop keeps waiting on libcurl's sockets after its last exchange.
constexpr auto kRestAfter = std::chrono::milliseconds(100);

struct LoopClient::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& loop) : io(loop), timer(loop), rest_timer(loop) {}
  ~State() { stop(); }

  asio::io_context& io;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::optional<asio::steady_timer::time_point> due;  // libcurl's, when it wants one
  asio::steady_timer::time_point armed_for;
  bool timer_armed = false;
  unsigned timer_generation = 0;
  bool timeout_posted = false;
  bool starting = false;  // adding an exchange, which is then acted on at once
  asio::steady_timer rest_timer;
  asio::steady_timer::time_point idle_since;
  bool rest_pending = false;
  bool resting = true;  // no wait of libcurl's is held (see rest_later)
  bool stopped = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

  bool open() {
    multi = detail::open_multi();
    if (!multi) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Idle connections kept for the next exchange: by default libcurl sizes its cache by the
    // exchanges in flight, and a loop seldom has more than one.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
    return true;
  }

  bool idle() const { return active.empty(); }

  // libcurl's socket callback: only records what to wait for (libcurl must not be called
  // back from here).
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    static_cast<State*>(user)->update_watch(fd, what);
    return 0;
  }

  // libcurl closes its sockets through here (set on every exchange's handle, inherited by the
  // connection): the loop lets go of the socket before its number can be reused.
  static int on_close(void* user, curl_socket_t fd) {
    auto* self = static_cast<State*>(user);
    if (auto it = self->watches.find(fd); it != self->watches.end()) {
      forget(*it->second);
      self->watches.erase(it);
    }
    return detail::close_client_socket(nullptr, fd);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<State*>(user)->update_timer(timeout_ms);
    return 0;
  }

  void update_watch(curl_socket_t fd, int what) {
    auto it = watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // A kept connection is let go between its exchanges: it stays registered with the loop
      // (until libcurl closes it, see on_close) so that the next exchange on it costs no
      // registration; a wait still in flight finds nothing wanted and ends.
      if (it != watches.end()) it->second->wanted = 0;
      return;
    }
    if (stopped) return;
    if (it == watches.end()) {
      auto watch = std::make_shared<Watch>(io);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      // A socket the loop cannot watch leaves its exchange to its deadline.
      if (ec) return;
      it = watches.emplace(fd, std::move(watch)).first;
    }
    it->second->wanted = what;
    if (!resting) arm(fd, it->second);
  }

  // Hands the socket back to libcurl untouched: no wait is left on it and it stays open.
  static void forget(Watch& watch) {
    watch.abandon_waits();
    if (watch.descriptor.is_open()) watch.descriptor.release();
  }

  // libcurl's timer. "Now" is run through the loop rather than a timer, and a timer already
  // set to fire no later than libcurl asks is left as it is (libcurl is asked again when it
  // fires): every change of the loop's earliest timer costs a system call.
  void update_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      due.reset();
      return;
    }
    if (timeout_ms == 0) {
      due.reset();
      if (!starting) run_soon();
      return;
    }
    due = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
    if (!resting) arm_timer();
  }

  void run_soon() {
    if (timeout_posted || stopped) return;
    timeout_posted = true;
    asio::post(io, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->timeout_posted = false;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void arm_timer() {
    if (!due || stopped) return;
    if (timer_armed && armed_for <= *due) return;
    timer_armed = true;
    armed_for = *due;
    timer.expires_at(*due);
    timer.async_wait([weak = weak_from_this(),
                      generation = ++timer_generation](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->timer_generation != generation) return;
      self->timer_armed = false;
      if (self->due && *self->due <= asio::steady_timer::clock_type::now()) self->due.reset();
      self->act(CURL_SOCKET_TIMEOUT, 0);
      // Fired before libcurl's time (or libcurl kept it): wait for it again.
      if (!self->resting) self->arm_timer();
    });
  }

  // Waits for each direction libcurl wants and no wait is in flight for. The socket is
  // registered edge-triggered, so readiness that arrived while nothing waited would never be
  // reported again: a socket that is ready already is acted on through the loop at once.
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
    arm_direction(fd, watch, CURL_POLL_IN);
    arm_direction(fd, watch, CURL_POLL_OUT);
  }

  void arm_direction(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int direction) {
    const bool reading = direction == CURL_POLL_IN;
    bool& pending = reading ? watch->reading : watch->writing;
    if (!(watch->wanted & direction) || pending || stopped) return;
    pending = true;
    auto handler = [weak = weak_from_this(), fd, watch, direction,
                    generation = watch->generation](const boost::system::error_code& ec) {
      if (auto self = weak.lock()) self->on_ready(fd, watch, direction, generation, ec);
    };
    if (is_ready(fd, reading ? POLLIN : POLLOUT)) {
      asio::post(io, [handler] { handler({}); });
      return;
    }
    watch->descriptor.async_wait(reading ? asio::posix::descriptor_base::wait_read
                                         : asio::posix::descriptor_base::wait_write,
                                 std::move(handler));
  }

  void on_ready(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int direction,
                unsigned generation, const boost::system::error_code& ec) {
    if (watch->generation != generation) return;
    (direction == CURL_POLL_IN ? watch->reading : watch->writing) = false;
    if (ec == asio::error::operation_aborted) return;
    if (!(watch->wanted & direction)) return;
    int flags = direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (ec) flags |= CURL_CSELECT_ERR;
    act(fd, flags);
    // Wait again unless libcurl let the socket go meanwhile.
    auto it = watches.find(fd);
    if (it != watches.end() && it->second == watch && !resting) arm(fd, watch);
  }

  void act(curl_socket_t fd, int flags) {
    if (stopped) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, flags, &running);
    drain_finished();
  }

  void drain_finished() {
    detail::complete_finished(multi, active);
    if (idle()) rest_later();
  }

  // A loop that has had no exchange for a while waits on nothing of libcurl's, so that an
  // idle loop can finish running; libcurl's sockets stay registered and are waited on again
  // by the next exchange. Not at once: a busy loop goes idle between most exchanges, and
  // giving up and taking up every wait each time costs more than the exchange itself.
  void rest_later() {
    idle_since = asio::steady_timer::clock_type::now();
    arm_rest_timer();
  }

  void arm_rest_timer() {
    if (rest_pending || resting || stopped) return;
    rest_pending = true;
    rest_timer.expires_at(idle_since + kRestAfter);
    rest_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->rest_pending = false;
      if (ec || !self->idle() || self->stopped) return;
      // Busy again meanwhile: wait until the loop has been idle long enough.
      if (asio::steady_timer::clock_type::now() - self->idle_since < kRestAfter) {
        self->arm_rest_timer();
        return;
      }
      self->rest();
    });
  }

  void rest() {
    resting = true;
    if (timer_armed) {
      ++timer_generation;
      timer_armed = false;
      timer.cancel();
    }
    for (auto& [fd, watch] : watches) {
      watch->abandon_waits();
      boost::system::error_code ec;
      watch->descriptor.cancel(ec);
    }
  }

  void wake() {
    resting = false;
    for (auto& [fd, watch] : watches) arm(fd, watch);
    arm_timer();
  }

  std::shared_ptr<Transfer> start(Request request, Completion done) {
    auto t = std::make_shared<Transfer>(std::move(request), std::move(done), weak_from_this());
    if (stopped) {
      t->complete_cancelled();
      return t;
    }
    if (auto failure = t->exchange.prepare()) {
      t->complete(std::move(*failure));
      return t;
    }
    curl_easy_setopt(t->exchange.easy(), CURLOPT_CLOSESOCKETFUNCTION, &State::on_close);
    curl_easy_setopt(t->exchange.easy(), CURLOPT_CLOSESOCKETDATA, this);
    active.emplace(t->exchange.easy(), t);
    starting = true;
    const CURLMcode added = curl_multi_add_handle(multi, t->exchange.easy());
    starting = false;
    if (added != CURLM_OK) {
      active.erase(t->exchange.easy());
      t->complete(Failure{FailureKind::transport, "could not set up the HTTP request"});
      return t;
    }
    if (resting) wake();
    // Starts connecting (or sending on a kept connection) now rather than on the next turn.
    act(CURL_SOCKET_TIMEOUT, 0);
    return t;
  }

  void drop(const std::shared_ptr<Transfer>& t) {
    CURL* easy = t->exchange.easy();
    if (!easy) return;
    auto it = active.find(easy);
    if (it == active.end() || it->second != t) return;
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    t->complete_cancelled();
    if (idle()) rest_later();
  }

  // The loop is going away: every exchange completes as cancelled and libcurl lets go of the
  // loop before the loop's services are.
  void stop() {
    if (stopped) return;
    stopped = true;
    auto still = std::move(active);
    active.clear();
    for (auto& [easy, t] : still) curl_multi_remove_handle(multi, easy);
    for (auto& [easy, t] : still) t->complete_cancelled();
    for (auto& [fd, watch] : watches) forget(*watch);
    watches.clear();
    due.reset();
    ++timer_generation;
    timer_armed = false;
    timer.cancel();
    rest_timer.cancel();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
  }
};

namespace {

// The loop's client as a service of its io_context, so that it lives and stops with it.
class LoopService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopService(asio::execution_context& context)
      : service(context),
        // The timer (made here) registers the loop's reactor before this service, so the
        // reactor outlives the descriptors this service releases when it stops.
        state_(std::make_shared<LoopClient::State>(static_cast<asio::io_context&>(context))),
        client_(state_) {
    anchor_.emplace(state_->io);
    usable_ = state_->open();
  }

  LoopClient* client() { return usable_ ? &client_ : nullptr; }

 private:
  void shutdown() override { state_->stop(); }

  std::shared_ptr<LoopClient::State> state_;
  LoopClient client_;
  std::optional<asio::posix::stream_descriptor> anchor_;
  bool usable_ = false;
};

}  // namespace

LoopClient* LoopClient::for_running_loop(asio::io_context& loop) {
  if (!SoleRunner::runs_alone(&loop)) return nullptr;
  return asio::use_service<LoopService>(loop).client();
}

std::shared_ptr<LoopClient::Transfer> LoopClient::start(Request request, Completion done) {
  return state_->start(std::move(request), std::move(done));
}

void LoopClient::cancel(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer) return;
  auto state = transfer->state.lock();
  if (!state) return;
  if (state->io.get_executor().running_in_this_thread()) {
    state->drop(transfer);
    return;
  }
  asio::post(state->io, [weak = transfer->state, transfer] {
    if (auto s = weak.lock()) s->drop(transfer);
  });
}

}  // namespace qvn::http
