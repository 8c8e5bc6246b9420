// The rules of the window's side of the bridge that need no web view: what a page's
// message must look like, which pages may call, how an event becomes a script, and
// where a navigation may go.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/ipc.hpp"

namespace qvn::desktop {

// Every page of the front end lives under this prefix; the window shows kAppPageUri.
inline constexpr std::string_view kAppPagePrefix = "qv://app/";
inline constexpr std::string_view kAppPageUri = "qv://app/index.html";

inline constexpr std::string_view kMalformedCallText = "malformed call";
inline constexpr std::string_view kForeignPageText =
    "calls are only accepted from the Quorvel window";

// True when the page's address begins with "qv://app/".
bool is_app_page(std::string_view uri);

struct PageCall {
  std::string name;
  Json args;  // an object; {} when the message has none
  // The tag of the reply to this command that the page holds (0: none). Present only when
  // the page asks for a tagged reply (see HeldReplies).
  std::optional<std::uint64_t> held;
};

// The page's message `{"cmd": NAME, "args": {...}, "held": TAG}`; "args" and "held" may be
// left out. Anything else (not JSON, not an object, `cmd` not a string, `args` not an
// object, `held` not a whole number from 0) is the malformed-call text.
Result<PageCall> parse_page_call(std::string_view text);

// The last successful reply of each command the page polls, so that a reply the page
// already holds goes back as a few bytes instead of again in full. A call that says which
// reply it holds gets a tagged envelope: {"ok":true,"tag":TAG,"value":...} in full, or
// {"ok":true,"same":TAG} when the reply's text is the one the page holds under TAG. A tag
// names one text for the life of the keeper: a changed text, even one seen before, gets a
// new tag, so "same" never stands for another text. One keeper per page; not thread-safe.
class HeldReplies {
 public:
  // The text to send for `reply` to a call of `name` that holds `held`. Without `held`:
  // reply_envelope(reply), as for any call. A failure: reply_envelope(reply), and the
  // command's reply is no longer kept.
  std::string envelope(const std::string& name, const Reply& reply,
                       std::optional<std::uint64_t> held);

 private:
  struct Kept {
    std::string text;
    std::uint64_t tag = 0;
  };
  std::map<std::string, Kept, std::less<>> kept_;
  std::uint64_t last_tag_ = 0;
};

// The script that hands an event to the page: window.__qvEmit(NAME,PAYLOAD,TARGET), or,
// while the page's script has not yet set window.__qvEmit, [NAME,PAYLOAD,TARGET] appended
// to window.__qvPending, which the page delivers once it listens. Every part is written as
// JSON ("main" or null for the target); texts that are not valid UTF-8 are made so first.
std::string event_script(std::string_view name, const Json& payload, EventTarget target);

// What to do with a navigation the web view asks about.
enum class NavigationVerdict {
  allow,         // one of our own pages: the view may go there
  open_outside,  // handed to the desktop's URL opener
  ignore,        // nothing happens
};

struct NavigationRequest {
  std::string_view uri;
  bool link_click = false;    // a click on a link, not a script or a form
  bool new_window = false;    // the link's target is "_blank", or a new window was asked for
  unsigned mouse_button = 0;  // 1 primary, 2 middle, 3 secondary; 0 none
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
};

// Our own pages load in place; a primary-button click without Meta or Alt on an http,
// https, mailto or tel link that asks for a new window, or is made with Ctrl or Shift
// held, goes to the URL opener; everything else is ignored. A new window is never
// created, so a request for one is never "allow".
NavigationVerdict decide_navigation(const NavigationRequest& request);

}  // namespace qvn::desktop
