#include "owner_relay.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string_view>

#include "visible_controls.hpp"

namespace qvn::cli {
namespace {

// How much of one stream's output waits for an output that takes nothing now.
constexpr std::size_t kWaiting = 64 * 1024;
// How long an ending run's last output may wait for root's outputs once the child is gone.
constexpr std::chrono::seconds kLastWait{1};

// One of this process's own outputs, written without ever waiting in a write. O_NONBLOCK is
// never set on the descriptor this process was given: its open file is shared with whoever
// started it (a shell's terminal), who would then see its own writes fail. A pipe or a
// terminal is opened again instead, as a file of this process's own; a socket takes
// non-blocking sends; a file never waits for a reader. Written only once poll said it can
// take more.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;  // its writes fail, and the stream ends
    if (S_ISSOCK(st.st_mode)) {
      socket_ = true;
      return;
    }
    if (!S_ISFIFO(st.st_mode) && ::isatty(fd) != 1) return;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    UniqueFd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat again {};
    if (own.valid() && ::fstat(own.get(), &again) == 0 && again.st_dev == st.st_dev &&
        again.st_ino == st.st_ino) {
      own_ = std::move(own);
      fd_ = own_.get();
    } else {
      // Once poll has said a pipe can take more, it takes PIPE_BUF bytes without waiting.
      chunked_ = true;
    }
  }

  int fd() const { return fd_; }

  // What it took of `bytes` (0 when it takes nothing now); nothing when the reader is gone
  // or the output cannot be written.
  std::optional<std::size_t> put(std::string_view bytes) {
    for (;;) {
      ssize_t n;
      if (socket_) {
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        n = ::write(fd_, bytes.data(),
                    chunked_ ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size());
      }
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return std::nullopt;
    }
  }

 private:
  int fd_;
  UniqueFd own_;
  bool socket_ = false;
  bool chunked_ = false;
};

// One of the child's output streams, passed on to one of this process's outputs.
class Stream {
 public:
  Stream(UniqueFd from, int to, std::string first)
      : from_(std::move(from)),
        to_(to),
        shown_(::isatty(to) == 1),
        held_(std::move(first)),
        first_left_(held_.size()) {
    if (from_.valid()) {
      ::fcntl(from_.get(), F_SETFL, ::fcntl(from_.get(), F_GETFL) | O_NONBLOCK);
    }
  }

  int from_fd() const { return from_.get(); }
  int to_fd() const { return to_.fd(); }
  // While the run is not ending, the child's writes wait once kWaiting bytes wait here.
  bool reads(bool ending) const { return from_.valid() && (ending || held_.size() < kWaiting); }
  bool writes() const { return !held_.empty(); }
  bool holds_first() const { return first_left_ > 0; }
  bool done() const { return !from_.valid() && held_.empty(); }

  // Takes what one read of the child's pipe gives. A closed pipe ends the stream.
  void read_once(bool ending) {
    char buffer[65536];
    const ssize_t got = ::read(from_.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) return close(ending);
    hold(std::string_view(buffer, static_cast<std::size_t>(got)), ending);
  }

  // After the child has exited: what is already in the pipe, and no more. Whatever started
  // from the child and still holds the pipe may write on, and is not waited for.
  void drain(bool ending) {
    if (!from_.valid()) return;
    const int capacity = ::fcntl(from_.get(), F_GETPIPE_SZ);
    std::size_t left = capacity > 0 ? static_cast<std::size_t>(capacity) : 65536;
    char buffer[65536];
    while (left > 0) {
      const ssize_t got = ::read(from_.get(), buffer, std::min(left, sizeof buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      left -= static_cast<std::size_t>(got);
      hold(std::string_view(buffer, static_cast<std::size_t>(got)), ending);
    }
    close(ending);
  }

  // Writes what the output takes now.
  void write_some() {
    const auto took = to_.put(held_);
    if (!took) {
      // Our reader is gone: the child's writes now fail, as they would on a closed terminal.
      gone_ = true;
      held_.clear();
      first_left_ = 0;
      from_.reset();
      return;
    }
    held_.erase(0, *took);
    first_left_ -= std::min(first_left_, *took);
  }

 private:
  void hold(std::string_view bytes, bool ending) {
    if (gone_) return;
    std::string text = shown_ ? controls_.feed(bytes) : std::string(bytes);
    if (ending && held_.size() + text.size() > kWaiting) {
      text.resize(held_.size() < kWaiting ? kWaiting - held_.size() : 0);
    }
    held_ += text;
  }

  void close(bool ending) {
    if (shown_) hold_shown(controls_.finish(), ending);
    from_.reset();
  }

  void hold_shown(const std::string& text, bool ending) {
    if (gone_ || (ending && held_.size() >= kWaiting)) return;
    held_ += text;
  }

  UniqueFd from_;
  Output to_;
  bool shown_;
  std::string held_;
  std::size_t first_left_;
  bool gone_ = false;
  VisibleControls controls_;
};

}  // namespace

RelayEnd relay_until_exit(pid_t child, int signals, UniqueFd out_from, UniqueFd err_from,
                          std::string first_err) {
  using Clock = std::chrono::steady_clock;
  Stream out(std::move(out_from), STDOUT_FILENO, {});
  Stream err(std::move(err_from), STDERR_FILENO, std::move(first_err));
  std::optional<int> status;
  bool ending = false;
  std::optional<Clock::time_point> last_wait_end;
  for (;;) {
    if (status && out.done() && err.done()) break;
    int timeout = -1;
    if (last_wait_end) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*last_wait_end - Clock::now()).count();
      if (left <= 0) break;  // what the outputs did not take by then is dropped
      timeout = static_cast<int>(left);
    }
    std::array<pollfd, 5> fds{};
    nfds_t n = 0;
    fds[n++] = {signals, POLLIN, 0};
    auto add = [&](bool wanted, int fd, short events) {
      if (!wanted) return -1;
      fds[n] = {fd, events, 0};
      return static_cast<int>(n++);
    };
    const int out_in = add(out.reads(ending), out.from_fd(), POLLIN);
    const int err_in = add(err.reads(ending), err.from_fd(), POLLIN);
    // Nothing of the child's standard output goes before the first text on standard error.
    const int out_to = add(out.writes() && !err.holds_first(), out.to_fd(), POLLOUT);
    const int err_to = add(err.writes(), err.to_fd(), POLLOUT);
    if (::poll(fds.data(), n, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto ready = [&](int at) { return at >= 0 && fds[static_cast<std::size_t>(at)].revents != 0; };
    if (ready(err_to)) err.write_some();
    if (ready(out_to)) out.write_some();
    if (ready(out_in)) out.read_once(ending);
    if (ready(err_in)) err.read_once(ending);
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int signal = static_cast<int>(info.ssi_signo);
      if (signal != SIGCHLD) {
        // The child has exited and only its output is left: the signal is this process's.
        if (status) return {*status, signal};
        (void)::kill(child, signal);
        ending = true;
        continue;
      }
      if (status) continue;
      int wait_status = 0;
      pid_t got;
      do {
        got = ::waitpid(child, &wait_status, WNOHANG);
      } while (got < 0 && errno == EINTR);
      if (got == 0) continue;
      status = got == child ? wait_status : 0;  // reaped elsewhere: nothing is known of how
      out.drain(ending);
      err.drain(ending);
    }
    if (status && ending && !last_wait_end) last_wait_end = Clock::now() + kLastWait;
  }
  if (!status) {  // poll failed: wait for the child all the same
    int wait_status = 0;
    while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    status = wait_status;
  }
  return {*status, std::nullopt};
}

}  // namespace qvn::cli
