#include "qvnimbrel/detect/vendors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::detect {
namespace {

TEST(VendorLabel, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"API.OPENAI.COM", "OpenAI API"},
      {"chatgpt.com", "ChatGPT"},
      {"chat.openai.com", "ChatGPT"},  // before the OpenAI API row
      {"api.anthropic.com", "Claude Code"},
      {"claude.ai", "Claude"},
      {"x.anthropic.example", "Claude"},
      {"gemini.google.com", "Gemini"},
      {"generativelanguage.googleapis.com", "Gemini"},
      {"api.individual.githubcopilot.com", "Copilot"},
      {"api.x.ai", "xAI"},
      {"api2.cursor.sh:443", "Cursor"},
      {"notopenrouter.ai.example.net", "OpenRouter"},  // substring, not a suffix test
      {"", ""},
      {"example.org", ""},
  };
  for (const auto& [host, label] : cases) {
    EXPECT_EQ(vendor_label_for_host(host).value_or(""), label) << host;
  }
}

TEST(VendorTable, BuiltInShape) {
  const VendorsFile& file = builtin_vendors();
  ASSERT_EQ(file.vendors.size(), 17u);
  std::size_t hosts = 0, fragments = 0;
  for (const Vendor& v : file.vendors) {
    hosts += v.hosts.size();
    fragments += v.host_substrings.size();
    ASSERT_TRUE(v.icon.has_value()) << v.label;
    for (const std::string& f : v.host_substrings) {
      EXPECT_EQ(f, qvn::text::to_lower(f)) << v.label;
      EXPECT_FALSE(f.empty()) << v.label;
    }
    // Every host names its own row.
    for (const std::string& h : v.hosts) EXPECT_EQ(vendor_label_for_host(h).value_or(""), v.label);
  }
  EXPECT_EQ(hosts, 25u);
  EXPECT_EQ(fragments, 23u);
  EXPECT_EQ(file.vendors[1].label, "Claude Code");
  EXPECT_EQ(file.vendors[1].icon->letter, "⌘");
  EXPECT_EQ(file.vendors[3].icon->color, "linear-gradient(135deg,#4796E5,#9B72CB,#D96570)");

  auto list = vendor_hosts();
  EXPECT_EQ(list.size(), 25u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
  EXPECT_EQ(vendor_hosts(), list);
}

TEST(VendorsFileReader, RecordRules) {
  const std::pair<std::string, std::string> errors[] = {
      {R"({"vendors":[{"host_substrings":[],"hosts":[]}]})", "missing field `label`"},
      {R"({"vendors":[{"label":"a","label":"b","host_substrings":[],"hosts":[]}]})",
       "duplicate field `label`"},
      {R"({"vendors":[{"label":"a","host_substrings":[],"hosts":[],"icon":{"color":"#fff"}}]})",
       "missing field `letter`"},
      {R"({"vendors":[["a",[],[]]]})", "invalid length 3, expected struct Vendor with 4 elements"},
      {R"({"vendors":[["a",[],[],null,1]]})", "invalid length 5, expected fewer elements in array"},
      {R"({"vendors":[{"label":"a","host_substrings":[],"hosts":[],"icon":["#fff"]}]})",
       "invalid length 1, expected struct VendorIcon with 2 elements"},
      {R"([])", "invalid length 0, expected struct VendorsFile with 1 element"},
      {R"({"vendors":[7]})", "invalid type: integer `7`, expected struct Vendor"},
      {R"({"vendors":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [doc, message] : errors) {
    auto parsed = parse_vendors_file(doc);
    ASSERT_FALSE(parsed.ok()) << doc;
    EXPECT_EQ(parsed.error().message, message) << doc;
  }
  auto ok = parse_vendors_file(
      R"({"note":"x","vendors":[["A",["a"],["a.io"],null],{"label":"B","host_substrings":[],"hosts":[],"icon":["#000","B"],"extra":1}]})");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  ASSERT_EQ(ok->vendors.size(), 2u);
  EXPECT_EQ(ok->vendors[0], (Vendor{"A", {"a"}, {"a.io"}, std::nullopt}));
  EXPECT_EQ(ok->vendors[1].icon, (VendorIcon{"#000", "B"}));
}

}  // namespace
}  // namespace qvn::detect
