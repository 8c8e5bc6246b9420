/*
 * Carries calls and events between the app's web page and the shell. It parses a call's text into
 * a command name and arguments, and wraps replies in envelopes. It builds the script that hands an
 * event to the page, and rules on navigation requests. HeldReplies keeps, per command name, the
 * last successful reply text and a tag for it. A page that sends back the tag it holds gets only
 * "same" while the text is unchanged; a call without held gets the plain envelope and nothing is
 * kept.
 */
#include "qvnimbrel/desktop/page_bridge.hpp"

#include <array>
#include <cctype>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/desktop/ipc.hpp"

namespace qvn::desktop {

namespace {

// The page's own JSON never nests deeply; the limit only keeps a hostile text cheap.
constexpr std::size_t kMaxCallDepth = 128;

std::string json_text(const Json& value) {
  auto written = write_json(value);
  if (written.ok()) return std::move(written.value());
  return "null";
}

// The scheme of an absolute address, lower-cased; empty when there is none.
std::string scheme_of(std::string_view uri) {
  // Returns no scheme when the colon is at index 0, or when any character before the first colon
  // is not a letter, digit, '+', '-' or '.'. For example, "Mailto:x" gives "mailto" and "/a:b"
  // gives empty.
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    auto byte = static_cast<unsigned char>(c);
    if (!std::isalnum(byte) && c != '+' && c != '-' && c != '.') return {};
    scheme.push_back(static_cast<char>(std::tolower(byte)));
  }
  return scheme;
}

}  // namespace

bool is_app_page(std::string_view uri) {
  return uri.substr(0, kAppPagePrefix.size()) == kAppPagePrefix;
}

Result<PageCall> parse_page_call(std::string_view text) {
  auto parsed = read_json(text, JsonReadOptions{kMaxCallDepth});
  if (!parsed.ok() || !parsed->value.is_object()) return Error(std::string(kMalformedCallText));
  const Json& message = parsed->value;
  const Json* cmd = json_member(message, "cmd");
  const Json* args = json_member(message, "args");
  if (cmd == nullptr || !cmd->is_string()) return Error(std::string(kMalformedCallText));
  if (args != nullptr && !args->is_object()) return Error(std::string(kMalformedCallText));
  const Json* held = json_member(message, "held");
  // Args may be absent and then become an empty object. When held is present, it must be an
  // unsigned integer.
  if (held != nullptr && !held->is_number_unsigned()) {
    return Error(std::string(kMalformedCallText));
  }
  PageCall call{cmd->get<std::string>(), args != nullptr ? *args : Json::object(), std::nullopt};
  if (held != nullptr) call.held = held->get<std::uint64_t>();
  return call;
}

std::string HeldReplies::envelope(const std::string& name, const Reply& reply,
                                  std::optional<std::uint64_t> held) {
  if (!held) return reply_envelope(reply);
  // A failure drops the kept text, so the next success is given a fresh tag.
  if (!reply.ok) {
    kept_.erase(name);
    return reply_envelope(reply);
  }
  auto found = kept_.find(name);
  if (found == kept_.end()) found = kept_.emplace(name, Kept{}).first;
  Kept& kept = found->second;
  // A new tag is issued only when nothing is kept yet or the text has changed. For example, a
  // command answering "[1]" twice keeps tag N, and a page that sends held N then gets
  // {"ok":true,"same":N} instead of the value.
  if (kept.tag == 0 || kept.text != reply.text) {
    kept.text = reply.text;
    kept.tag = ++last_tag_;
  }
  const std::string tag = std::to_string(kept.tag);
  if (*held == kept.tag) return R"({"ok":true,"same":)" + tag + "}";
  return R"({"ok":true,"tag":)" + tag + R"(,"value":)" + reply.text + "}";
}

std::string event_script(std::string_view name, const Json& payload, EventTarget target) {
  // The web view says the page has loaded before the page's own script has always run, so
  // an event that finds no __qvEmit yet waits in __qvPending for the page to take it.
  std::string script =
      "(function(e){window.__qvEmit?window.__qvEmit(e[0],e[1],e[2])"
      ":(window.__qvPending=window.__qvPending||[]).push(e)})([";
  script += json_text(Json(text::utf8_lossy(name)));
  script += ',';
  auto written = write_json(payload);
  script += written.ok() ? written.value() : json_text(with_valid_utf8(payload));
  script += ',';
  script += target == EventTarget::main ? R"("main")" : "null";
  script += "])";
  return script;
}

NavigationVerdict decide_navigation(const NavigationRequest& request) {
  if (is_app_page(request.uri)) {
    return request.new_window ? NavigationVerdict::ignore : NavigationVerdict::allow;
  }
  static constexpr std::array<std::string_view, 4> kOpenerSchemes = {"http", "https", "mailto",
                                                                     "tel"};
  // Only a link click with button 1 and neither meta nor alt, asking for a new window or with ctrl
  // or shift held, can open outside. Even then the scheme must be http, https, mailto or tel.
  // Anything else off the app page is ignored, and the app page itself never opens in a new
  // window.
  const bool plain_primary_click =
      request.link_click && request.mouse_button == 1 && !request.meta && !request.alt;
  const bool wants_outside = request.new_window || request.ctrl || request.shift;
  if (plain_primary_click && wants_outside) {
    const std::string scheme = scheme_of(request.uri);
    for (auto allowed : kOpenerSchemes) {
      if (scheme == allowed) return NavigationVerdict::open_outside;
    }
  }
  return NavigationVerdict::ignore;
}

}  // namespace qvn::desktop
