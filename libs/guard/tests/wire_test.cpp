/*
 * Checks the guard wire format in both directions. serialize_guard_request and the append_json_*
 * helpers must write exact JSON bytes, and read_guard_reply must sort a reply body into a parsed
 * response, a shape mismatch or non-JSON. verdict_from_response must carry a parsed reply into a
 * GuardVerdict. Tool-call arguments enter through read_json via the parse helper, and
 * append_json_string is cross-checked against write_json so that the specialised escaper and the
 * general writer cannot drift apart.
 */
#include "qvnimbrel/guard/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qvn::guard {
namespace {

using detect::DeviceFinding;
using detect::DeviceFindingCategory;

// A fixture that fails to parse is reported as a non-fatal failure naming the text. An empty Json
// is returned so that the test keeps running instead of dereferencing a failed result.
Json parse(std::string_view text) {
  auto parsed = read_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed->value : Json();
}

TEST(SerializeGuardRequestTest, WritesTheTwoReferenceRequestsByteForByte) {
  GuardRequest full;
  full.messages = {{"system", "Be brief."}, {"user", "a\"b\nc"}};
  full.media = {{"image", "image/png", "AAAA"}};
  full.context = GuardContext{{parse(R"({"name":"lookup","arguments":{"id":7}})")}};
  full.device_findings = {{DeviceFindingCategory::secret_key_leak, 1},
                          {DeviceFindingCategory::pii_leak, 3}};
  // Keys come in a fixed order: messages, media, context, device_findings. The quote and newline
  // in the user content come back escaped, and the tool-call arguments are written exactly as
  // parsed.
  EXPECT_EQ(
      serialize_guard_request(full),
      R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"a\"b\nc"}],"media":[{"type":"image","mime_type":"image/png","base64":"AAAA"}],"context":{"tool_calls":[{"name":"lookup","arguments":{"id":7}}]},"device_findings":[{"category":"secret_key_leak","count":1},{"category":"pii_leak","count":3}]})");

  // Absent media and context are left out entirely rather than written as empty arrays or null,
  // while an empty content string is still written.
  GuardRequest findings_only;
  findings_only.messages = {{"user", ""}};
  findings_only.device_findings = {{DeviceFindingCategory::api_key_leak, 2}};
  EXPECT_EQ(
      serialize_guard_request(findings_only),
      R"({"messages":[{"role":"user","content":""}],"device_findings":[{"category":"api_key_leak","count":2}]})");

  GuardRequest plain;
  plain.messages = {{"user", "hi"}};
  // With no context and no findings, only the messages array remains.
  plain.context = std::nullopt;
  EXPECT_EQ(serialize_guard_request(plain), R"({"messages":[{"role":"user","content":"hi"}]})");
}

TEST(SerializeGuardRequestTest, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\t\"\x01", R"("\t\"\u0001")"},
      {"\x1f", R"("\u001f")"},
      {"\b\f\r\n\\", R"("\b\f\r\n\\")"},
      {"a/b \x7f \xC3\xA9 \xF0\x9F\x98\x80", "\"a/b \x7f \xC3\xA9 \xF0\x9F\x98\x80\""},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},  // stays valid JSON
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(SerializeGuardRequestTest, EscapingAgreesWithTheJsonWriterAtEveryOffset) {
  // Special bytes at every position of strings longer than the 8-byte fast path.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xC3\xA9", " "};
  for (const auto& special : specials) {
    // Lengths 1 to 24 put the special before, inside and after three 8-byte blocks. A two-byte
    // special grows the string by one, so it also straddles each block boundary. That gives 8
    // specials times 300 positions, 2400 comparisons.
    for (std::size_t len = 1; len <= 24; ++len) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string text(len, 'x');
        text.replace(at, 1, special);
        std::string ours;
        append_json_string(ours, text);
        auto reference = write_json(Json(text));
        ASSERT_TRUE(reference.ok());
        // ASSERT stops at the first disagreement, so one escaping bug does not flood the output
        // with thousands of failures.
        ASSERT_EQ(ours, *reference) << "len " << len << " at " << at;
      }
    }
  }
}

TEST(SerializeGuardRequestTest, WritesToolCallValuesAsRead) {
  // Numbers keep their text: 100.0 keeps its decimal point, and the largest unsigned 64-bit value
  // and the int64 minimum are not rounded through double. Keys keep their order, so z stays before
  // a.
  Json value = parse(
      R"({"z":1,"a":[100.0,-5,18446744073709551615,-9223372036854775808,0.1,1e300,true,null,"s"]})");
  // NaN and infinity have no JSON form and are written as null. Keys added after parsing follow
  // the parsed ones.
  value["nan"] = std::numeric_limits<double>::quiet_NaN();
  value["inf"] = std::numeric_limits<double>::infinity();
  std::string out;
  append_json_value(out, value);
  EXPECT_EQ(
      out,
      R"({"z":1,"a":[100.0,-5,18446744073709551615,-9223372036854775808,0.1,1e300,true,null,"s"],"nan":null,"inf":null})");
}

enum class Expect { ok, mismatch, not_json };

TEST(ReadGuardReplyTest, TellsGuardResponsesMismatchesAndNonJsonApart) {
  struct Case {
    std::string body;
    Expect expect;
  };
  // Unknown fields, deep nesting and duplicated unknown keys are tolerated, as is a trailing
  // newline. Trailing text makes a body non-JSON. Null is accepted for threat_type and
  // redacted_messages but not for threats, unscanned or a message's content. A duplicated known
  // key, a fractional or beyond-int64 index, or a missing required field is a mismatch.
  const Case cases[] = {
      {R"({"decision":"allow","event_id":"e1"})", Expect::ok},
      {"{\"decision\":\"allow\",\"event_id\":\"e1\"}\n", Expect::ok},
      {R"({"decision":"allow","event_id":"e1","x":{"deep":[1,{"y":null}]},"threats":[{"type":"t","extra":1}]})",
       Expect::ok},
      {R"({"decision":"block","event_id":"e","threat_type":null,"redacted_messages":null})",
       Expect::ok},
      {R"({"decision":"a","event_id":"e","unscanned":[{"index":-3,"reason":"r","detail":"d"}]})",
       Expect::ok},
      {R"({"decision":"a","event_id":"e","unscanned":[{"index":9223372036854775807,"reason":"r","detail":"d"}]})",
       Expect::ok},
      {R"({"decision":"a","event_id":"e","x":1,"x":2})", Expect::ok},  // unknown duplicate
      {"", Expect::not_json},
      {"<html>oops</html>", Expect::not_json},
      {R"({"decision":"allow","event_id":"e1"} x)", Expect::not_json},
      {"null", Expect::mismatch},
      {"{}", Expect::mismatch},
      {"[]", Expect::mismatch},
      {R"({"decision":"allow"})", Expect::mismatch},
      {R"({"decision":null,"event_id":"e"})", Expect::mismatch},
      {R"({"decision":"a","event_id":"e","threats":null})", Expect::mismatch},
      {R"({"decision":"a","event_id":"e","unscanned":null})", Expect::mismatch},
      {R"({"decision":"a","event_id":"e","threats":[{}]})", Expect::mismatch},
      {R"({"decision":"a","event_id":"e","threat_type":7})", Expect::mismatch},
      {R"({"decision":"a","event_id":"e","redacted_messages":[{"content":null}]})",
       Expect::mismatch},
      {R"({"decision":"a","decision":"b","event_id":"e"})", Expect::mismatch},
      {R"({"decision":"a","event_id":"e","threats":[{"type":"x","type":"y"}]})", Expect::mismatch},
      {R"({"decision":"a","event_id":"e","unscanned":[{"index":1.5,"reason":"r","detail":"d"}]})",
       Expect::mismatch},
      {R"({"decision":"a","event_id":"e","unscanned":[{"index":9223372036854775808,"reason":"r","detail":"d"}]})",
       Expect::mismatch},
      {R"({"decision":"a","event_id":"e","unscanned":[{"index":1,"reason":"r"}]})",
       Expect::mismatch},
  };
  for (const auto& c : cases) {
    ParsedReply reply = read_guard_reply(c.body);
    // A present response counts as ok. Otherwise only not_guard_response counts as a mismatch, and
    // every other problem counts as not JSON.
    Expect got = reply.response                                      ? Expect::ok
                 : reply.problem == ReplyProblem::not_guard_response ? Expect::mismatch
                                                                     : Expect::not_json;
    EXPECT_EQ(got, c.expect) << c.body << " -> " << reply.error;
  }
}

TEST(ReadGuardReplyTest, RefusesNestingPast127) {
  // The outer object plus 126 arrays is depth 127 and is read; 127 arrays make depth 128, and the
  // reply is refused.
  std::string ok = R"({"decision":"a","event_id":"e","x":)" + std::string(126, '[') +
                   std::string(126, ']') + "}";
  EXPECT_TRUE(read_guard_reply(ok).response.has_value());
  std::string deep = R"({"decision":"a","event_id":"e","x":)" + std::string(127, '[') +
                     std::string(127, ']') + "}";
  EXPECT_FALSE(read_guard_reply(deep).response.has_value());
}

TEST(VerdictFromResponseTest, CarriesTheEngineAnswer) {
  // Here threats is empty, so the verdict's threats fall back to threat_type. The empty event_id
  // becomes no event id, and the second message, which has no content, becomes an empty string.
  auto parsed = parse_guard_response(
      R"({"decision":"redact","event_id":"","threat_type":"pii_leak","threats":[],)"
      R"("redacted_messages":[{"content":"a [EMAIL]"},{}],"unscanned":[{"index":2,"reason":"r","detail":"d"}]})");
  ASSERT_TRUE(parsed.ok());
  GuardVerdict v = verdict_from_response(std::move(*parsed));
  EXPECT_EQ(v.decision, "redact");
  EXPECT_EQ(v.threats, std::vector<std::string>{"pii_leak"});
  EXPECT_EQ(v.threat_type, "pii_leak");
  EXPECT_FALSE(v.event_id.has_value());
  ASSERT_TRUE(v.redacted_messages.has_value());
  EXPECT_EQ(*v.redacted_messages, (std::vector<std::string>{"a [EMAIL]", ""}));
  // The redacted messages are joined with 0x1e, so "a [EMAIL]" and "" give the first text followed
  // by one separator.
  EXPECT_EQ(v.redacted_text(), "a [EMAIL]\x1e");
  EXPECT_EQ(v.unscanned, (std::vector<UnscannedPart>{{2, "r", "d"}}));
  // A reply from the engine sets none of the markers for unreachable, on-device or local
  // decisions.
  EXPECT_FALSE(v.engine_unreachable || v.decided_on_device || v.detail || v.local_score);

  auto two = parse_guard_response(
      R"({"decision":"Block ","event_id":"e9","threat_type":"x","threats":[{"type":" A"},{"type":"b"}],"redacted_messages":[]})");
  ASSERT_TRUE(two.ok());
  GuardVerdict w = verdict_from_response(std::move(*two));
  EXPECT_EQ(w.decision, "Block ");
  EXPECT_EQ(w.threats, (std::vector<std::string>{" A", "b"}));
  EXPECT_EQ(w.threat_type, "x");
  EXPECT_EQ(w.event_id, "e9");
  // An empty redacted_messages array gives an empty text, while an absent one gives no text at
  // all.
  EXPECT_EQ(w.redacted_text(), "");

  auto none = parse_guard_response(R"({"decision":"allow","event_id":"e"})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(verdict_from_response(std::move(*none)).redacted_text().has_value());
}

}  // namespace
}  // namespace qvn::guard
