// Connecting this device: the managed enrolment token, or the browser approval through a
// one-shot listener on 127.0.0.1, then the enrolment request and config.json.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/base/unique_fd.hpp"

namespace qvn::fleet {

inline constexpr std::chrono::seconds kApprovalDeadline{300};

// The messages of the approval listener's page; nothing else is ever put in it.
inline constexpr std::string_view kPageMalformed = "Malformed request.";
inline constexpr std::string_view kPageWaiting = "Waiting for approval\u2026";
inline constexpr std::string_view kPageMismatch = "This link did not match the pending request.";
inline constexpr std::string_view kPageConnected =
    "Connected. You can close this tab and return to Quorvel.";
// The approval came back, but the enrolment that follows it failed.
inline constexpr std::string_view kPageNotConnected =
    "Quorvel could not connect this device. Return to Quorvel to see why and try again.";

// The decoded value of the first `key=value` pair of `query` with that raw key: '+' is a
// space, '%' and two hex digits a byte, any other '%' kept; bytes read as lossy UTF-8.
std::optional<std::string> split_query(std::string_view query, std::string_view key);

// The whole HTTP reply carrying the page with `message`.
std::string callback_page(std::string_view message);

struct Approval {
  std::string token;
  std::optional<std::string> end_user;
  // The browser's callback request, not answered yet: it is told whether the device got
  // connected once the enrolment has ended (answer_browser).
  UniqueFd browser;
};

// Answers the held callback request with the page of `message` and closes it; write
// errors are ignored, and the writing takes at most a few seconds.
void answer_browser(UniqueFd browser, std::string_view message);

// What connect answers when the user ended its wait for the browser.
inline constexpr std::string_view kSignInCancelled = "the sign-in was cancelled";

// How long one callback connection may take to send its request line.
inline constexpr std::chrono::seconds kCallbackReadTimeOut{10};

// Waits for the browser to come back to `listener` with a token and `state`, one
// connection at a time, until `deadline` has passed or `cancel_fd` (when not -1) becomes
// readable. Only a connection from a socket of this process's user is answered; any other
// is closed unanswered and the wait goes on, as it does past one that sends no request line
// within `read_time_out`. The approving request itself is left unanswered, in the result.
// Owns and closes the listener. Errors are the texts connect returns.
Result<Approval> await_browser_approval(
    UniqueFd listener, const std::string& state, std::chrono::steady_clock::duration deadline,
    int cancel_fd = -1, std::chrono::steady_clock::duration read_time_out = kCallbackReadTimeOut);

// Opens a link in the user's browser.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

// The browser sign-in a `connect` is waiting for, shared with whoever may open its link
// again or end the wait while it runs (the window's commands). A wait is open from the
// moment its listener exists until the listener has its answer, its deadline or a cancel.
class SignInWait {
 public:
  // Opens the waiting sign-in's link again. False when no wait is open (the approval may be
  // in already); the opener's error text when it failed.
  Result<bool> reopen();
  // Ends the open wait at once; its connect answers kSignInCancelled. False when none was
  // open (once the approval is in, the enrolment goes on).
  bool cancel();

  // For connect: the wait starts with its link and its opener, and the returned descriptor
  // becomes readable on a cancel; finish() forgets it.
  Result<int> begin(std::string link, UrlOpener open_url);
  void finish();

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::string link_;
  UrlOpener open_url_;
  UniqueFd wake_;
};

// The device name: the trimmed output of `hostname`, else "Unknown device".
std::string host_name();
// USER, else LOGNAME, each only when set, valid UTF-8 and not blank; trimmed.
std::optional<std::string> current_user_name();

// 16 random bytes as 32 lower-case hex digits.
std::string make_approval_state();

// Runs `xdg-open url` (found on PATH, no shell). Not found, or a failed exit within 5
// seconds, is an error; still running after that counts as opened and is reaped later.
Result<void> open_in_browser(const std::string& url);

struct ConnectOptions {
  // The managed configuration's root (tests); none: the system's managed file.
  std::optional<std::filesystem::path> managed_root;
  std::chrono::steady_clock::duration approval_deadline = kApprovalDeadline;
  // Opens the approval link.
  UrlOpener open_url = open_in_browser;
  // Started after the key is saved (the post-connect update check); must not block.
  std::function<void()> on_connected;
  // Where the browser wait is announced, so it can be reopened or cancelled; none: neither.
  std::shared_ptr<SignInWait> sign_in;
};

// The `connect` command: {"account_email","organization_name","linked",
// "attribution_label"}, or the error text. Blocking; the approval wait runs on a thread
// of its own.
Result<Json> connect_device(const ConnectOptions& options);

}  // namespace qvn::fleet
