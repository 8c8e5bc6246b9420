#include "qvnimbrel/detect/prompt_like.hpp"

#include <gtest/gtest.h>

namespace qvn::detect {
namespace {

using Strings = std::vector<std::string>;

Strings prompt_like(std::string_view body, std::size_t min = 12) {
  return find_prompt_like_strings(read_json(body).value().value, min);
}

TEST(PromptLikeStrings, Table) {
  const std::pair<std::string, Strings> cases[] = {
      {R"({"a":"  What is this?  ","b":"short?","c":{"What is the longest key name here?":1},
          "d":["What is this?",42,true],"e":"https://x.io/a?b=c","f":"(please) HELP ME NOW.",
          "h":"HELLO THERE. GIVE ME A HAND","g":"see key-abcdefghij"})",
       {"What is this?", "(please) HELP ME NOW.", "HELLO THERE. GIVE ME A HAND",
        "see key-abcdefghij"}},
      // Eleven characters are too few, even for a question or a token.
      {R"(["Is it okay?  ","key-abcdefg", "  Is it okay?? "])", {"Is it okay??"}},
      {R"(["https://x.io/a?b=c more","HTTPS://X.IO/A?B=C","https://x.io/?t=token-ABCDEFGH"])",
       {"https://x.io/a?b=c more", "HTTPS://X.IO/A?B=C", "https://x.io/?t=token-ABCDEFGH"}},
      {R"(["Stop it right now!","Done. see you later","DONE. SEE YOU LATER","XYZZY PLUGH QUUX"])",
       {"Stop it right now!", "Done. see you later", "DONE. SEE YOU LATER"}},
      // Lower-case Unicode letters count for the sentence test; capitals go on to stop words.
      {R"(["ÉTÉ. ÇA VA ÊTRE","ÉTÉ. ça va être","ABC DEF, THE END"])",
       {"ÉTÉ. ça va être", "ABC DEF, THE END"}},
      {R"({"deep":[[[{"x":"Could you check?"}]]],"n":null})", {"Could you check?"}},
      {R"({})", {}},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(prompt_like(body), expected) << body;
  EXPECT_EQ(prompt_like(R"(["Why?"])", 4), Strings{"Why?"});
  EXPECT_EQ(prompt_like(R"(["Why?"])", 5), Strings{});
}

TEST(StopWords, BuiltInList) {
  EXPECT_TRUE(is_stop_word("the"));
  EXPECT_TRUE(is_stop_word("describe"));
  EXPECT_TRUE(is_stop_word("a"));
  EXPECT_FALSE(is_stop_word("The"));
  EXPECT_FALSE(is_stop_word(""));
  EXPECT_FALSE(is_stop_word("the "));
}

}  // namespace
}  // namespace qvn::detect
