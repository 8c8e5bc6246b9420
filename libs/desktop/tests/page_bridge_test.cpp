/*
 * Tests the bridge between the app's own web pages and the native side. It checks which page
 * addresses may call in and how a page message becomes a command name, arguments and an optional
 * held tag. It checks how HeldReplies wraps a reply so that an unchanged text can be answered by
 * its tag alone, and how an event becomes one script call. It also checks which navigations load
 * in place, go to the outside opener or are ignored.
 */
#include "qvnimbrel/desktop/page_bridge.hpp"

#include <gtest/gtest.h>

namespace qvn::desktop {
namespace {

TEST(PageBridge, OnlyOurOwnPagesMayCall) {
  for (std::string_view uri : {"qv://app/index.html", "qv://app/", "qv://app/assets/x.js?y#z"}) {
    EXPECT_TRUE(is_app_page(uri)) << uri;
  }
  // Refused cases: another scheme or host, a host that only begins with app, the prefix without
  // its slash, an upper-case scheme, an empty address, and the prefix appearing later in the text.
  // The check is therefore an exact, case-sensitive match at the start.
  for (std::string_view uri : {"http://127.0.0.1/", "qv://other/", "qv://app.evil/", "qv://app",
                               "QV://app/index.html", "about:blank", "", "file:///qv://app/"}) {
    EXPECT_FALSE(is_app_page(uri)) << uri;
  }
}

TEST(PageBridge, ThePagesMessageIsAnObjectWithAStringCmd) {
  auto call = parse_page_call(R"({"cmd":"set_protection","args":{"enabled":true}})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->name, "set_protection");
  EXPECT_EQ(call->args, (Json{{"enabled", true}}));

  // Whitespace around the object is accepted, but the name is kept as sent, trailing space
  // included; absent args become an empty object.
  call = parse_page_call(R"( {"cmd":"state "} )");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->name, "state ");
  EXPECT_EQ(call->args, Json::object());

  EXPECT_FALSE(call->held);

  // held, when present, must be a non-negative integer. 0 is allowed, and 2^53-1, the largest
  // integer a double holds exactly, comes back exactly.
  call = parse_page_call(R"({"cmd":"state","args":{},"held":0})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->held, 0U);
  call = parse_page_call(R"({"cmd":"state","held":9007199254740991})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->held, 9007199254740991U);

  // Every bad input gets the same message. The cases are text that is not a single JSON object, a
  // missing or non-string cmd, args other than an object, a cmd with invalid UTF-8, and held that
  // is negative, fractional, a string or null.
  for (std::string_view text :
       {"", "state", "null", "[]", R"("state")", R"({"args":{}})", R"({"cmd":1})",
        R"({"cmd":null})", R"({"cmd":"state","args":[]})", R"({"cmd":"state","args":null})",
        R"({"cmd":"state"} x)", "{\"cmd\":\"\xff\"}", R"({"cmd":"state","held":-1})",
        R"({"cmd":"state","held":1.5})", R"({"cmd":"state","held":"1"})",
        R"({"cmd":"state","held":null})"}) {
    auto bad = parse_page_call(text);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error().message, "malformed call");
  }
}

TEST(PageBridge, AHeldReplyGoesBackAsSameOnlyWhileItsTextIsUnchanged) {
  HeldReplies held;
  const Reply a{true, R"({"recent":[1]})"};
  const Reply b{true, R"({"recent":[2]})"};
  struct Step {
    const char* what;
    const char* name;
    Reply reply;
    std::optional<std::uint64_t> held;
    std::string sent;
  };
  // Tags come from one counter shared by all commands and grow only when a command's text changes:
  // state gets 1, 2 and 3, protection_status 4, then state 5. A held equal to the current tag with
  // unchanged text is answered as same; any other held gets the full value under the current tag.
  // A call without held gets no tag and does not advance the counter. A failure is sent as an
  // error, and the same text afterwards is sent in full under a new tag.
  const Step steps[] = {
      {"a call that holds nothing", "state", a, 0, R"({"ok":true,"tag":1,"value":{"recent":[1]}})"},
      {"the same text, held", "state", a, 1, R"({"ok":true,"same":1})"},
      {"the same text, held under an old tag", "state", a, 7,
       R"({"ok":true,"tag":1,"value":{"recent":[1]}})"},
      {"a plain call is answered as ever", "state", a, std::nullopt,
       R"({"ok":true,"value":{"recent":[1]}})"},
      {"a changed text, the old one held", "state", b, 1,
       R"({"ok":true,"tag":2,"value":{"recent":[2]}})"},
      {"back to the first text: a new tag", "state", a, 2,
       R"({"ok":true,"tag":3,"value":{"recent":[1]}})"},
      {"the first text's old tag is not it", "state", a, 1,
       R"({"ok":true,"tag":3,"value":{"recent":[1]}})"},
      {"another command keeps its own", "protection_status", a, 3,
       R"({"ok":true,"tag":4,"value":{"recent":[1]}})"},
      {"a failure is never same", "state", Reply{false, "boom"}, 3,
       R"({"ok":false,"error":"boom"})"},
      {"after a failure the text is sent again", "state", a, 3,
       R"({"ok":true,"tag":5,"value":{"recent":[1]}})"},
      {"and then held", "state", a, 5, R"({"ok":true,"same":5})"},
      {"the other command's tag is not this one's", "state", a, 4,
       R"({"ok":true,"tag":5,"value":{"recent":[1]}})"},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(held.envelope(step.name, step.reply, step.held), step.sent) << step.what;
  }
}

TEST(PageBridge, EventsBecomeOneCallWithJsonArguments) {
  const std::string call =
      "(function(e){window.__qvEmit?window.__qvEmit(e[0],e[1],e[2])"
      ":(window.__qvPending=window.__qvPending||[]).push(e)})(";
  // The wrapper calls window.__qvEmit if the page defined it, otherwise it queues the array in
  // window.__qvPending. The array holds the name, the payload or null, and the target, which is
  // null for all windows.
  EXPECT_EQ(event_script("update-none", nullptr, EventTarget::all),
            call + "[\"update-none\",null,null])");
  EXPECT_EQ(event_script("navigate", Json{{"section", "settings"}}, EventTarget::main),
            call + "[\"navigate\",{\"section\":\"settings\"},\"main\"])");
  // A payload cannot break out of its argument, whatever it holds.
  EXPECT_EQ(
      event_script("update-available", Json{{"notes", "\");alert(1);//\u2028"}}, EventTarget::all),
      call + "[\"update-available\",{\"notes\":\"\\\");alert(1);//\u2028\"},null])");
  // An invalid UTF-8 byte in the payload becomes U+FFFD instead of failing, while U+2028 above
  // stays a raw character.
  EXPECT_EQ(event_script("x", Json("bad\xff"), EventTarget::main),
            call + "[\"x\",\"bad\xEF\xBF\xBD\",\"main\"])");
}

TEST(PageBridge, NavigationsStayOnOurPagesAndOnlyClicksReachTheOpener) {
  using V = NavigationVerdict;
  struct Case {
    const char* what;
    NavigationRequest request;
    V verdict;
  };
  // A primary-button link click with no modifiers; with copies a request and applies one change to
  // the copy.
  auto click = [](std::string_view uri) {
    NavigationRequest request;
    request.uri = uri;
    request.link_click = true;
    request.mouse_button = 1;
    return request;
  };
  auto with = [](NavigationRequest request, auto change) {
    change(request);
    return request;
  };
  // Only a primary-button link click asking for a new window or holding ctrl or shift goes to the
  // outside opener, and only for http, https, mailto or tel in any letter case. Alt, meta, the
  // middle button or another scheme means ignore. Our own page loads in place whether clicked or
  // not, but never in a new window. Any other request not started by a click is ignored.
  const std::vector<Case> cases = {
      {"_blank https", with(click("https://example.test/"), [](auto& r) { r.new_window = true; }),
       V::open_outside},
      {"_blank http", with(click("http://example.test/"), [](auto& r) { r.new_window = true; }),
       V::open_outside},
      {"ctrl mailto", with(click("mailto:a@example.test"), [](auto& r) { r.ctrl = true; }),
       V::open_outside},
      {"shift tel", with(click("tel:+441234"), [](auto& r) { r.shift = true; }), V::open_outside},
      {"upper-case scheme", with(click("HTTPS://example.test/"), [](auto& r) { r.ctrl = true; }),
       V::open_outside},
      {"plain click in place", click("https://example.test/"), V::ignore},
      {"alt _blank",
       with(click("https://example.test/"),
            [](auto& r) {
              r.new_window = true;
              r.alt = true;
            }),
       V::ignore},
      {"meta ctrl",
       with(click("https://example.test/"),
            [](auto& r) {
              r.ctrl = true;
              r.meta = true;
            }),
       V::ignore},
      {"middle button",
       with(click("https://example.test/"),
            [](auto& r) {
              r.mouse_button = 2;
              r.new_window = true;
            }),
       V::ignore},
      {"file _blank", with(click("file:///etc/passwd"), [](auto& r) { r.new_window = true; }),
       V::ignore},
      {"javascript _blank",
       with(click("javascript:alert(1)"), [](auto& r) { r.new_window = true; }), V::ignore},
      {"ftp _blank", with(click("ftp://example.test/"), [](auto& r) { r.new_window = true; }),
       V::ignore},
      {"our page", NavigationRequest{"qv://app/index.html"}, V::allow},
      {"our page by click", click("qv://app/index.html"), V::allow},
      {"our page in a new window",
       with(click("qv://app/index.html"), [](auto& r) { r.new_window = true; }), V::ignore},
      {"script window.open", NavigationRequest{"https://example.test/", false, true}, V::ignore},
      {"script location", NavigationRequest{"http://127.0.0.1:9/"}, V::ignore},
      {"another qv host", NavigationRequest{"qv://other/index.html"}, V::ignore},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.request), c.verdict) << c.what;
}

}  // namespace
}  // namespace qvn::desktop
