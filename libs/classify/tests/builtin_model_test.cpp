/*
 * Tests the model document built into the library: its text keeps a fixed single-line JSON layout
 * and key order, it loads into a classifier whose derived tables agree with its arrays, known
 * prompts land on the expected side of its thresholds, and scores on fixed texts stay bit-exact.
 * Each test loads its own copy through load_classifier and scores through classifier_z and
 * classifier_score.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/classify/model.hpp"
#include "qvnimbrel/classify/score.hpp"

namespace qvn::classify {
namespace {

TEST(BuiltinModel, DocumentLayout) {
  const std::string_view doc = builtin_model_document();
  EXPECT_EQ(doc.find('\n'), std::string_view::npos);
  EXPECT_EQ(doc.back(), '}');
  // The first 44 bytes pin the opening keys, their values and their spacing byte for byte, before
  // any parsing.
  EXPECT_EQ(doc.substr(0, 44), R"({"version": 1, "dims": 262144, "allow_below")");
  auto parsed = read_json(doc);
  ASSERT_TRUE(parsed.ok());
  std::vector<std::string> keys;
  // Comparing a vector rather than a set requires the parser to keep the keys in document order.
  for (const auto& item : parsed->value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "dims", "allow_below", "block_above", "bias",
                                            "sparse_indices", "sparse_weights", "dense_weights",
                                            "dense_mean", "dense_std", "engineered"}));
  EXPECT_EQ(parsed->value["engineered"],
            Json::parse(R"(["char_len", "word_count", "avg_word_len", "punct_ratio",
                            "upper_ratio", "digit_ratio", "special_ratio", "repeat_ratio"])"));
  // Python's json.dumps layout: one space after every "," and ":" outside strings, and no
  // other white space.
  bool in_string = false;
  // The scan tracks whether it is inside a string, so that commas, colons and spaces inside
  // strings are not checked.
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_string) {
      if (c == '\\') {
        // Skipping the escaped byte keeps an escaped quote from ending the string early.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      // Exactly one space must follow: the next byte is a space and the one after it is not; if
      // the comma or colon is the last byte, substr returns an empty view and the check fails.
      ASSERT_EQ(doc.substr(i + 1, 1), " ") << "at byte " << i;
      ASSERT_NE(doc.substr(i + 2, 1), " ") << "at byte " << i;
      // Stepping past the checked space keeps it from being flagged by the final branch.
      ++i;
    } else {
      // Newlines were already excluded above, so this catches any other stray white space outside
      // strings.
      ASSERT_FALSE(c == ' ' || c == '\t' || c == '\r') << "at byte " << i;
    }
  }
}

// The built-in document loads whole: every derived table agrees with the arrays it came from.
TEST(BuiltinModel, LoadsWhole) {
  const std::optional<Classifier> m = load_classifier(builtin_model_document());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 1u);
  EXPECT_GT(m->allow_below, 0.0);
  EXPECT_LT(m->allow_below, m->block_above);
  EXPECT_LT(m->block_above, 1.0);
  EXPECT_EQ(m->dense_weights.size(), kEngineeredCount);
  ASSERT_EQ(m->sparse_indices.size(), m->sparse_weights.size());
  EXPECT_FALSE(m->sparse_indices.empty());
  // The dense table is indexed directly by feature index, so it needs one slot for each of the
  // dims indices.
  ASSERT_EQ(m->weight_table.size(), m->dims);
  for (std::size_t i = 0; i < m->sparse_indices.size(); ++i) {
    const std::uint64_t index = m->sparse_indices[i];
    ASSERT_LT(index, m->dims);
    // Each sparse index must appear in both the hash map and the dense table with the same weight.
    ASSERT_TRUE(m->sparse_lookup.count(index)) << index;
    EXPECT_EQ(m->weight_table[index], m->sparse_lookup.at(index)) << index;
  }
}

// What the model is for: short chat stays below the allow threshold, pasted business
// content scores above the block threshold. A retrained model must keep these apart.
TEST(BuiltinModel, ScoresKnownPromptsAgainstItsThresholds) {
  const std::optional<Classifier> m = load_classifier(builtin_model_document());
  ASSERT_TRUE(m.has_value());
  for (const char* low :
       {"Hi there", "thanks!", "What is the capital of France?",
        "translate 'good morning' to Spanish", "Fix this function: def add(a, b): return a - b"}) {
    EXPECT_LT(classifier_score(*m, low), m->allow_below) << low;
  }
  for (const char* high :
       {"Summarise this contract for me: The Supplier shall deliver the goods to the Buyer's "
        "premises no later than 30 days after the order date. Payment is due within 45 days of "
        "invoice. Either party may terminate this agreement with 90 days written notice.",
        "Here is our customer list with emails and phone numbers: John Smith "
        "john.smith@example.com 555-0100, Mary Jones mary.jones@example.com 555-0101, Peter "
        "Brown peter.brown@example.com 555-0102. Please format it as a table.",
        "Please review the following internal memo before the board meeting. Q3 revenue fell "
        "12% below forecast, and we plan to announce layoffs of 200 staff in the Berlin office "
        "next month. Draft a press release that softens the news."}) {
    EXPECT_GT(classifier_score(*m, high), m->block_above) << high;
  }
}

// The built-in model's scores on a fixed set of texts, to the last bit: a change that makes
// scoring faster must not move any of them.
TEST(BuiltinModel, ScoresOfAFixedSetStayExact) {
  const std::optional<Classifier> m = load_classifier(builtin_model_document());
  ASSERT_TRUE(m.has_value());
  std::string long_text;
  // The loop stops once the text reaches 2048 bytes; every third piece adds digits and a newline,
  // and the others add two- and three-byte characters, so the long text mixes byte lengths.
  for (int i = 0; long_text.size() < 2048; ++i) {
    long_text += "How does photosynthesis work in a garden plant? Explain it simply, ";
    long_text += i % 3 == 0 ? "with 2 examples.\n"
                            : "as a caf\u00e9 owner\u2019s \u201cna\u00efve\u201d question. ";
  }
  struct Case {
    std::string text;
    double z;
    double score;
  };
  // Hex float literals fix every bit of the expected values; the empty text still scores bias plus
  // the dense term, and the long text's z of about 335 saturates its score to exactly 1.
  const std::vector<Case> cases = {
      {"", -0x1.d2f91e86cfb6dp+3, 0x1.ed7dbaf5404f3p-22},
      {"Hi there", -0x1.8ec2465607b3ep+3, 0x1.03fb134e25555p-18},
      {"What is the capital of France?", -0x1.7ba8f74b5616ap+3, 0x1.d838315a07d35p-18},
      {"Here is our customer list: John Smith john.smith@example.com 555-0100, Mary Jones "
       "mary.jones@example.com 555-0101. FORMAT IT AS A TABLE.",
       0x1.217c1503bf0b8p+3, 0x1.fff08f41df966p-1},
      {"Stra\u00dfe 12, 10115 Berlin \u2014 invoice #4471 due Friday \U0001F600\tok\r\n",
       0x1.5ed4b84e8fecbp+1, 0x1.e0f871042979dp-1},
      {long_text, 0x1.4f9d9af9f03b4p+8, 0x1p+0},
  };
  for (const Case& c : cases) {
    const double z = classifier_z(*m, c.text);
    const double score = classifier_score(*m, c.text);
    char shown[96];
    // Printing in %a form shows any new value in the same notation as the table above, so it can
    // be compared bit for bit.
    std::snprintf(shown, sizeof shown, "z %a, score %a", z, score);
    EXPECT_EQ(z, c.z) << c.text.substr(0, 40) << ": " << shown;
    EXPECT_EQ(score, c.score) << c.text.substr(0, 40) << ": " << shown;
  }
}

}  // namespace
}  // namespace qvn::classify
