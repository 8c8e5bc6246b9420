/*
 * Checks the window-geometry helpers: the compact JSON form, strict parsing, the restore plan,
 * moving a window back onto its monitor, and which sizes are saved. The cases pin a minimum size
 * of 860 by 560 and an 8-pixel margin from each monitor edge.
 */
#include "qvnimbrel/desktop/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qvn::desktop {
namespace {

// Position is written as integers and size always with a fraction, so 640 becomes 640.0 while
// 860.5 stays as it is.
TEST(Geometry, WritesCompactWithFractions) {
  EXPECT_EQ(geometry_json({-5, 20, 900, 640}), R"({"x":-5,"y":20,"width":900.0,"height":640.0})");
  EXPECT_EQ(geometry_json({0, 0, 860.5, 560}), R"({"x":0,"y":0,"width":860.5,"height":560.0})");
}

// Keys may come in any order and unknown keys are ignored, but a position must be a whole JSON
// integer within 32 bits: 10.5, 10.0 and 2147483648 all fail, as do a repeated or missing key, a
// quoted number, an array and empty text.
TEST(Geometry, ParsesStrictly) {
  struct Case {
    const char* text;
    std::optional<Geometry> want;
  };
  const Case cases[] = {
      {R"({"x":1,"y":-2,"width":900.0,"height":640})", Geometry{1, -2, 900, 640}},
      {R"({"height":700,"width":1000,"y":-50,"x":1500,"other":[1]})",
       Geometry{1500, -50, 1000, 700}},
      {R"({"x": 10.5, "y": 0, "width": 900, "height": 640})", std::nullopt},
      {R"({"x": 10.0, "y": 0, "width": 900, "height": 640})", std::nullopt},
      {R"({"x": 2147483648, "y": 0, "width": 900, "height": 640})", std::nullopt},
      {R"({"x": -2147483648, "y": 2147483647, "width": 900, "height": 640})",
       Geometry{-2147483648, 2147483647, 900, 640}},
      {R"({"x": 1, "x": 2, "y": 0, "width": 900, "height": 640})", std::nullopt},
      {R"({"y": 0, "width": 900, "height": 640})", std::nullopt},
      {R"({"x": 0, "y": 0, "width": "900", "height": 640})", std::nullopt},
      {R"([0, 0, 900, 640])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_geometry(c.text);
    if (c.want) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(*parsed, *c.want) << c.text;
    } else {
      EXPECT_FALSE(parsed.ok()) << c.text;
    }
  }
}

// Width 800 is under the 860 minimum, so the plan is below_minimum yet still carries the parsed
// size; a width of 1e999 also ends up below_minimum.
TEST(Geometry, RestorePlan) {
  EXPECT_EQ(plan_restore(std::nullopt).action, RestoreAction::keep_default);
  EXPECT_EQ(plan_restore(R"({"x": 10.5, "y": 0, "width": 900, "height": 640})").action,
            RestoreAction::unreadable);
  auto small = plan_restore(R"({"x": 0, "y": 0, "width": 800, "height": 640})");
  EXPECT_EQ(small.action, RestoreAction::below_minimum);
  EXPECT_EQ(small.geometry.width, 800);
  EXPECT_EQ(small.geometry.height, 640);
  auto huge = plan_restore(R"({"x": 0, "y": 0, "width": 1e999, "height": 640})");
  EXPECT_EQ(huge.action, RestoreAction::below_minimum);
  auto fits = plan_restore(R"({"x":1500,"y":-50,"width":1000,"height":700})");
  EXPECT_EQ(fits.action, RestoreAction::apply);
  EXPECT_EQ(fits.geometry, (Geometry{1500, -50, 1000, 700}));
}

// Worked case: a 1000-wide window at x 1500 on a 1920 screen may start no further right than 1920
// - 8 - 1000 = 912, and y -50 rises to the 8 margin; nullopt means no move is needed.
TEST(Geometry, KeepOnScreen) {
  const ScreenRect screen{0, 0, 1920, 1080};
  struct Case {
    ScreenRect monitor;
    int w, h;
    ScreenPoint at;
    std::optional<ScreenPoint> want;
  };
  const Case cases[] = {
      {screen, 1000, 700, {1500, -50}, ScreenPoint{912, 8}},
      {screen, 1000, 700, {510, 220}, std::nullopt},
      {screen, 1920, 700, {300, 100}, ScreenPoint{8, 100}},
      {screen, 2500, 1200, {-400, -400}, ScreenPoint{8, 8}},
      {screen, 1910, 700, {0, 100}, ScreenPoint{8, 100}},
      {screen, 900, 640, {-5000, 9000}, ScreenPoint{8, 432}},
      {{1920, 0, 1280, 1024}, 900, 640, {1000, 10}, ScreenPoint{1928, 10}},
      {screen, 900, 640, {8, 8}, std::nullopt},
      {screen, 900, 640, {1012, 432}, std::nullopt},
      {screen, 900, 640, {1013, 433}, ScreenPoint{1012, 432}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_on_screen(c.monitor, c.w, c.h, c.at), c.want) << c.at.x << "," << c.at.y;
  }
}

// Physical size is divided by the scale first: 1718 / 2 = 859 is one short of the minimum, while
// 1720 / 2 and 1120 / 2 give exactly 860 by 560 and are kept.
TEST(Geometry, SaveOnlyAboveTheMinimum) {
  EXPECT_EQ(geometry_to_save({3, 4}, 1718, 1200, 2), std::nullopt);
  EXPECT_EQ(geometry_to_save({3, 4}, 1720, 1120, 2), (Geometry{3, 4, 860, 560}));
  EXPECT_EQ(geometry_to_save({0, 0}, 900, 640, 1), (Geometry{0, 0, 900, 640}));
  EXPECT_EQ(geometry_to_save({0, 0}, 859, 640, 1), std::nullopt);
  EXPECT_EQ(geometry_to_save({0, 0}, 900, 559, 1), std::nullopt);
}

}  // namespace
}  // namespace qvn::desktop
