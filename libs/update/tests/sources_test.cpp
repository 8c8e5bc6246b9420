/*
 * Tests how the update plan is built from the effective configuration: which addresses are asked,
 * in what order, and whether the machine counts as enrolled at all. update_endpoints takes the
 * configuration, a channel and the fixed feed address. It returns a kind, the endpoint list, an
 * optional floor address and an optional managed-policy request. resolve_update_plan reads the
 * channel from the files under update_paths() and passes the choice on to build the same plan.
 */
#include "qvnimbrel/update/sources.hpp"

#include <gtest/gtest.h>

#include "qvnimbrel/testing/environment.hpp"
#include "qvnimbrel/testing/files.hpp"
#include "qvnimbrel/update/files.hpp"

namespace qvn::update {
namespace {

using config::Setting;
using config::SettingSource;

constexpr std::string_view kFeed = "https://feed.test/latest.json";

// Counts as connected: the Engine URL's source is saved rather than a default, and it has a
// one-character API key "k" that the managed-policy request must carry.
config::EffectiveConfig connected(std::string engine_url) {
  config::EffectiveConfig settings;
  settings.engine_url = std::move(engine_url);
  settings.api_key.emplace(1, 'k');
  settings.sources[Setting::engine_url] = SettingSource::saved;
  return settings;
}

TEST(UpdateEndpoints, AddressesFromTheEngineUrl) {
  struct Case {
    std::string engine;
    std::string endpoint;
    std::string floor;
    std::string managed_policy;
  };
  const Case cases[] = {
      {"https://e.test/api/v1", "https://e.test/agent/update/stable/",
       "https://e.test/agent/policy?channel=stable", "https://e.test/api/v1/agent/managed-policy"},
      {"https://e.test/api/v1/", "https://e.test/api/v1/agent/update/stable/",
       "https://e.test/api/v1/agent/policy?channel=stable",
       "https://e.test/api/v1/agent/managed-policy"},
      {"https://e.test//", "https://e.test/agent/update/stable/",
       "https://e.test/agent/policy?channel=stable", "https://e.test/agent/managed-policy"},
      {"https://e.test/x/api/v1//api/v1", "https://e.test/x/api/v1/agent/update/stable/",
       "https://e.test/x/api/v1/agent/policy?channel=stable",
       "https://e.test/x/api/v1//api/v1/agent/managed-policy"},
  };
  for (const Case& c : cases) {
    UpdatePlan plan = update_endpoints(connected(c.engine), "stable", kFeed);
    ASSERT_EQ(plan.kind, UpdatePlan::Kind::sources) << c.engine;
    // The Engine's templated endpoint is asked first and the fixed feed second.
    ASSERT_EQ(plan.endpoints.size(), 2u);
    EXPECT_EQ(plan.endpoints[0], c.endpoint + "{{target}}/{{arch}}/{{current_version}}");
    EXPECT_EQ(plan.endpoints[1], kFeed);
    EXPECT_EQ(plan.floor_url, c.floor);
    ASSERT_TRUE(plan.managed_policy.has_value());
    EXPECT_EQ(plan.managed_policy->url, c.managed_policy);
    EXPECT_EQ(plan.managed_policy->api_key, "k");
  }
}

TEST(UpdateEndpoints, ChannelIsPercentEncoded) {
  // Unreserved characters pass through unchanged. Every other byte becomes %XX in uppercase hex,
  // one escape per byte, so the two UTF-8 bytes of é give %C3%A9. A "/" in the channel is also
  // encoded, so it cannot add path segments.
  EXPECT_EQ(percent_encode("beta"), "beta");
  EXPECT_EQ(percent_encode("a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(percent_encode("beta/../x"), "beta%2F..%2Fx");
  EXPECT_EQ(percent_encode("a?b=c&d#e f"), "a%3Fb%3Dc%26d%23e%20f");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
  UpdatePlan plan = update_endpoints(connected("https://e.test"), "a?b=c", kFeed);
  EXPECT_EQ(plan.endpoints[0],
            "https://e.test/agent/update/a%3Fb%3Dc/{{target}}/{{arch}}/"
            "{{current_version}}");
  // The channel is encoded the same way in the floor's query string.
  EXPECT_EQ(plan.floor_url, "https://e.test/agent/policy?channel=a%3Fb%3Dc");
}

TEST(UpdateEndpoints, WhoMayLook) {
  // Not connected, nothing managed.
  config::EffectiveConfig nothing;
  nothing.engine_url = "https://engine.test/api/v1";
  nothing.sources[Setting::engine_url] = SettingSource::defaults;
  // A default Engine URL with no key, no managed settings and no token gives not_enrolled.
  EXPECT_EQ(update_endpoints(nothing, "stable", kFeed).kind, UpdatePlan::Kind::not_enrolled);

  // A key without a saved or managed Engine URL does not count as connected.
  config::EffectiveConfig default_url = nothing;
  default_url.api_key = "k";
  EXPECT_EQ(update_endpoints(default_url, "stable", kFeed).kind, UpdatePlan::Kind::not_enrolled);

  // Managed settings without a token: sources without the managed-policy request.
  config::EffectiveConfig managed = nothing;
  managed.from_managed = {Setting::disclosure};
  // Managed settings alone still give sources and a floor address. There is no key to send, so
  // there is no managed-policy request.
  UpdatePlan plan = update_endpoints(managed, "stable", kFeed);
  EXPECT_EQ(plan.kind, UpdatePlan::Kind::sources);
  EXPECT_FALSE(plan.managed_policy.has_value());
  EXPECT_TRUE(plan.floor_url.has_value());

  // ... with an enrolment token: not enrolled.
  managed.enrolment_token = "t";
  // An enrolment token that has not yet been traded for a key makes the machine count as not
  // enrolled, even with managed settings.
  EXPECT_EQ(update_endpoints(managed, "stable", kFeed).kind, UpdatePlan::Kind::not_enrolled);

  // Updates turned off while connected: the managed-policy request is still made.
  config::EffectiveConfig off = connected("https://e.test/api/v1");
  off.updater_enabled = false;
  // Turning updates off gives no endpoints. The managed-policy request is still planned, so a
  // later policy can turn them back on.
  plan = update_endpoints(off, "stable", kFeed);
  EXPECT_EQ(plan.kind, UpdatePlan::Kind::disabled_by_organisation);
  ASSERT_TRUE(plan.managed_policy.has_value());
  EXPECT_TRUE(plan.endpoints.empty());

  // A managed update address is the only endpoint, with no floor.
  config::EffectiveConfig own = connected("https://e.test/api/v1");
  // With an update address set in the configuration, that address replaces both the Engine
  // endpoint and the feed, and the floor address is dropped.
  own.update_url = "https://updates.example.test/{{target}}";
  plan = update_endpoints(own, "beta", kFeed);
  EXPECT_EQ(plan.kind, UpdatePlan::Kind::sources);
  EXPECT_EQ(plan.endpoints, std::vector<std::string>{"https://updates.example.test/{{target}}"});
  EXPECT_FALSE(plan.floor_url.has_value());
  EXPECT_TRUE(plan.managed_policy.has_value());
}

TEST(ResolveUpdatePlan, PinnedChannelOnlyWhileFleet) {
  qvn::testing::ScopedHome home;
  const UpdatePaths paths = update_paths();
  qvn::testing::write_bytes(paths.update_config, R"({"channel":"beta"})");
  auto endpoint = [&] {
    return resolve_update_plan(paths, connected("https://e.test"), kFeed).endpoints.at(0);
  };
  EXPECT_EQ(endpoint().find("/agent/update/beta/"), 14u);
  // A policy with fleet true replaces the user's channel with its pinned channel, "lts" here.
  qvn::testing::write_bytes(paths.policy, R"({"fleet":true,"pinned_channel":"lts"})");
  EXPECT_EQ(endpoint().find("/agent/update/lts/"), 14u);
  // With fleet false, the pinned channel is ignored and the user's "beta" is used again.
  qvn::testing::write_bytes(paths.policy, R"({"fleet":false,"pinned_channel":"lts"})");
  EXPECT_EQ(endpoint().find("/agent/update/beta/"), 14u);
}

}  // namespace
}  // namespace qvn::update
