#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/classify/model.hpp"

namespace qvn::classify {
namespace {

TEST(BuiltinModel, DocumentLayout) {
  const std::string_view doc = builtin_model_document();
  EXPECT_EQ(doc.find('\n'), std::string_view::npos);
  EXPECT_EQ(doc.back(), '}');
  EXPECT_EQ(doc.substr(0, 44), R"({"version": 1, "dims": 262144, "allow_below")");
  auto parsed = read_json(doc);
  ASSERT_TRUE(parsed.ok());
  std::vector<std::string> keys;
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
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      ASSERT_EQ(doc.substr(i + 1, 1), " ") << "at byte " << i;
      ASSERT_NE(doc.substr(i + 2, 1), " ") << "at byte " << i;
      ++i;
    } else {
      ASSERT_FALSE(c == ' ' || c == '\t' || c == '\r') << "at byte " << i;
    }
  }
}

TEST(BuiltinModel, LoadsWithTheFixedNumbers) {
  const std::optional<Classifier> m = load_classifier(builtin_model_document());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->dims, 262144u);
  EXPECT_EQ(m->allow_below, 0.01936385704707946);
  EXPECT_EQ(m->block_above, 0.9);
  EXPECT_EQ(m->bias, 1.6063917240487542);
  EXPECT_EQ(m->dense_weights,
            (std::vector<double>{3.2595922125992485, 2.189020918045068, 1.5544292080180628,
                                 -0.8148990608985099, 0.9245230463039091, 1.4239817566242228,
                                 0.42697514308349926, -0.7881278926096239}));
  EXPECT_EQ(m->dense_mean,
            (std::vector<double>{76.4755838641189, 11.235668789808917, 6.057154733254573,
                                 0.034683978779886555, 0.07697500952037871, 0.013834486311356474,
                                 0.0405628285818718, 0.051123638465559305}));
  EXPECT_EQ(m->dense_std,
            (std::vector<double>{32.893719004157866, 4.453544299148973, 2.6654625742100153,
                                 0.02295693208161319, 0.12883662528795645, 0.05447259572294832,
                                 0.03248224543722439, 0.06198474230455802}));
}

TEST(BuiltinModel, SparsePairs) {
  const std::optional<Classifier> m = load_classifier(builtin_model_document());
  ASSERT_TRUE(m.has_value());
  const auto& idx = m->sparse_indices;
  const auto& w = m->sparse_weights;
  ASSERT_EQ(idx.size(), 22009u);
  EXPECT_EQ(m->sparse_lookup.size(), 22009u);
  EXPECT_EQ(idx.front(), 15u);
  EXPECT_EQ(idx.back(), 262137u);
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (i > 0) {
      ASSERT_LT(idx[i - 1], idx[i]) << "at " << i;
    }
    ASSERT_NE(w[i], 0.0) << "index " << idx[i];
    ASSERT_GE(w[i], -0.9061912639062917) << "index " << idx[i];
    ASSERT_LE(w[i], 0.7793333958544868) << "index " << idx[i];
  }
  const std::pair<std::uint64_t, double> telling[] = {
      {15, 0.004954665002267503},   {23, 4.026232153063662e-05},  {29, 3.070311300235119e-05},
      {1082, 0.7793333958544868},   {65637, 0.24210468709955066}, {153030, -0.9061912639062917},
      {227039, -0.842568033598173}, {241210, -0.702979817197324}, {262137, 1.7361522961399532e-05}};
  for (const auto& [index, weight] : telling) {
    ASSERT_TRUE(m->sparse_lookup.count(index)) << index;
    EXPECT_EQ(m->sparse_lookup.at(index), weight) << index;
    EXPECT_EQ(m->weight_table[index], weight) << index;
  }
}

}  // namespace
}  // namespace qvn::classify
