#include "qvnimbrel/detect/secret_token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvn::detect {
namespace {

TEST(FindSecretToken, Table) {
  // Expected token, or "" for none.
  const std::pair<std::string, std::string> cases[] = {
      {"see key-abcdefghij now", "key-abcdefghij"},
      {"see key-abcdefghi now", ""},     // nine distinct letters: about 3.17 bits
      {"see key-aaaaaaaaaaaa now", ""},  // no entropy
      {"pass token-ABCDEFGH ok", "token-ABCDEFGH"},
      {"x secret--------- y", "secret---------"},
      {"see Key-abcdefghij now", ""},
      {"name=key-abcdefghij", "key-abcdefghij"},
      {"use \"key-abcdefghij\" or `key-abcdefghij` ", "key-abcdefghij"},
      {"use `key-abcdefghij` ", "key-abcdefghij"},
      {"(key-abcdefghij) x", ""},
      {"a key-abcdefghij.json b", ""},
      {"a key-abcdefghij.PY b", ""},
      {"a key-abcdefghij.bak b", "key-abcdefghij.bak"},
      {"see https://x.io/?a=token-ABCDEFGH", "token-ABCDEFGH"},
      {"see HTTPS://token-ABCDEFGH", ""},
      {"1234567", ""},
      {"key-ABC", ""},       // seven characters in all
      {"a key-ABCD b", ""},  // token shorter than ten characters
      {"a github_pat_ b", ""},
      {"a github_pat_ABCDEFGH b", "github_pat_ABCDEFGH"},
      {"a sk-ant-abcdefghij b", "sk-ant-abcdefghij"},  // tried as sk- first, then sk-ant-
      {"a sk-ant-aaaaaaaaaa b", "sk-ant-aaaaaaaaaa"},  // sk- leaves "ant-..." which is not a-z
      {"a ghp_x1 b ghp_Abcdefgh1", "ghp_Abcdefgh1"},
      {"tab\tkey-abcdefghij\u00A0z", "key-abcdefghij"},  // Unicode white space splits
      {"a key-ＡＢＣＤＥＦ b", "key-ＡＢＣＤＥＦ"},      // full-width letters are not a-z
      {"a key-___abcdefghij b", "key-___abcdefghij"},    // leading non-alphanumerics go
      {"a Bearer abcdefghijkl", ""},
      {"a SG.abcdefghijk a", "SG.abcdefghijk"},
  };
  for (const auto& [text, expected] : cases) {
    auto found = find_secret_token(text);
    EXPECT_EQ(found.value_or(""), expected) << text;
  }
}

TEST(SecretPrefixes, BuiltInTable) {
  const auto& prefixes = secret_prefixes();
  ASSERT_EQ(prefixes.size(), 37u);
  EXPECT_EQ(prefixes.front(), "key-");
  EXPECT_EQ(prefixes[6], "Bearer ");
  EXPECT_EQ(prefixes[17], "github_pat_");
  EXPECT_EQ(prefixes.back(), "qv_test_");
}

TEST(SecretPrefixes, ReaderErrors) {
  EXPECT_EQ(parse_prefixes_file(R"({"note":1})").error().message, "missing field `prefixes`");
  EXPECT_EQ(parse_prefixes_file(R"({"prefixes":["a"],"prefixes":["b"]})").error().message,
            "duplicate field `prefixes`");
  EXPECT_EQ(parse_prefixes_file(R"({"prefixes":[1]})").error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(parse_prefixes_file(R"([])").error().message,
            "invalid length 0, expected struct PrefixesFile with 1 element");
  EXPECT_EQ(parse_prefixes_file(R"([["x"]])").value(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace qvn::detect
