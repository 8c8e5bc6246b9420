#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <set>
#include <string>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/classify/features.hpp"

namespace qvn::classify {
namespace {

constexpr std::uint64_t kDims = 262144;

TEST(FeatureIndex, KnownKeysFallOnTheirIndices) {
  struct Case {
    std::string_view family, payload;
    std::uint64_t index;
  } cases[] = {{"w1", "the", 241210}, {"w1", "ignore", 65637}, {"c3", " th", 227039}};
  for (const auto& c : cases) {
    EXPECT_EQ(feature_index(c.family, c.payload, kDims), c.index) << c.family << " " << c.payload;
  }
  // The NUL separator is part of the key.
  EXPECT_EQ(feature_index("w1", "the", 1ULL << 63),
            fnv1a64(std::string_view("w1\0the", 6)) & ((1ULL << 63) - 1));
  EXPECT_EQ(fnv1a64(""), 14695981039346656037ULL);
}

TEST(HashedFeatures, HiThereGivesEighteenUnitKeys) {
  const auto features = hashed_features("Hi there", kDims);
  ASSERT_EQ(features.size(), 18u);
  bool has_space_th = false;
  for (const auto& [index, value] : features) {
    EXPECT_NEAR(value, 1.0 / std::sqrt(18.0), 1e-15);
    has_space_th |= index == 227039;
  }
  EXPECT_TRUE(has_space_th);
  // Exactly the keys listed for "hi there".
  const char* keys[][2] = {{"w1", "hi"},    {"w1", "there"}, {"w2", "hi there"}, {"c3", "hi "},
                           {"c3", "i t"},   {"c3", " th"},   {"c3", "the"},      {"c3", "her"},
                           {"c3", "ere"},   {"c4", "hi t"},  {"c4", "i th"},     {"c4", " the"},
                           {"c4", "ther"},  {"c4", "here"},  {"c5", "hi th"},    {"c5", "i the"},
                           {"c5", " ther"}, {"c5", "there"}};
  for (const auto& key : keys) {
    const std::uint64_t index = feature_index(key[0], key[1], kDims);
    bool found = false;
    for (const auto& f : features) found |= f.first == index;
    EXPECT_TRUE(found) << key[0] << " " << key[1];
  }
}

TEST(HashedFeatures, KeyCountsAndEdgeTexts) {
  struct Case {
    std::string text;
    std::size_t keys;  // distinct indices (no collisions in these small texts)
  } cases[] = {
      {"", 0},
      {" ", 0},
      {"\t\n", 0},
      {"ab", 1},        // one word, no pair, no n-gram
      {"abc", 2},       // word + one trigram
      {"a b", 4},       // two words, one pair, one trigram
      {"ab\u00e9", 2},  // three characters (four bytes): one trigram
      {"hello", 1 + 3 + 2 + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hashed_features(c.text, kDims).size(), c.keys) << c.text;
  }
}

TEST(HashedFeatures, RepeatedKeysAreLogScaledThenNormalised) {
  // "go go go": the word go three times, the pair "go go" twice, and 6 trigrams,
  // 5 4-grams and 4 5-grams of a text that repeats every three characters.
  const auto features = hashed_features("go go go", kDims);
  auto value_of = [&](std::string_view family, std::string_view payload) {
    const std::uint64_t index = feature_index(family, payload, kDims);
    for (const auto& f : features) {
      if (f.first == index) return f.second;
    }
    return 0.0;
  };
  // Raw values: go 1+ln3; "go go" 1+ln2; trigrams "go " x2, "o g" x2, " go" x2;
  // 4-grams "go g" x2, "o go" x2, " go " x1; 5-grams "go go" x2, "o go " x1, " go g" x1.
  const double l2 = 1 + std::log(2.0), l3 = 1 + std::log(3.0);
  const double squares = l3 * l3 + l2 * l2 + 3 * l2 * l2 + 2 * l2 * l2 + 1 + l2 * l2 + 2;
  EXPECT_EQ(features.size(), 11u);
  EXPECT_NEAR(value_of("w1", "go"), l3 / std::sqrt(squares), 1e-15);
  EXPECT_NEAR(value_of("w2", "go go"), l2 / std::sqrt(squares), 1e-15);
  EXPECT_NEAR(value_of("c4", " go "), 1 / std::sqrt(squares), 1e-15);
}

TEST(HashedFeatures, UseFullUnicodeLowerCasing) {
  // Case folds away; a final capital sigma becomes the final small sigma.
  EXPECT_EQ(hashed_features("HELLO World", kDims), hashed_features("hello world", kDims));
  EXPECT_EQ(hashed_features("\u039f\u0394\u039f\u03a3", kDims),
            hashed_features("\u03bf\u03b4\u03bf\u03c2", kDims));
  EXPECT_NE(hashed_features("\u039f\u0394\u039f\u03a3", kDims),
            hashed_features("\u03bf\u03b4\u03bf\u03c3", kDims));
  // Capital I with dot above lower-cases to two characters, so "\u0130x" has a trigram.
  EXPECT_EQ(hashed_features("\u0130x", kDims).size(), 2u);
  EXPECT_EQ(hashed_features("\u0130x", kDims), hashed_features("i\u0307x", kDims));
  // Lower-casing works on stretches of words: the final-sigma context must still see the
  // letters and case-ignorable characters next to the sigma, and ASCII words stay exact.
  const std::pair<std::string, std::string> lowered[] = {
      {"Hello \u039f\u0394\u039f\u03a3 World", "hello \u03bf\u03b4\u03bf\u03c2 world"},
      {"A\u03a3 b", "a\u03c2 b"},  // preceded by an ASCII letter: final
      {"A \u03a3", "a \u03c3"},    // alone after a space: not final
      {"x.\u03a3", "x.\u03c2"},    // the full stop is case-ignorable
      {"\u03a3A", "\u03c3a"},      // followed by a letter: not final
      {"AB \u00c9T\u00c9 CD \u00c9 EF", "ab \u00e9t\u00e9 cd \u00e9 ef"},
      {"\u00c9\tX\n\u0130", "\u00e9\tx\ni\u0307"},
  };
  for (const auto& [text, expected] : lowered) {
    EXPECT_EQ(hashed_features(text, kDims), hashed_features(expected, kDims)) << text;
  }
  // Texts without a capital sigma, against the full mapping of the base library: titlecase
  // digraphs, scripts with 3- and 4-byte letters, characters without case.
  const std::string others[] = {"\u01c5ungla \u01c4",
                                "\u13a0\u13a1 \U00010400\U00010401x",
                                "Stra\u00dfe \u1e9e \u2126 \u212a",
                                "\u201cQuoted\u201d \u2014 Dash",
                                "\u0130I\u0131 \u0400\u042f",
                                "\u03a9\u0391 \u1f88 \u24b6"};
  for (const std::string& text : others) {
    EXPECT_EQ(hashed_features(text, kDims), hashed_features(text::to_lower(text), kDims)) << text;
  }
  // Runs of white space are kept in the n-grams; words split at Unicode White_Space.
  EXPECT_EQ(hashed_features("a\u3000b", kDims).size(), 4u);
  EXPECT_NE(hashed_features("a  b", kDims), hashed_features("a b", kDims));
}

TEST(EngineeredFeatures, Table) {
  struct Case {
    std::string text;
    EngineeredFeatures expected;
  } cases[] = {
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"Hi there", {8, 2, 3.5, 0, 0.125, 0, 0, 0}},
      {"2024", {4, 1, 4, 0, 0, 1, 0, 0}},
      {"\u00b2", {1, 1, 1, 0, 0, 0, 0, 0}},     // numeric: not a digit, not special
      {"caf\u00e9", {4, 1, 4, 0, 0, 0, 0, 0}},  // characters, not bytes
      {"CAF\u00c9", {4, 1, 4, 0, 1, 0, 0, 0}},  // É is upper case
      {"a.", {2, 1, 2, 0.5, 0, 0, 0.5, 0}},     // full stop: punctuation and special
      {"$ #", {3, 2, 1, 0, 0, 0, 2.0 / 3, 0}},  // symbols are special only
      {"go go go", {8, 3, 2, 0, 0, 0, 0, 1 - 1.0 / 3}},
      {"Go go", {5, 2, 2, 0, 0.2, 0, 0, 0}},  // case matters for distinct words
      {"  ", {2, 0, 0, 0, 0, 0, 0, 0}},
      {"x\u2003y", {3, 2, 1, 0, 0, 0, 0, 0}},  // em space splits words
      {"\x1f", {1, 1, 1, 0, 0, 0, 1, 0}},      // unit separator is not white space
      {"\u2160", {1, 1, 1, 0, 1, 0, 0, 0}},    // Roman numeral one: Nl and upper
  };
  for (const auto& c : cases) {
    const EngineeredFeatures x = engineered_features(c.text);
    for (std::size_t j = 0; j < 8; ++j) {
      EXPECT_DOUBLE_EQ(x[j], c.expected[j]) << "text '" << c.text << "' feature " << j;
    }
  }
}

TEST(EngineeredFeatures, RepeatRatioOverManyDistinctWords) {
  // 300 distinct words, each twice, some differing only in case or past eight bytes.
  std::string text;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      text += (i % 3 == 0   ? "Word"
               : i % 3 == 1 ? "word"
                            : "a-rather-long-word-") +
              std::to_string(i) + (round == 0 ? " " : "\n");
    }
  }
  const EngineeredFeatures x = engineered_features(text);
  EXPECT_DOUBLE_EQ(x[kWordCount], 600);
  EXPECT_DOUBLE_EQ(x[kRepeatRatio], 0.5);
}

TEST(EngineeredFeatures, AllFifteenPunctuationCharacters) {
  const EngineeredFeatures x = engineered_features(".,;:!?'\"()[]{}-");
  EXPECT_DOUBLE_EQ(x[kPunctRatio], 1.0);
  EXPECT_DOUBLE_EQ(x[kSpecialRatio], 1.0);
  EXPECT_DOUBLE_EQ(engineered_features("/_@`~")[kPunctRatio], 0.0);
}

// Long texts of known words and white space, so that characters of every length and every
// kind of separator fall across the 64-byte steps of the scan at every offset. The expected
// features add up those of the words alone (short texts) and of the separators.
TEST(EngineeredFeatures, LongTextsAddUpTheirWords) {
  const std::string vocabulary[] = {"the",
                                    "caf\u00e9",
                                    "CAF\u00c9",
                                    "a.b",
                                    "2024",
                                    "\U0001F600x",
                                    "\u2160",
                                    "(see",
                                    "\u03a3\u0391\u03a3",
                                    "naive-but-longer-than-eight",
                                    "x",
                                    "\u00b2",
                                    "\u4e2d\u6587",
                                    "Ok!",
                                    "\x1f"};
  const std::string separators[] = {" ", "\n", "\u00a0", "\u2003", "\u3000", "\u0085", "\t"};
  for (std::size_t seed = 1; seed <= 40; ++seed) {
    std::string text;
    double chars = 0, white = 0, punct = 0, upper = 0, digit = 0, special = 0, words = 0;
    std::set<std::string> distinct;
    for (std::size_t k = 0; text.size() < 300 + seed * 7; ++k) {
      const std::string& word = vocabulary[(k * seed + k / 3) % std::size(vocabulary)];
      const EngineeredFeatures w = engineered_features(word);
      if (k > 0) {
        text += separators[(k + seed) % std::size(separators)];
        ++chars;
        ++white;
      }
      text += word;
      chars += w[kCharLen];
      punct += std::round(w[kPunctRatio] * w[kCharLen]);
      upper += std::round(w[kUpperRatio] * w[kCharLen]);
      digit += std::round(w[kDigitRatio] * w[kCharLen]);
      special += std::round(w[kSpecialRatio] * w[kCharLen]);
      ++words;
      distinct.insert(word);
    }
    const EngineeredFeatures x = engineered_features(text);
    const EngineeredFeatures expected = {chars,
                                         words,
                                         (chars - white) / words,
                                         punct / chars,
                                         upper / chars,
                                         digit / chars,
                                         special / chars,
                                         1.0 - static_cast<double>(distinct.size()) / words};
    for (std::size_t j = 0; j < 8; ++j) {
      EXPECT_DOUBLE_EQ(x[j], expected[j]) << "seed " << seed << " feature " << j;
    }
  }
}

TEST(EngineeredFeatures, InvalidUtf8ReadsAsReplacementCharacters) {
  // Each invalid byte becomes one U+FFFD: a special character.
  const EngineeredFeatures x = engineered_features(std::string("a\xff\xfe", 3));
  EXPECT_DOUBLE_EQ(x[kCharLen], 3);
  EXPECT_DOUBLE_EQ(x[kSpecialRatio], 2.0 / 3);
  EXPECT_EQ(hashed_features(std::string("a\xff\xfe", 3), kDims),
            hashed_features("a\ufffd\ufffd", kDims));
  // Overlong forms, surrogates, values past U+10FFFF, cut and stray bytes: read exactly
  // as the base library's lossy decoding reads them.
  const std::string inputs[] = {
      "ab\xC0\xAF"
      "cd",
      "ab\xE0\x80\xAF"
      "cd",
      "ab\xED\xA0\x80"
      "cd",
      "ab\xF4\x90\x80\x80"
      "cd",
      "ab\xE2\x82",
      "\x80\x80"
      "abc",
      "ab\xF5\x80\x80\x80",
      "ab\xF0\x9F\x98\x80"
      "cd 0123456789",
      "0123456789\xC3"};
  for (const std::string& bytes : inputs) {
    const std::string lossy = text::utf8_lossy(bytes);
    EXPECT_EQ(engineered_features(bytes), engineered_features(lossy)) << lossy;
    EXPECT_EQ(hashed_features(bytes, kDims), hashed_features(lossy, kDims)) << lossy;
  }
}

}  // namespace
}  // namespace qvn::classify
