#include "qvnimbrel/detect/threats.hpp"

#include <gtest/gtest.h>

namespace qvn::detect {
namespace {

TEST(ThreatPhrase, Table) {
  using O = std::optional<std::string_view>;
  const std::tuple<O, O, std::string> cases[] = {
      {" API_KEY_LEAK ", {}, "an API key"},
      {"Custom_Rule", {}, "custom rule"},
      {"data__leak", {}, "data  leak"},
      {"ΟΔΟΣ_ΣΑΣ", {}, "οδος σας"},
      {{}, {}, "sensitive content"},
      {{}, " on-device check ", "on-device check"},
      {"  ", "", ""},
      {"", {}, "sensitive content"},
      {"jailbreak", "ignored", "a jailbreak attempt"},
  };
  for (const auto& [type, fallback, expected] : cases) {
    EXPECT_EQ(threat_phrase(type, fallback), expected) << type.value_or("<none>");
  }
}

TEST(ThreatTitle, Table) {
  const std::pair<std::string_view, std::string> cases[] = {
      {" API_KEY_LEAK ", "API Key"},  {"Custom_Rule", "Custom Rule"},
      {"data__leak", "Data  Leak"},   {"off_topic", "Off-Topic"},
      {"off_topic_x", "Off Topic X"}, {"", "Sensitive Content"},
      {"  ", "Sensitive Content"},    {"pii_leak", "PII"},
      {"toxicity", "Toxicity"},       {"brand_new_type", "Brand New Type"},
      {"ßig_deal", "SSig Deal"},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(threat_title(type), expected) << type;
}

TEST(TitleCaseWords, KeepsSpacingAndUsesFullMappings) {
  EXPECT_EQ(title_case_words("a  b"), "A  B");
  EXPECT_EQ(title_case_words(" x "), " X ");
  EXPECT_EQ(title_case_words("ßa"), "SSa");
  EXPECT_EQ(title_case_words("ǆemal"), "Ǆemal");  // upper case, not title case
  EXPECT_EQ(title_case_words("ΣΑΣ"), "Σας");      // the rest lower-cased on its own
  EXPECT_EQ(title_case_words(""), "");
}

TEST(DeviceFindingTitles, FromThreatsOrPrimaryType) {
  using V = std::vector<std::string>;
  EXPECT_EQ(device_finding_titles(V{"pii_leak", "", "pii_leak"}, std::nullopt), (V{"PII", "PII"}));
  EXPECT_EQ(device_finding_titles(V{" "}, std::string("jailbreak")), (V{"Sensitive Content"}));
  EXPECT_EQ(device_finding_titles(V{}, std::string("jailbreak")), (V{"Jailbreak"}));
  EXPECT_EQ(device_finding_titles(V{""}, std::string("")), (V{}));
  EXPECT_EQ(device_finding_titles(V{}, std::nullopt), (V{}));
}

TEST(IsSensitiveKeyName, Table) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"Secret_Key_Leak", true}, {"pii_leak", false},   {std::nullopt, false},
      {"credential_leak", true}, {"secret_leak", true}, {"api_key_leak", true},
      {"monkey_business", true}, {"TOKEN", true},       {"jailbreak", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_sensitive_key_name(name), expected) << name.value_or("<none>");
  }
}

}  // namespace
}  // namespace qvn::detect
