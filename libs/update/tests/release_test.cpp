/*
 * Tests how release descriptions are read and how their dates are shown to the user. The first
 * test feeds timestamps to format_pub_date and expects either the reformatted text or no value.
 * The other two give parse_release_description a JSON body and the machine's architecture, then
 * check the release it picks and the JSON that update_info writes from it, or that every bad body
 * fails with the same message prefix.
 */
#include "qvnimbrel/update/release.hpp"

#include <gtest/gtest.h>

namespace qvn::update {
namespace {

// Accepted dates change shape: the hour loses its leading zero, the fraction loses its trailing
// zeros but keeps at least one digit, and the offset gains seconds. For example, ".500Z" becomes
// ".5 +00:00:00", and "-00:00" is written as "+00:00:00".
TEST(PubDate, ReFormatted) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The rejected cases cover February 29 in a non-leap year, month 13, hour 24, a missing offset,
  // an empty fraction, a ten-digit fraction (nine is the most accepted), a date alone, a trailing
  // space and an empty string.
  const Case cases[] = {
      {"2025-03-04T09:05:07.500Z", "2025-03-04 9:05:07.5 +00:00:00"},
      {"2025-03-04T00:00:00Z", "2025-03-04 0:00:00.0 +00:00:00"},
      {"2025-12-31T23:59:59.123456789+05:30", "2025-12-31 23:59:59.123456789 +05:30:00"},
      {"2024-02-29t10:00:00-08:00", "2024-02-29 10:00:00.0 -08:00:00"},
      {"2025-03-04T09:05:07-00:00", "2025-03-04 9:05:07.0 +00:00:00"},
      {"2025-02-29T00:00:00Z", {}},
      {"2025-13-01T00:00:00Z", {}},
      {"2025-03-04T24:00:00Z", {}},
      {"2025-03-04T09:05:07", {}},
      {"2025-03-04T09:05:07.Z", {}},
      {"2025-03-04T09:05:07.1234567890Z", {}},
      {"2025-03-04", {}},
      {"2025-03-04T09:05:07Z ", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(format_pub_date(c.text), c.want) << c.text;
}

TEST(ReleaseDescription, ReadingAndUpdateInfo) {
  // The entry is chosen by "linux-" plus the architecture passed in, so the aarch64 entry is
  // ignored. The unknown field "x" does not make the read fail.
  auto release = parse_release_description(
      R"({"version":"0.9.0","notes":"Fixes","pub_date":"2025-03-04T09:05:07.5Z","x":1,)"
      R"("platforms":{"linux-aarch64":{"url":"u1","signature":"s1"},)"
      R"("linux-x86_64":{"url":"https://r.test/p","signature":"c2ln"}}})",
      "x86_64");
  ASSERT_TRUE(release.ok()) << release.error().message;
  EXPECT_EQ(release->url, "https://r.test/p");
  EXPECT_EQ(release->signature, "c2ln");
  EXPECT_EQ(release->parsed_version, (Version{0, 9, 0}));
  EXPECT_EQ(*write_json(update_info(*release)),
            R"({"version":"0.9.0","current_version":"0.8.2","notes":"Fixes",)"
            R"("pub_date":"2025-03-04 9:05:07.5 +00:00:00"})");

  // A two-part version is accepted. A pub_date that is not a timestamp is written as null, and it
  // does not make the read fail.
  auto bare =
      parse_release_description(R"({"version":"1.0","notes":null,"pub_date":"yesterday",)"
                                R"("platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
                                "x86_64");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*write_json(update_info(*bare)),
            R"({"version":"1.0","current_version":"0.8.2","notes":null,"pub_date":null})");
}

TEST(ReleaseDescription, Errors) {
  const std::string platforms = R"("platforms":{"linux-x86_64":{"url":"u","signature":"s"}})";
  // These bodies fail for different reasons: no version, a version that is not numeric or not a
  // string, notes that are not a string, a duplicated key, no platforms, no entry for x86_64, and
  // an entry missing its signature.
  const std::string cases[] = {
      "not json",
      "[]",
      "{" + platforms + "}",
      R"({"version":"latest",)" + platforms + "}",
      R"({"version":1,)" + platforms + "}",
      R"({"version":"1.0","notes":5,)" + platforms + "}",
      R"({"version":"1.0","version":"2.0",)" + platforms + "}",
      R"({"version":"1.0"})",
      R"({"version":"1.0","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})",
      R"({"version":"1.0","platforms":{"linux-x86_64":{"url":"u"}}})",
      R"({"version":"1.0","platforms":{"linux-x86_64":{"url":"u","url":"v","signature":"s"}}})",
  };
  for (const std::string& body : cases) {
    auto release = parse_release_description(body, "x86_64");
    ASSERT_FALSE(release.ok()) << body;
    EXPECT_EQ(release.error().message.rfind("the release description could not be read: ", 0), 0u);
  }
}

}  // namespace
}  // namespace qvn::update
