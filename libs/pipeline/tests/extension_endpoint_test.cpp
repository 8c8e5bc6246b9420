/*
 * Tests the extension endpoint's pieces one at a time: the request reader fed in 2048-byte pieces,
 * the router that turns a completed request into a route kind, the event parser, the
 * Content-Length parser and the reply builder. route_of joins the reader and the router, so a
 * request whose head never completes shows up as bad_request, the same kind the router gives for a
 * bad body. The size test pins the reader's limit to an exact byte count, and the event test pins
 * the defaults used when a field is missing or has the wrong type.
 */
#include <gtest/gtest.h>

#include "qvnimbrel/pipeline/extension_endpoint.hpp"

using namespace qvn::pipeline;
using Kind = ExtensionRoute::Kind;
using State = ExtensionRequestReader::State;

namespace {

// Feeds 2048 bytes at a time and stops once the state leaves need_more, so bytes after a refusal
// are never fed; 5000 bytes go in as pieces at 0, 2048 and 4096, the last one 904 bytes long. With
// close set, a final empty piece is fed while the reader still waits for more.
State feed_all(ExtensionRequestReader& reader, const std::string& bytes, bool close = true) {
  for (std::size_t i = 0; i < bytes.size() && reader.state() == State::need_more; i += 2048) {
    reader.feed(std::string_view(bytes).substr(i, 2048));
  }
  if (close && reader.state() == State::need_more) reader.feed({});
  return reader.state();
}

ExtensionRoute route_of(const std::string& bytes) {
  ExtensionRequestReader reader;
  // A reader that is not complete, whether refused or still waiting, maps to bad_request, so a
  // malformed head and a bad JSON body can't be told apart here.
  if (feed_all(reader, bytes) != State::complete) return {Kind::bad_request, {}};
  return route_extension_request(reader.request());
}

std::string post(const std::string& origin, const std::string& body,
                 const std::string& target = "/v1/extension_event") {
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\n";
  if (!origin.empty()) head += "Origin: " + origin + "\r\n";
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(ExtensionEndpoint, Routes) {
  struct Case {
    std::string request;
    Kind kind;
  };
  // The Origin scheme is matched case-sensitively. An absolute target is accepted only with that
  // exact authority, so adding an explicit :80 gives not_found. A method name is matched
  // case-sensitively too.
  const Case cases[] = {
      {"OPTIONS /v1/extension_event HTTP/1.1\r\n\r\n", Kind::preflight},
      {post("chrome-extension://abc", "{}"), Kind::store},
      {post("moz-extension://x", "[1,2]"), Kind::store},
      {post("", "{}"), Kind::forbidden},
      {post("https://example.com", "{}"), Kind::forbidden},
      {post("Chrome-Extension://abc", "{}"), Kind::forbidden},
      {post("chrome-extension://abc", "not json"), Kind::bad_request},
      {post("chrome-extension://abc", "{}", "/v1/other"), Kind::not_found},
      {post("chrome-extension://abc", "{}", "http://nimbrel-extension.invalid/v1/extension_event"),
       Kind::store},
      {post("chrome-extension://abc", "{}",
            "http://nimbrel-extension.invalid:80/v1/extension_event"),
       Kind::not_found},
      {"GET /v1/extension_event HTTP/1.1\r\n\r\n", Kind::not_found},
      {"post /v1/extension_event HTTP/1.1\r\n\r\n", Kind::not_found},
      // No Content-Length: no body, so the JSON body is never read.
      {"POST /v1/extension_event HTTP/1.1\r\nOrigin: moz-extension://x\r\n\r\n{}",
       Kind::bad_request},
      // Bare LF never completes the head.
      {"POST /v1/extension_event HTTP/1.1\nOrigin: moz-extension://x\n\n", Kind::bad_request},
  };
  for (const auto& c : cases) EXPECT_EQ(route_of(c.request).kind, c.kind) << c.request;
}

TEST(ExtensionEndpoint, SizeBoundary) {
  // Pads X-Pad so the head, pad and Content-Length lines total exactly 100 bytes; used counts the
  // pad's own CR LF. The whole request is then 100 + 4 + content_length bytes.
  auto sized = [](std::uint64_t content_length) {
    std::string head = "POST /v1/extension_event HTTP/1.1\r\nOrigin: moz-extension://x\r\n";
    std::string cl = "Content-Length: " + std::to_string(content_length);
    std::string pad = "X-Pad: ";
    std::size_t used = head.size() + cl.size() + pad.size() + 2;
    pad += std::string(100 - used, 'p') + "\r\n";
    std::string block = head + pad + cl;  // the header block: 100 bytes before CR LF CR LF
    EXPECT_EQ(block.size(), 100u);
    return block + "\r\n\r\n" + std::string(content_length, ' ');
  };
  ExtensionRequestReader ok_reader;
  // 100 + 4 + 16280 = 16384 bytes is accepted, and 16281 makes 16385. The larger one is refused
  // from its Content-Length alone, since the 200 bytes fed hold only the head and a few body
  // bytes.
  EXPECT_EQ(feed_all(ok_reader, sized(16280)), State::complete);
  EXPECT_EQ(ok_reader.request().body.size(), 16280u);
  ExtensionRequestReader big_reader;
  big_reader.feed(sized(16281).substr(0, 200));
  EXPECT_EQ(big_reader.state(), State::bad_request);  // refused before the body is read
  ExtensionRequestReader endless;
  // 20000 bytes with no blank line are refused without any close, because the head grows past the
  // limit.
  EXPECT_EQ(feed_all(endless, std::string(20000, 'a'), false), State::bad_request);
}

TEST(ExtensionEndpoint, EventFields) {
  auto e = parse_extension_event(
      R"({"kind":"abc","url":"scheme://user@Host:8080/a?b","ts":1700000000123})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->decision, "block");
  EXPECT_EQ(e->surface, "extension");
  EXPECT_EQ(e->threat, "abc");
  EXPECT_EQ(e->host, "host");
  EXPECT_EQ(e->app, "host");
  ASSERT_TRUE(e->ts.has_value());
  EXPECT_DOUBLE_EQ(*e->ts, 1700000000.123);
  EXPECT_EQ(e->tier, "web");
  // A negative, fractional or string ts gives no timestamp. A missing or non-string kind gives the
  // threat "credential", and a JSON array is still accepted as an event.
  for (const char* body : {R"({"ts":-5,"kind":7})", R"({"ts":1.5})", R"({"ts":"123"})", "[1,2]"}) {
    auto d = parse_extension_event(body);
    ASSERT_TRUE(d.has_value()) << body;
    EXPECT_FALSE(d->ts.has_value()) << body;
    EXPECT_EQ(d->threat, "credential");
    EXPECT_EQ(d->host, "");
  }
  // Any text after the JSON value rejects the whole body.
  EXPECT_FALSE(parse_extension_event("{} x").has_value());
  // A lone surrogate escape (JSON.stringify leaves one of a page's text as it is) is read as
  // U+FFFD: the report is recorded, not lost.
  auto odd = parse_extension_event(R"({"kind":"key \ud83d","url":"https://a.example/\udc00"})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->threat, "key \xEF\xBF\xBD");
  EXPECT_EQ(odd->host, "a.example");
  EXPECT_EQ(extension_url_host("/path/only"), "");
  EXPECT_EQ(extension_url_host("Example.COM#frag"), "example.com");
}

TEST(ExtensionEndpoint, ContentLengthAndReply) {
  // A leading plus sign is accepted. Non-digits, a minus sign, an empty string and one more than
  // the largest 64-bit unsigned value all give 0.
  EXPECT_EQ(parse_extension_content_length("+12"), 12u);
  EXPECT_EQ(parse_extension_content_length("abc"), 0u);
  EXPECT_EQ(parse_extension_content_length("-1"), 0u);
  EXPECT_EQ(parse_extension_content_length(""), 0u);
  EXPECT_EQ(parse_extension_content_length("18446744073709551616"), 0u);
  // The status text is put in as it is given, followed by fixed CORS headers, a zero
  // Content-Length and Connection: close.
  EXPECT_EQ(extension_reply("204 No Content"),
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: POST\r\nAccess-Control-Allow-Headers: content-type\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}
