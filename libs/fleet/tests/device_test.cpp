#include "qvnimbrel/fleet/device.hpp"

#include <gtest/gtest.h>

namespace qvn::fleet {
namespace {

TEST(DecodeIdentity, StrictReading) {
  auto full = decode_identity(
      R"({"device_id":"d1","device_name":"laptop","organization_id":"o1",)"
      R"("organization_name":"Org","identity_verified":false,"account_email":"a@b.test",)"
      R"("account_name":"Ann","attribution_label":"ann","extra":{"x":1}})");
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(*write_json(identity_view(*full)),
            R"({"device_id":"d1","device_name":"laptop","organization_id":"o1",)"
            R"("organization_name":"Org","linked":false,"account_email":"a@b.test",)"
            R"("account_name":"Ann","attribution_label":"ann"})");
  auto minimal = decode_identity(
      R"({"device_id":"d1","organization_id":"o1","identity_verified":true,"device_name":null})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(*write_json(identity_view(*minimal)),
            R"({"device_id":"d1","device_name":null,"organization_id":"o1",)"
            R"("organization_name":null,"linked":true,"account_email":null,"account_name":null,)"
            R"("attribution_label":null})");
  const std::string bad[] = {
      R"({"device_id":"d1","identity_verified":true})",
      R"({"device_id":"d1","organization_id":"o1","identity_verified":"true"})",
      R"({"device_id":"d1","organization_id":"o1","identity_verified":null})",
      R"({"device_id":"d1","organization_id":"o1","identity_verified":true,"account_name":5})",
      R"({"device_id":"d1","device_id":"d2","organization_id":"o1","identity_verified":true})",
      R"([])",
      "not json",
  };
  for (const std::string& body : bad) EXPECT_FALSE(decode_identity(body).ok()) << body;
}

TEST(DeviceList, DecodingAndPicking) {
  struct Case {
    std::string body;
    std::optional<std::string> picked;  // compact JSON of the view, or none
  };
  const Case cases[] = {
      {R"({"devices":[{"id":"1","name":"other"},)"
       R"({"id":"2","name":"mine","platform":"linux","end_user_id":"alice",)"
       R"("last_seen_at":"2025-03-04T09:05:07Z"}]})",
       R"({"name":"mine","platform":"linux","last_seen_at":"2025-03-04T09:05:07Z",)"
       R"("attribution_label":"alice"})"},
      {R"({"devices":[{"id":"2","end_user_id":""}]})",
       R"({"name":null,"platform":null,"last_seen_at":null,"attribution_label":""})"},
      {R"({"devices":[{"id":"1","end_user_id":"a"},{"id":"2","end_user_id":"b"}]})", {}},
      {R"({"devices":[{"id":"1"},{"id":"2","end_user_id":null}]})", {}},
      {R"({"devices":[]})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    auto devices = decode_device_list(c.body);
    ASSERT_TRUE(devices.ok()) << c.body;
    auto view = pick_this_device(*devices);
    EXPECT_EQ(view ? std::optional<std::string>(*write_json(*view)) : std::nullopt, c.picked);
  }
  for (const std::string& body :
       {std::string(R"({"devices":[{"name":"no id","end_user_id":"a"}]})"),
        std::string(R"({"devices":{}})"), std::string(R"({"devices":[{"id":1}]})"),
        std::string(R"({"devices":[{"id":"1","id":"2"}]})"), std::string("<html>")}) {
    EXPECT_FALSE(decode_device_list(body).ok()) << body;
  }
}

}  // namespace
}  // namespace qvn::fleet
