/*
 * Tests build_guard_request, which turns prompt items, media parts and device findings into an
 * optional GuardRequest plus cap warnings. Tool calls are placed into the request's context first:
 * each over 100000 characters is skipped, and at most 64 are kept. Messages then share one
 * 100000-character budget, are cut on character boundaries and are capped at 512. Media is capped
 * at 8. Each warning records how many items were kept out of how many were offered, and
 * serialize_guard_request keeps every copy of a repeated key readable.
 */
#include "qvnimbrel/guard/request_builder.hpp"

#include <gtest/gtest.h>

namespace qvn::guard {
namespace {

using detect::DeviceFinding;
using detect::DeviceFindingCategory;
using detect::PromptItem;

PromptItem msg(std::string text, std::string role = "user") {
  return PromptItem::message(std::move(role), std::move(text));
}
// The id argument makes each call distinguishable once the text has been dropped or kept.
PromptItem tool(std::size_t chars, int id) {
  return PromptItem::tool_call(std::string(chars, 't'), Json{{"id", id}});
}

struct Built {
  std::optional<GuardRequest> request;
  std::vector<CapWarning> warnings;
};

// Adds media_count identical image parts and collects the warnings the builder reports.
Built build(const std::vector<PromptItem>& items, std::size_t media_count = 0,
            std::vector<DeviceFinding> findings = {}) {
  std::vector<MediaPart> media(media_count, MediaPart{"image", "image/png", "AAAA"});
  Built b;
  b.request = build_guard_request(items, media, findings, &b.warnings);
  return b;
}

TEST(BuildGuardRequestTest, NothingToSendGivesNoRequest) {
  EXPECT_FALSE(build({}).request);
  // Empty and whitespace-only messages count as nothing to send, and they raise no warning.
  Built blank = build({msg(""), msg("  \t\n"), msg("\xC2\xA0 \xE3\x80\x80")});
  EXPECT_FALSE(blank.request);
  EXPECT_TRUE(blank.warnings.empty());

  // A lone tool call of 100001 characters is dropped (0 kept of 1), which leaves nothing to send.
  Built huge = build({tool(100001, 1)});
  EXPECT_FALSE(huge.request);
  EXPECT_EQ(huge.warnings, (std::vector<CapWarning>{{kToolCallsDropped, 0, 1}}));
}

TEST(BuildGuardRequestTest, ToolCallsGoFirstAndBigOnesAreSkipped) {
  // The oversized first call is skipped and the second kept (1 of 2). The message follows the tool
  // calls.
  Built b = build({tool(100001, 1), tool(10, 2), msg("hello")});
  ASSERT_TRUE(b.request && b.request->context);
  EXPECT_EQ(b.request->context->tool_calls, (std::vector<Json>{Json{{"id", 2}}}));
  EXPECT_EQ(b.request->messages, (std::vector<GuardMessage>{{"user", "hello"}}));
  EXPECT_EQ(b.warnings, (std::vector<CapWarning>{{kToolCallsDropped, 1, 2}}));

  std::vector<PromptItem> many;
  // 65 one-character calls: ids 0 to 63 are kept, giving the warning 64 of 65.
  for (int i = 0; i < 65; ++i) many.push_back(tool(1, i));
  Built capped = build(many);
  ASSERT_TRUE(capped.request && capped.request->context);
  EXPECT_EQ(capped.request->context->tool_calls.size(), 64u);
  EXPECT_EQ(capped.request->context->tool_calls.back(), (Json{{"id", 63}}));
  EXPECT_EQ(capped.warnings, (std::vector<CapWarning>{{kToolCallsDropped, 64, 65}}));

  // A tool call that takes the whole budget leaves only the placeholder message.
  Built full = build({msg("later"), tool(100000, 1)});
  ASSERT_TRUE(full.request);
  // Exactly 100000 characters still fits, so the tool call is kept and "later" is dropped.
  EXPECT_EQ(full.request->messages, (std::vector<GuardMessage>{{"user", ""}}));
  EXPECT_EQ(full.warnings, (std::vector<CapWarning>{{kMessagesDropped, 0, 1}}));
}

// A tool call whose keys repeat, as the body holds it (every copy kept): read back from the
// request's text by a reader that keeps the last copy of a key, every copy is there.
TEST(BuildGuardRequestTest, EveryCopyOfARepeatedToolCallKeyIsReadable) {
  // read_json with kBodyReading keeps repeated keys. On output the copies are renamed "name (2)",
  // "q (3)" and so on, even inside the arguments string, which is itself JSON.
  const std::string call =
      R"({"name":"search","args":{"q":"first","q":"second","q":"third"},"name":"lookup",)"
      R"("arguments":"{\"to\":\"a\",\"to\":\"b\"}"})";
  auto value = read_json(call, detect::kBodyReading);
  ASSERT_TRUE(value.ok());
  Built b = build({PromptItem::tool_call("search", value->value)});
  ASSERT_TRUE(b.request && b.request->context);

  const auto sent = nlohmann::json::parse(serialize_guard_request(*b.request));
  const auto& read = sent["context"]["tool_calls"][0];
  EXPECT_EQ(read["name"], "search");
  EXPECT_EQ(read["name (2)"], "lookup");
  EXPECT_EQ(read["args"],
            (nlohmann::json{{"q", "first"}, {"q (2)", "second"}, {"q (3)", "third"}}));
  EXPECT_EQ(nlohmann::json::parse(read["arguments"].get<std::string>()),
            (nlohmann::json{{"to", "a"}, {"to (2)", "b"}}));
}

TEST(BuildGuardRequestTest, MessagesShareTheBudgetAndAreCutAtCharacters) {
  // 60000 + 60000 characters: the first fits whole and the second is cut to the remaining 40000.
  // The third is dropped, so a cut message still counts as kept (2 of 3).
  Built three = build({msg(std::string(60000, 'a')), msg(std::string(60000, 'b'), "assistant"),
                       msg(std::string(60000, 'c'))});
  ASSERT_TRUE(three.request);
  ASSERT_EQ(three.request->messages.size(), 2u);
  EXPECT_EQ(three.request->messages[0].content.size(), 60000u);
  EXPECT_EQ(three.request->messages[1].role, "assistant");
  EXPECT_EQ(three.request->messages[1].content, std::string(40000, 'b'));
  EXPECT_EQ(three.warnings, (std::vector<CapWarning>{{kMessagesDropped, 2, 3}}));

  // Cutting a message is not a drop, so the 150000-character message becomes 100000 with no
  // warning.
  Built one = build({msg(std::string(150000, 'x'))});
  ASSERT_TRUE(one.request);
  EXPECT_EQ(one.request->messages[0].content.size(), 100000u);
  EXPECT_TRUE(one.warnings.empty());

  // Astral characters count once and are never split.
  const std::string smile = "\xF0\x9F\x98\x80";
  std::string astral;
  for (int i = 0; i < 100001; ++i) astral += smile;
  // "  lead" uses 6 characters of budget, spaces included. That leaves 99994 four-byte characters,
  // or 399976 bytes.
  Built cut = build({msg("  lead"), msg(astral)});
  ASSERT_TRUE(cut.request);
  EXPECT_EQ(cut.request->messages[0].content, "  lead");
  EXPECT_EQ(cut.request->messages[1].content.size(), (100000u - 6u) * 4u);
  EXPECT_EQ(count_characters(cut.request->messages[1].content), 100000u - 6u);

  // The trailing blank message is not counted in the total: 512 kept of 600, not 601.
  std::vector<PromptItem> six_hundred;
  for (int i = 0; i < 600; ++i) six_hundred.push_back(msg("x"));
  six_hundred.push_back(msg(" "));
  Built capped = build(six_hundred);
  ASSERT_TRUE(capped.request);
  EXPECT_EQ(capped.request->messages.size(), 512u);
  EXPECT_EQ(capped.warnings, (std::vector<CapWarning>{{kMessagesDropped, 512, 600}}));
}

TEST(BuildGuardRequestTest, MediaAndFindings) {
  // 9 media parts become 8, and an empty user message is added because media alone carries no
  // message.
  Built nine = build({}, 9);
  ASSERT_TRUE(nine.request);
  EXPECT_EQ(nine.request->media.size(), 8u);
  EXPECT_EQ(nine.request->messages, (std::vector<GuardMessage>{{"user", ""}}));
  EXPECT_EQ(nine.warnings, (std::vector<CapWarning>{{kMediaDropped, 8, 9}}));

  // Findings alone also get the placeholder message. Empty context and media leave no key in the
  // body.
  Built findings = build({}, 0, {{DeviceFindingCategory::api_key_leak, 2}});
  ASSERT_TRUE(findings.request);
  EXPECT_EQ(
      serialize_guard_request(*findings.request),
      R"({"messages":[{"role":"user","content":""}],"device_findings":[{"category":"api_key_leak","count":2}]})");

  // All three warnings come in the order tool calls, messages, media.
  std::vector<PromptItem> items;
  // 65 tool calls, 513 messages and 10 media each exceed their cap, so each produces one warning.
  for (int i = 0; i < 65; ++i) items.push_back(tool(1, i));
  for (int i = 0; i < 513; ++i) items.push_back(msg("m"));
  Built all = build(items, 10);
  ASSERT_EQ(all.warnings.size(), 3u);
  EXPECT_EQ(all.warnings[0].message, kToolCallsDropped);
  EXPECT_EQ(all.warnings[1].message, kMessagesDropped);
  EXPECT_EQ(all.warnings[2].message, kMediaDropped);
}

}  // namespace
}  // namespace qvn::guard
