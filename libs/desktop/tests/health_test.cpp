#include "qvnimbrel/desktop/health.hpp"

#include <gtest/gtest.h>

namespace qvn::desktop {
namespace {

TEST(Health, NumbersAndLogNames) {
  EXPECT_EQ(health_from_number(0), Health::Off);
  EXPECT_EQ(health_from_number(1), Health::On);
  EXPECT_EQ(health_from_number(2), Health::NotWorking);
  EXPECT_EQ(health_from_number(3), std::nullopt);
  EXPECT_EQ(health_from_number(-1), std::nullopt);
  EXPECT_EQ(health_log_name(Health::Off), "Off");
  EXPECT_EQ(health_log_name(Health::On), "Protected");
  EXPECT_EQ(health_log_name(Health::NotWorking), "Degraded");
}

TEST(Health, FromProbe) {
  struct Case {
    bool proxy, pac, on;
    Health want;
  };
  const Case cases[] = {
      {true, true, true, Health::On},          {false, true, true, Health::NotWorking},
      {true, false, true, Health::NotWorking}, {false, false, true, Health::NotWorking},
      {true, true, false, Health::Off},        {false, false, false, Health::Off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(health_from_probe(c.proxy, c.pac, c.on), c.want) << c.proxy << c.pac << c.on;
  }
}

}  // namespace
}  // namespace qvn::desktop
