#include "qvnimbrel/desktop/health.hpp"

#include <gtest/gtest.h>

namespace qvn::desktop {
namespace {

TEST(Health, NumbersAndLogNames) {
  EXPECT_EQ(health_from_number(0), Health::off);
  EXPECT_EQ(health_from_number(1), Health::on);
  EXPECT_EQ(health_from_number(2), Health::not_working);
  EXPECT_EQ(health_from_number(3), std::nullopt);
  EXPECT_EQ(health_from_number(-1), std::nullopt);
  EXPECT_EQ(health_log_name(Health::off), "Off");
  EXPECT_EQ(health_log_name(Health::on), "Protected");
  EXPECT_EQ(health_log_name(Health::not_working), "Degraded");
}

TEST(Health, FromProbe) {
  struct Case {
    bool proxy, pac, on;
    Health want;
  };
  const Case cases[] = {
      {true, true, true, Health::on},           {false, true, true, Health::not_working},
      {true, false, true, Health::not_working}, {false, false, true, Health::not_working},
      {true, true, false, Health::off},         {false, false, false, Health::off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(health_from_probe(c.proxy, c.pac, c.on), c.want) << c.proxy << c.pac << c.on;
  }
}

}  // namespace
}  // namespace qvn::desktop
