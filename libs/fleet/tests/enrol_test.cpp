/*
 * Tests building the enrolment request and reading its reply. The body has fixed key order and
 * constant platform and coverage values, keeps a missing end user (null) distinct from an empty
 * one (""), and cuts names to 255 code points. Reply reading covers the attribution-label
 * fallbacks, dropping the email unless identity_verified is a true boolean, and the rules a device
 * key must meet. Error texts are checked for both enrolment ways, which word a 403 differently.
 */
#include "qvnimbrel/fleet/enrol.hpp"

#include <gtest/gtest.h>

#include "qvnimbrel/base/json.hpp"

namespace qvn::fleet {
namespace {

EnrolmentRequest request_for(std::string name, std::optional<std::string> end_user) {
  EnrolmentRequest request;
  // The two trailing slashes check that enrolment_url trims them before appending /enroll.
  request.base_url = "http://127.0.0.1:9/api/v1//";
  request.token = "T1";
  request.device_name = std::move(name);
  request.end_user = std::move(end_user);
  return request;
}

std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(EnrolmentBody, KeysInOrderAndNamesCutToCodePoints) {
  EXPECT_EQ(enrolment_url("http://127.0.0.1:9/api/v1//"), "http://127.0.0.1:9/api/v1/enroll");
  EXPECT_EQ(enrolment_body(request_for("laptop", std::nullopt)),
            R"({"token":"T1","device_name":"laptop","platform":"linux","end_user_id":null,)"
            R"("coverage":"proxy"})");
  // An empty end user is sent as "", not collapsed into null as in the call above.
  EXPECT_EQ(enrolment_body(request_for("laptop", "")),
            R"({"token":"T1","device_name":"laptop","platform":"linux","end_user_id":"",)"
            R"("coverage":"proxy"})");
  struct Case {
    std::string name;
    std::string sent;
  };
  // "é" is two bytes in UTF-8, so 300 of them (600 bytes) become 255 (510 bytes): the cut counts
  // code points and never splits one.
  const Case cases[] = {
      {repeat("a", 300), repeat("a", 255)},
      {repeat("b", 255), repeat("b", 255)},
      {repeat("\u00e9", 300), repeat("\u00e9", 255)},
  };
  for (const Case& c : cases) {
    // The same string is passed as end user, so both fields must be cut alike.
    auto body = read_json(enrolment_body(request_for(c.name, c.name)));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->value["device_name"], c.sent);
    EXPECT_EQ(body->value["end_user_id"], c.sent);
  }
}

TEST(EnrolmentReply, SuccessReading) {
  const std::string long_name = repeat("\u00e9", 300);
  struct Case {
    std::string body;
    std::optional<std::string> end_user;
    std::string label;
    std::optional<std::string> email;
    std::optional<std::string> account;
    bool verified;
  };
  // Case 1 takes the label from end_user_label and keeps the email because verified is true. Case
  // 2 is unverified, so the email is dropped and the label falls back to the end user. Case 3's
  // "true" string is no boolean, so verified is false. In cases 3 and 4 with no end user, the
  // label is the uncut 300-code-point device name. A non-string end_user_label is ignored and a
  // null account_name becomes empty.
  const Case cases[] = {
      {R"({"api_key":"K","identity_verified":true,"account_email":"a@b.test",)"
       R"("account_name":"Org","end_user_label":"Alice"})",
       "alice", "Alice", "a@b.test", "Org", true},
      {R"({"api_key":"K","identity_verified":false,"account_email":"a@b.test","account_name":"Org"})",
       "alice", "alice", std::nullopt, "Org", false},
      {R"({"api_key":"K","identity_verified":"true","account_email":"a@b.test"})", std::nullopt,
       long_name, std::nullopt, std::nullopt, false},
      {R"({"api_key":"K","end_user_label":7,"account_name":null})", std::nullopt, long_name,
       std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto reply = read_enrolment_reply(request_for(long_name, c.end_user), 200, c.body);
    ASSERT_TRUE(std::holds_alternative<EnrolmentResult>(reply)) << c.body;
    const auto& result = std::get<EnrolmentResult>(reply);
    EXPECT_EQ(result.api_key, "K");
    EXPECT_EQ(result.attribution_label, c.label) << c.body;
    EXPECT_EQ(result.account_email, c.email) << c.body;
    EXPECT_EQ(result.account_name, c.account) << c.body;
    EXPECT_EQ(result.identity_verified, c.verified) << c.body;
  }
  // The longest key kept: 4 KiB.
  const std::string longest = repeat("k", 4096);
  // 4096 bytes is the longest key accepted; the 4097-byte key below is rejected.
  auto reply = read_enrolment_reply(request_for("laptop", std::nullopt), 200,
                                    R"({"api_key":")" + longest + R"("})");
  ASSERT_TRUE(std::holds_alternative<EnrolmentResult>(reply));
  EXPECT_EQ(std::get<EnrolmentResult>(reply).api_key, longest);
}

TEST(EnrolmentReply, ErrorsAndTheirTexts) {
  const std::string detail_201 = R"({"detail":")" + repeat("x", 201) + R"("})";
  const std::string detail_200 = R"({"detail":")" + repeat("\u00e9", 200) + R"("})";
  struct Case {
    long status;
    std::string body;
    std::string browser;
    std::string managed;
  };
  const std::string managed_tail =
      " \u2014 your organisation's enrolment token was not accepted; ask your IT administrator "
      "for a new one";
  // 403 details are trimmed. A 201-character detail or a blank one falls back to a generic text. A
  // detail of 200 "é" (400 bytes) is kept, so that limit also counts code points. A missing,
  // non-string, empty, control-character or over-long key gives the same unreadable text under 200
  // and 201 alike.
  const Case cases[] = {
      {403, R"({"detail":"  expired  "})", "expired", "expired" + managed_tail},
      {403, detail_201, "this enrollment link is invalid or has expired \u2014 start Connect again",
       "this device could not be enrolled" + managed_tail},
      {403, R"({"detail":"   "})",
       "this enrollment link is invalid or has expired \u2014 start Connect again",
       "this device could not be enrolled" + managed_tail},
      {500, "<html>oops</html>", "enrollment failed (HTTP 500)", "enrollment failed (HTTP 500)"},
      {409, detail_200, "enrollment failed (HTTP 409): " + repeat("\u00e9", 200),
       "enrollment failed (HTTP 409): " + repeat("\u00e9", 200)},
      {200, "[]", "unreadable server response: the server did not return a device key",
       "unreadable server response: the server did not return a device key"},
      {200, R"({"api_key":7})",
       "unreadable server response: the server did not return a device key",
       "unreadable server response: the server did not return a device key"},
      {201, R"({"api_key":""})",
       "unreadable server response: the server did not return a device key",
       "unreadable server response: the server did not return a device key"},
      {200, R"({"api_key":"abc\n"})",
       "unreadable server response: the server did not return a device key",
       "unreadable server response: the server did not return a device key"},
      {200, R"({"api_key":"a\u007fb"})",
       "unreadable server response: the server did not return a device key",
       "unreadable server response: the server did not return a device key"},
      {200, R"({"api_key":")" + repeat("k", 4097) + R"("})",
       "unreadable server response: the server did not return a device key",
       "unreadable server response: the server did not return a device key"},
  };
  for (const Case& c : cases) {
    auto reply = read_enrolment_reply(request_for("laptop", std::nullopt), c.status, c.body);
    ASSERT_TRUE(std::holds_alternative<EnrolmentError>(reply)) << c.body;
    const auto& error = std::get<EnrolmentError>(reply);
    // Only the 403 wording depends on the way; the other kinds read the same for both.
    EXPECT_EQ(enrolment_error_text(error, EnrolmentWay::browser_approval), c.browser) << c.body;
    EXPECT_EQ(enrolment_error_text(error, EnrolmentWay::managed_token), c.managed) << c.body;
  }
  // For truncated JSON only the prefix is fixed; the rest of the text comes from the JSON reader.
  auto not_json = read_enrolment_reply(request_for("laptop", std::nullopt), 200, "{");
  ASSERT_TRUE(std::holds_alternative<EnrolmentError>(not_json));
  EXPECT_EQ(enrolment_error_text(std::get<EnrolmentError>(not_json), EnrolmentWay::managed_token)
                .rfind("unreadable server response: ", 0),
            0u);
  // Built directly with status 0: an unreachable error's text uses only its description.
  EnrolmentError unreachable{EnrolmentError::Kind::unreachable, "Connection refused", 0, {}};
  EXPECT_EQ(enrolment_error_text(unreachable, EnrolmentWay::browser_approval),
            "could not reach the server: Connection refused");
}

}  // namespace
}  // namespace qvn::fleet
