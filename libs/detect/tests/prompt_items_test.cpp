#include "qvnimbrel/detect/prompt_items.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "qvnimbrel/detect/redaction.hpp"

namespace qvn::detect {
namespace {

// Items as compact lines: "role: text" for messages, "tool: text | value" for tool calls.
std::vector<std::string> items_of(std::string_view body) {
  auto parsed = read_json(body);
  EXPECT_TRUE(parsed.ok()) << body;
  std::vector<std::string> out;
  for (const PromptItem& item : extract_prompt_items(parsed->value)) {
    if (item.kind == PromptItem::Kind::message) {
      out.push_back(item.role + ": " + item.text);
    } else {
      out.push_back("tool: " + item.text + " | " + write_json(item.value).value());
    }
  }
  return out;
}

std::string redact_body(std::string_view body) {
  return redact_request_body(body, [](std::string_view text) {
    RedactionCounts scratch;
    return redact_text(text, scratch);
  });
}

using Lines = std::vector<std::string>;

TEST(ExtractPromptItems, WalkOrderAndRoles) {
  EXPECT_EQ(items_of(R"({"messages":[{"role":" model ","content":"hi there"},
      {"author":{"role":"assistant"},"role":"user","content":{"parts":["from parts",{"x":1}]}}],
      "system":"Be brief."})"),
            (Lines{"system: Be brief.", "assistant: hi there", "assistant: from parts"}));
  EXPECT_EQ(items_of(R"({"input":[{"type":"function_call_output","output":"done"},
      {"type":"function_call","name":"lookup","arguments":"{\"q\":\"x\"}"}]})"),
            (Lines{"tool: done",
                   "tool: function_call\nlookup\nx | "
                   R"({"type":"function_call","name":"lookup","arguments":"{\"q\":\"x\"}"})"}));
  // Fixed top-level order whatever the body's order.
  EXPECT_EQ(items_of(R"({"message":"m","system_instruction":{"parts":[{"text":"si"}]},
      "contents":[{"role":"model","parts":[{"text":"c"}]}],"prompt":"p","input":"i",
      "tools":[{"name":"t","parameters":{"d":"pd","n":4111111111111111}}],
      "messages":[{"content":"u"}],"system":"s","systemInstruction":{}})"),
            (Lines{"system: s", "user: u", "system: t", "system: pd", "user: i", "user: p",
                   "assistant: c", "system: si", "user: m"}));
}

TEST(ExtractPromptItems, ShapesAndEdgeCases) {
  const std::pair<std::string, Lines> cases[] = {
      {R"([{"system":"x"}])", {}},
      {R"("text")", {}},
      {R"({"messages":[{"role":"user","content":"  "},{"role":"user","content":""}]})", {}},
      {R"({"messages":[{"role":7,"content":"a"},{"role":null,"content":"b"},{"content":"c"},
          {"role":"Model","content":"d"},{"role":"developer","content":"e"}]})",
       {"user: a", "user: b", "user: c", "Model: d", "developer: e"}},
      // An author whose role is not a string does not fall back to the element's role.
      {R"({"messages":[{"author":{"role":1},"role":"assistant","content":"a"}]})", {"user: a"}},
      {R"({"messages":[{"author":{},"role":"assistant","content":"a"}]})", {"assistant: a"}},
      {R"({"messages":[{"role":"user","content":[["nested"],"s",{"type":"text","text":"t"}]}]})",
       {"user: s", "user: t"}},
      {R"({"system":["block"],"prompt":["a"],"message":["b"],"input":{"text":"c"}})", {}},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"r"},
          {"type":"server_tool_use","name":"n","text":"skipped","input":{"q":"v"}}]}]})",
       {"tool: r",
        "tool: server_tool_use\nn\nskipped\nv | {\"type\":\"server_tool_use\",\"name\":\"n\","
        "\"text\":\"skipped\",\"input\":{\"q\":\"v\"}}"}},
      {R"({"messages":[{"role":"user","content":[{"type":"x_tool_result","content":[{"text":"r"}]}]}]})",
       {"tool: r"}},
      {R"({"input":[{"type":"message","role":" model","content":[{"type":"input_text","text":"q"}]},
          {"type":"_output","output":"o"},{"role":"assistant","text":"t"},7]})",
       {"assistant: q", "tool: o", "assistant: t"}},
      {R"({"contents":[{"parts":[{"functionCall":{"name":"f","args":{"a":"b"}}},
          {"functionResponse":{"name":"f","response":{"r":"ok"}}}]},"skip"]})",
       {"tool: f\nb | {\"name\":\"f\",\"args\":{\"a\":\"b\"}}", "tool: f", "tool: ok"}},
      // A tool call with one harmless key and a small number gives nothing.
      {R"({"messages":[{"role":"assistant","tool_calls":[{"k":1}]}]})", {}},
      // Sensitive keys and numbers are leaves; keys come before the values' leaves.
      {R"({"messages":[{"tool_calls":[{"a":"x","bob@corp.io":4111111111111111,"n":2.5}]}]})",
       {"tool: bob@corp.io\nx\n4111111111111111 | "
        "{\"a\":\"x\",\"bob@corp.io\":4111111111111111,\"n\":2.5}"}},
      {R"({"messages":[{"tool_calls":[{"f":4111111111111111.0}]}]})",
       {"tool: 4111111111111111.0 | {\"f\":4111111111111111.0}"}},
      // A JSON-looking argument is walked instead of taken; a scalar or broken one is a leaf.
      {R"({"messages":[{"tool_calls":[{"a":" [\"in\", {\"k\": \"v\"}]","b":"[1","c":"[]"}]}]})",
       {"tool: in\nv\n[1 | {\"a\":\" [\\\"in\\\", {\\\"k\\\": "
        "\\\"v\\\"}]\",\"b\":\"[1\",\"c\":\"[]\"}"}},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(items_of(body), expected) << body;
}

TEST(RedactRequestBody, RewriteMode) {
  const std::pair<std::string, std::string> cases[] = {
      {R"j({"input":[{"type":"function_call","arguments":{"bob@corp.io":1,"b•••@corp.io":2,"n":4111111111111111}}]})j",
       R"j({"input":[{"type":"function_call","arguments":{"b•••@corp.io":1,"b•••@corp.io (2)":2,"n":"•••• •••• •••• 1111"}}]})j"},
      {R"j({"messages":[{"tool_calls":[{"bob@corp.io":1,"b•••@corp.io":2,"b•••@corp.io (2)":3}]}]})j",
       R"j({"messages":[{"tool_calls":[{"b•••@corp.io":1,"b•••@corp.io (2)":2,"b•••@corp.io (2) (2)":3}]}]})j"},
      {R"j({"input":[{"type":"function_call","arguments":"{\"a\":  \"x\"}"}], "x" : 1})j",
       R"j({"input":[{"type":"function_call","arguments":"{\"a\":  \"x\"}"}], "x" : 1})j"},
      {R"j({"input":[{"type":"function_call","arguments":"{\"to\": \"bob@corp.io\"}"}]})j",
       R"j({"input":[{"type":"function_call","arguments":"{\"to\": \"b•••@corp.io\"}"}]})j"},
      {R"j({"messages":[{"role":"user","content":"card 4111111111111111"}],"n":4111111111111111})j",
       R"j({"messages":[{"role":"user","content":"card •••• •••• •••• 1111"}],"n":4111111111111111})j"},
      {R"j( [ 1 , "a@corp.io" ] )j", R"j( [ 1 , "a@corp.io" ] )j"},
      {"not json", "not json"},
      {R"j({"a":1} x)j", R"j({"a":1} x)j"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_body(in), out) << in;

  std::string deep127, deep128;
  for (int i = 0; i < 127; ++i) deep127 += "[ ";
  for (int i = 0; i < 127; ++i) deep127 += "]";
  for (int i = 0; i < 128; ++i) deep128 += "[ ";
  for (int i = 0; i < 128; ++i) deep128 += "]";
  EXPECT_EQ(redact_body(deep127), deep127);
  EXPECT_EQ(redact_body(deep128), deep128);
}

// A lone surrogate escape (or a byte that is not UTF-8, or a byte-order mark) leaves the body
// read: its texts are inspected with U+FFFD in its place and masked, and the rewrite keeps
// every escape of what it did not change, and the spelling of each U+FFFD of what it did.
TEST(RedactRequestBody, LoneSurrogatesAreReadAndKeptAsTheyWere) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {R"j({"messages":[{"role":"user","content":"\ud83d card 4111111111111111"},{"role":"user","content":"\ud83d hi\u00e9"}],"x":"\udc00"})j",
       R"j({"messages":[{"role":"user","content":"\ud83d card •••• •••• •••• 1111"},{"role":"user","content":"\ud83d hi\u00e9"}],"x":"\udc00"})j"},
      {R"j({"input":[{"type":"function_call","arguments":"{\"to\": \"\\ud83d bob@corp.io\", \"n\": \"\\u00e9\"}"}]})j",
       R"j({"input":[{"type":"function_call","arguments":"{\"to\": \"\\ud83d b•••@corp.io\", \"n\": \"\\u00e9\"}"}]})j"},
      {"\xEF\xBB\xBF{\"prompt\":\"\xff card 4111111111111111\", \"k\":\"\xff\"}",
       "\xEF\xBB\xBF{\"prompt\":\"" + fffd + " card •••• •••• •••• 1111\", \"k\":\"\xff\"}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_body(in), out) << in;

  auto parsed = read_json(cases[0].first, kBodyReading);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(extract_prompt_items(parsed->value),
            (std::vector<PromptItem>{PromptItem::message("user", fffd + " card 4111111111111111"),
                                     PromptItem::message("user", fffd + " hi\xC3\xA9")}));
}

TEST(RedactRequestBody, TextFunctionSeesEveryTakenTextOnce) {
  std::vector<std::string> seen;
  std::string out = redact_request_body(
      R"({"system":"","messages":[{"content":["a",{"text":" "}]}],"input":[{"type":"tool_use","input":{"k":"v","n":1}}]})",
      [&](std::string_view t) {
        seen.emplace_back(t);
        return "<" + std::string(t) + ">";
      });
  EXPECT_EQ(seen, (Lines{"", "a", " ", "tool_use", "v"}));
  EXPECT_EQ(
      out,
      R"({"system":"<>","messages":[{"content":["<a>",{"text":"< >"}]}],"input":[{"type":"<tool_use>","input":{"k":"<v>","n":1}}]})");
}

// Readers elsewhere keep the first copy of a repeated key or the last: every copy is walked
// and masked, whichever copy decides how an element is walked, and a key the body repeats
// keeps its name in a rebuilt tool-call object.
TEST(RedactRequestBody, EveryCopyOfARepeatedKeyIsWalkedAndMasked) {
  const std::string card = "4111 1111 1111 1111";
  const std::string masked = "•••• •••• •••• 1111";
  const std::pair<std::string, Lines> cases[] = {
      {R"({"model":"m","messages":[{"role":"user","content":"pay CARD"}],"messages":[{"role":"user","content":"hello there friend"}]})",
       {"user: pay CARD", "user: hello there friend"}},
      {R"({"messages":[{"role":"user","content":"pay CARD","content":"hello there friend"}]})",
       {"user: pay CARD", "user: hello there friend"}},
      {R"({"messages":[{"role":"system","content":[{"type":"text","text":"a","text":"CARD"}],"role":"user"}]})",
       {"user: a", "user: CARD"}},
      {R"({"contents":[{"parts":[{"text":"CARD"}],"parts":[{"text":"b"}]}],"prompt":"p","prompt":"CARD"})",
       {"user: p", "user: CARD", "user: CARD", "user: b"}},
      // Both spellings of the instruction are copies of it, whichever comes first.
      {R"({"systemInstruction":{"parts":[{"text":"be brief"}]},"system_instruction":{"parts":[{"text":"pay CARD"}]}})",
       {"system: be brief", "system: pay CARD"}},
      {R"({"system_instruction":{"parts":[{"text":"pay CARD"}]},"systemInstruction":{"parts":[{"text":"be brief"}]}})",
       {"system: pay CARD", "system: be brief"}},
      {R"({"input":[{"type":"message","type":"function_call","arguments":"{\"q\":\"CARD\",\"q\":\"x\"}"}]})",
       {"tool: message\nfunction_call\nCARD\nx | "
        R"({"type":"message","type":"function_call","arguments":"{\"q\":\"CARD\",\"q\":\"x\"}"})"}},
  };
  auto with_card = [&](std::string s) {
    for (auto at = s.find("CARD"); at != std::string::npos; at = s.find("CARD", at)) {
      s.replace(at, 4, card);
    }
    return s;
  };
  for (const auto& [shape, lines] : cases) {
    const std::string body = with_card(shape);
    auto parsed = read_json(body, kBodyReading);
    ASSERT_TRUE(parsed.ok()) << body;
    Lines found;
    for (const PromptItem& item : extract_prompt_items(parsed->value)) {
      found.push_back(item.kind == PromptItem::Kind::message
                          ? item.role + ": " + item.text
                          : "tool: " + item.text + " | " + write_json(item.value).value());
    }
    Lines expected;
    for (const auto& line : lines) expected.push_back(with_card(line));
    EXPECT_EQ(found, expected) << body;
    std::string out = body;
    for (auto at = out.find(card); at != std::string::npos; at = out.find(card, at)) {
      out.replace(at, card.size(), masked);
    }
    EXPECT_EQ(redact_body(body), out) << body;
  }

  // Keys: a repeated sensitive key is masked in every copy, a repeated plain one kept.
  EXPECT_EQ(
      redact_body(
          R"j({"messages":[{"tool_calls":[{"bob@corp.io":1,"n":2,"bob@corp.io":3,"n":4}]}]})j"),
      R"j({"messages":[{"tool_calls":[{"b•••@corp.io":1,"n":2,"b•••@corp.io (2)":3,"n":4}]}]})j");

  // A key repeated at each of 120 levels inside a tool call: each level's text masked.
  std::string deep = "\"" + card + "\"";
  std::string deep_masked = "\"" + masked + "\"";
  for (int i = 0; i < 120; ++i) {
    deep = R"({"k":")" + card + R"(", "k":)" + deep + "}";
    deep_masked = R"({"k":")" + masked + R"(", "k":)" + deep_masked + "}";
  }
  EXPECT_EQ(redact_body(R"({"input":[{"type":"function_call","arguments":)" + deep + "}]}"),
            R"({"input":[{"type":"function_call","arguments":)" + deep_masked + "}]}");
}

// What the Engine is sent of a tool call: a reader that keeps one copy of each key (the last,
// as most do) still reads every copy, and nothing else of the call changes.
TEST(WithDistinctKeys, RepeatedKeysAreRenamedApart) {
  const std::pair<std::string, std::string> cases[] = {
      {R"j({"q":"a","q":"b","q":"c","r":1})j", R"j({"q":"a","q (2)":"b","q (3)":"c","r":1})j"},
      // A renamed copy takes no name another member has.
      {R"j({"q (2)":0,"q":1,"q":2})j", R"j({"q (2)":0,"q":1,"q (3)":2})j"},
      {R"j({"q":1,"q":2,"q (2)":3})j", R"j({"q":1,"q (3)":2,"q (2)":3})j"},
      {R"j([{"a":{"k":1,"k":2}},{"k":3},"k"])j", R"j([{"a":{"k":1,"k (2)":2}},{"k":3},"k"])j"},
      // JSON text inside a string: renamed over its own bytes, or left exactly as it was.
      {R"j({"name":"f","arguments":"{\"q\": \"a\",  \"q\": \"\\u00e9\"}"})j",
       R"j({"name":"f","arguments":"{\"q\": \"a\",  \"q (2)\": \"\\u00e9\"}"})j"},
      {R"j({"arguments":" {\"q\":  \"\\u00e9\", \"r\": [1, {}]}"})j",
       R"j({"arguments":" {\"q\":  \"\\u00e9\", \"r\": [1, {}]}"})j"},
      {R"j({"a":"{\"b\":\"{\\\"q\\\":1,\\\"q\\\":2}\"}"})j",
       R"j({"a":"{\"b\":\"{\\\"q\\\":1,\\\"q (2)\\\":2}\"}"})j"},
      {R"j({"a":"{not json","b":"[1,"})j", R"j({"a":"{not json","b":"[1,"})j"},
  };
  for (const auto& [in, out] : cases) {
    auto parsed = read_json(in, kBodyReading);
    ASSERT_TRUE(parsed.ok()) << in;
    EXPECT_EQ(write_json(with_distinct_keys(parsed->value)).value(), out) << in;
  }

  // Many copies of one key: each gets its own name, in one pass.
  std::string many = "{";
  for (int i = 0; i < 100000; ++i) many += std::string(i ? "," : "") + "\"k\":" + std::to_string(i);
  many += "}";
  Json distinct = with_distinct_keys(read_json(many, kBodyReading)->value);
  auto last_wins = read_json(write_json(distinct).value());
  ASSERT_TRUE(last_wins.ok());
  EXPECT_TRUE(last_wins->duplicate_keys.empty());
  ASSERT_EQ(last_wins->value.size(), 100000u);
  EXPECT_EQ(last_wins->value["k"], 0);
  EXPECT_EQ(last_wins->value["k (100000)"], 99999);
}

// JSON text of `depth` nested arrays around `inner`, as a JSON string literal when quoted.
std::string nest(const std::string& inner, int depth) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string quote(const std::string& s) {
  return write_json(Json(s)).value();
}

void* run_on_small_stack(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

TEST(PromptWalker, DeepEmbeddedJsonFitsASmallStack) {
  // Twelve layers of tool-call arguments that hold JSON text, each nested 120 deep: the
  // walk visits about 1400 levels in all.
  std::string value = "\"bob@corp.io\"";
  for (int layer = 0; layer < 12; ++layer) value = quote(nest(value, 120));
  const std::string body = R"({"input":[{"type":"function_call","arguments":)" + value + "}]}";

  std::vector<PromptItem> items;
  std::string rewritten;
  std::function<void()> work = [&] {
    items = extract_prompt_items(read_json(body).value().value);
    rewritten = redact_body(body);
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run_on_small_stack, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "function_call\nbob@corp.io");
  EXPECT_NE(rewritten.find("b•••@corp.io"), std::string::npos);
  EXPECT_EQ(rewritten.find("bob@corp.io"), std::string::npos);
}

}  // namespace
}  // namespace qvn::detect
