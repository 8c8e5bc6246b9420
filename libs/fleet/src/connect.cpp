#include "qvnimbrel/fleet/connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/socket_owner.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/effective_config.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/fleet/enrol.hpp"
#include "saved_key.hpp"

namespace qvn::fleet {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kLineCap = 16 * 1024;
constexpr std::size_t kDrainCap = 256 * 1024;
constexpr std::chrono::seconds kBrowserStartWait{5};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_query_value(std::string_view raw) {
  std::string plus(raw);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  std::string bytes;
  for (std::size_t i = 0; i < plus.size(); ++i) {
    if (plus[i] == '%' && i + 2 < plus.size() && hex_value(plus[i + 1]) >= 0 &&
        hex_value(plus[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(plus[i + 1]) * 16 + hex_value(plus[i + 2])));
      i += 2;
    } else {
      bytes.push_back(plus[i]);
    }
  }
  return text::utf8_lossy(bytes);
}

int poll_timeout_ms(Clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

// Equal in length and every byte, without stopping at the first difference.
bool same_state(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

enum class LineRead { line, silent, malformed };

// The request's first line (without the line feed), read until `until`. A connection
// that sends nothing in time is `silent`; a line past the cap, or a read error, is
// `malformed`. The end of the stream ends the line.
// A readable `cancel_fd` (when not -1) ends the read as silent.
LineRead read_first_line(int fd, Clock::time_point until, std::string& line, int cancel_fd) {
  char buffer[kReadBuffer];
  for (;;) {
    Clock::duration left = until - Clock::now();
    if (left <= Clock::duration::zero()) return LineRead::silent;
    pollfd p[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int ready = ::poll(p, cancel_fd >= 0 ? 2 : 1, poll_timeout_ms(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return LineRead::malformed;
    if (ready == 0) continue;
    if (cancel_fd >= 0 && p[1].revents != 0) return LineRead::silent;
    if (p[0].revents == 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return LineRead::malformed;
    if (n == 0) return LineRead::line;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    std::size_t lf = chunk.find('\n');
    line.append(chunk.substr(0, lf));
    if (line.size() > kLineCap) return LineRead::malformed;
    if (lf != std::string_view::npos) return LineRead::line;
  }
}

// Ends the connection after its answer: the write side is shut and what the browser
// still sends is read and dropped for a moment, so that the close does not reset the
// connection before the page has arrived.
void close_gently(int fd, Clock::time_point end) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  std::size_t dropped = 0;
  const Clock::time_point until = std::min(end, Clock::now() + std::chrono::seconds(1));
  while (dropped < kDrainCap) {
    Clock::duration left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, poll_timeout_ms(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

// Writes the page, for at most 5 seconds and never past `end`.
void send_page(int fd, std::string_view message, Clock::time_point end) {
  const std::string reply = callback_page(message);
  std::size_t sent = 0;
  const Clock::time_point until = std::min(end, Clock::now() + std::chrono::seconds(5));
  while (sent < reply.size() && Clock::now() < until) {
    ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return;
  }
  close_gently(fd, end);
}

std::string os_text(int code) {
  return Error::os(code).message;
}

Result<UniqueFd> bind_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::last_os();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return Error::last_os();
  }
  return fd;
}

Result<int> listener_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error::last_os();
  }
  return static_cast<int>(ntohs(address.sin_port));
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::optional<std::string> split_query(std::string_view query, std::string_view key) {
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) {
      return decode_query_value(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string callback_page(std::string_view message) {
  std::string body =
      "<!doctype html><meta charset=utf-8><title>Quorvel</title><body "
      "style=\"font:16px -apple-system,system-ui,sans-serif;padding:3rem;color:#111\"><p>";
  body += message;
  body += "</p></body>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

Result<Approval> await_browser_approval(UniqueFd listener, const std::string& state,
                                        Clock::duration deadline, int cancel_fd,
                                        Clock::duration read_time_out) {
  const Clock::time_point end = Clock::now() + deadline;
  const Error timed_out("timed out waiting for browser approval");
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error("callback listener error: " + os_text(errno));
  }
  for (;;) {
    Clock::duration left = end - Clock::now();
    if (left <= Clock::duration::zero()) return timed_out;
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int ready = ::poll(p, cancel_fd >= 0 ? 2 : 1, poll_timeout_ms(left));
    if (ready < 0 && errno != EINTR) return Error("callback connection failed: " + os_text(errno));
    if (ready <= 0) continue;
    if (cancel_fd >= 0 && p[1].revents != 0) return Error(std::string(kSignInCancelled));
    if (p[0].revents == 0) continue;
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return Error("callback connection failed: " + os_text(errno));
    }
    const Clock::time_point now = Clock::now();
    if (now >= end) return timed_out;  // closed without a reply
    // Only this user's browser may answer: the link with the port and the state is in the
    // opener's command line, which every local user can read. Another user's connection
    // is closed without a reply, and the wait goes on for the real browser.
    if (!peer_is_own_user(connection.get())) continue;
    std::string line;
    LineRead read =
        read_first_line(connection.get(), std::min(end, now + read_time_out), line, cancel_fd);
    if (read == LineRead::silent) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string_view> words;
    if (read == LineRead::line && text::is_valid_utf8(line)) words = text::split_white_space(line);
    if (words.size() < 2) {
      send_page(connection.get(), kPageMalformed, end);
      continue;
    }
    std::string_view target = words[1];
    std::size_t question = target.find('?');
    if (question == std::string_view::npos) {
      send_page(connection.get(), kPageWaiting, end);
      continue;
    }
    std::string_view query = target.substr(question + 1);
    auto token = split_query(query, "token");
    if (!token) {
      send_page(connection.get(), kPageWaiting, end);
      continue;
    }
    auto returned_state = split_query(query, "state");
    if (!returned_state || !same_state(*returned_state, state) || token->empty()) {
      send_page(connection.get(), kPageMismatch, end);
      return Error(
          "the approval callback did not match this device's request \u2014 start Connect again");
    }
    // Answered once the enrolment has ended: "Connected" only when it did connect.
    return Approval{std::move(*token), split_query(query, "end_user"), std::move(connection)};
  }
}

void answer_browser(UniqueFd browser, std::string_view message) {
  if (!browser.valid()) return;
  send_page(browser.get(), message, Clock::now() + std::chrono::seconds(5));
}

Result<bool> SignInWait::reopen() {
  std::string link;
  UrlOpener open_url;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    link = link_;
    open_url = open_url_;
  }
  if (auto opened = open_url(link); !opened) {
    return Error("could not open the browser: " + opened.error().message);
  }
  return true;
}

bool SignInWait::cancel() {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  const std::uint64_t one = 1;
  // A full counter is already readable: the wait ends either way.
  [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
  open_ = false;
  return true;
}

Result<int> SignInWait::begin(std::string link, UrlOpener open_url) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error::last_os();
  std::lock_guard lock(mutex_);
  open_ = true;
  link_ = std::move(link);
  open_url_ = std::move(open_url);
  wake_ = std::move(wake);
  return wake_.get();
}

void SignInWait::finish() {
  std::lock_guard lock(mutex_);
  open_ = false;
  link_.clear();
  open_url_ = nullptr;
  wake_ = UniqueFd();
}

std::string host_name() {
  ProcessSpec spec;
  spec.argv = {"hostname"};
  spec.env = current_environment();
  spec.timeout = std::chrono::seconds(10);
  auto output = run_process(spec);
  if (!output.ok() || !text::is_valid_utf8(output->out)) return "Unknown device";
  std::string_view name = text::trim(output->out);
  return name.empty() ? "Unknown device" : std::string(name);
}

std::optional<std::string> current_user_name() {
  for (const char* variable : {"USER", "LOGNAME"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || !text::is_valid_utf8(value)) continue;
    std::string_view trimmed = text::trim(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string make_approval_state() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no secure random source: nothing safe to fall back on
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string state;
  for (unsigned char b : bytes) {
    state.push_back(kHex[b >> 4]);
    state.push_back(kHex[b & 0x0f]);
  }
  return state;
}

Result<void> open_in_browser(const std::string& url) {
  DetachedSpec spec;
  spec.process.argv = {"xdg-open", url};
  spec.process.env = current_environment();
  auto pid = spawn_detached(spec);
  if (!pid.ok()) return Error(pid.error().message);
  const Clock::time_point until = Clock::now() + kBrowserStartWait;
  while (Clock::now() < until) {
    int status = 0;
    pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
      if (WIFEXITED(status))
        return Error("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
      return Error("xdg-open was ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (done < 0 && errno != EINTR) return ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: counts as opened; reaped in the background so no zombie is left (without
  // a thread to reap it, it is reaped when this process ends).
  reap_in_background(*pid);
  return ok();
}

namespace {

// The browser's callback, held while the enrolment runs: told "Connected" on success and
// the failure page on any other way out, so it never says more than happened.
class HeldBrowser {
 public:
  HeldBrowser() = default;
  HeldBrowser(const HeldBrowser&) = delete;
  HeldBrowser& operator=(const HeldBrowser&) = delete;
  ~HeldBrowser() { answer_browser(std::move(browser_), kPageNotConnected); }

  void hold(UniqueFd browser) { browser_ = std::move(browser); }
  void connected() { answer_browser(std::move(browser_), kPageConnected); }

 private:
  UniqueFd browser_;
};

}  // namespace

Result<Json> connect_device(const ConnectOptions& options) {
  const config::EffectiveConfig settings = config::resolve_shell_config(options.managed_root);
  EnrolmentRequest request;
  request.base_url = settings.engine_url;
  request.device_name = host_name();
  EnrolmentWay way = EnrolmentWay::managed_token;
  // Held until the enrolment (bounded by its own time-out) and the saving have ended.
  HeldBrowser browser;

  // Both ways spend a one-time token at the enrolment: a key that could not be kept would
  // be lost, and every retry would enrol again. Proved before the browser is sent off, and
  // again just before the claim, since the wait for the approval may take minutes.
  auto check_savable = [&]() -> Result<void> {
    if (auto savable = device_key_can_be_saved(settings.engine_url); !savable.ok()) {
      return Error("could not save config: " + savable.error().message +
                   " \u2014 this device was not enrolled");
    }
    return ok();
  };
  if (auto savable = check_savable(); !savable.ok()) return savable.error();

  if (settings.enrolment_token) {
    request.token = *settings.enrolment_token;
    request.end_user = current_user_name();
  } else {
    way = EnrolmentWay::browser_approval;
    auto listener = bind_loopback_listener();
    if (!listener.ok()) {
      return Error("could not open a local callback port: " + listener.error().message);
    }
    auto port = listener_port(listener->get());
    if (!port.ok()) return Error("could not read the callback port: " + port.error().message);
    const std::string state = make_approval_state();
    const std::string link = settings.dashboard_url +
                             "/devices/link?cb=http://127.0.0.1:" + std::to_string(*port) +
                             "/callback&state=" + state;
    // The wait is announced before the browser opens, so a cancel meanwhile is not lost.
    int cancel_fd = -1;
    if (options.sign_in) {
      auto wake = options.sign_in->begin(link, options.open_url);
      if (!wake.ok()) return Error("could not open a local callback port: " + wake.error().message);
      cancel_fd = *wake;
    }
    // Ends the announcement with this block: the wait is over once its answer is in.
    struct Finish {
      SignInWait* wait;
      ~Finish() {
        if (wait != nullptr) wait->finish();
      }
    } finish{options.sign_in.get()};
    if (auto opened = options.open_url(link); !opened) {
      return Error("could not open the browser: " + opened.error().message);
    }
    // The connect command runs as a task of its own, so the wait, which may take minutes,
    // holds no thread that other commands need.
    auto approval =
        await_browser_approval(std::move(*listener), state, options.approval_deadline, cancel_fd);
    if (!approval.ok()) return approval.error();
    request.token = std::move(approval->token);
    request.end_user = std::move(approval->end_user);
    browser.hold(std::move(approval->browser));
    if (auto savable = check_savable(); !savable.ok()) return savable.error();
  }

  auto claimed = claim_device_key(request);
  if (auto* error = std::get_if<EnrolmentError>(&claimed)) {
    return Error(enrolment_error_text(*error, way));
  }
  EnrolmentResult& result = std::get<EnrolmentResult>(claimed);

  if (auto saved = save_device_key(result.api_key, settings.engine_url); !saved.ok()) {
    return Error("this device was enrolled, but its key could not be saved in " +
                 text::utf8_lossy(config::config_path().string()) + ": " + saved.error().message +
                 " \u2014 connect again once the file can be written");
  }
  browser.connected();
  if (options.on_connected) options.on_connected();

  Json answer = Json::object();
  answer["account_email"] = optional_json(result.account_email);
  answer["organization_name"] = optional_json(result.account_name);
  answer["linked"] = result.identity_verified;
  answer["attribution_label"] = result.attribution_label;
  return answer;
}

}  // namespace qvn::fleet
