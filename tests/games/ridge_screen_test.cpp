/*
 * Checks how a field becomes characters: the colour and glyph of a cell, the health bar, the wind
 * text and the drawing of one cell. Most checks compare returned values; the last test runs the
 * drawing call on a terminal rig and reads what was sent.
 */
#include <gtest/gtest.h>

#include "games/ridge_screen.hpp"
#include "tests/support/term_support.hpp"

namespace kestrove {
namespace {

RidgeField plain_field() {
  RidgeField f;
  f.ground.fill(4);
  f.guns = {RidgeGun{10, 4, 100}, RidgeGun{60, 4, 100}};
  return f;
}

TEST(RidgeScreen, GunsAndBarrels) {
  // Guns on level 4: body row 15, barrel row 14.
  struct Case {
    // The rows pin the barrel's shape: flat below 25, slanted from 25 to 69, upright from 70. A
    // flat or slanted barrel sits one column towards the other gun, an upright one straight above
    // the body.
    int32_t angle0, angle1;
    int x, r;
    std::string colour;
    char32_t ch;
  };
  const Case cases[] = {
      {24, 45, 11, 14, "\001h\001g", U'_'},  {25, 45, 11, 14, "\001h\001g", U'/'},
      {69, 45, 11, 14, "\001h\001g", U'/'},  {70, 45, 10, 14, "\001h\001g", U'|'},
      {45, 24, 59, 14, "\001h\001c", U'_'},  {45, 25, 59, 14, "\001h\001c", U'\\'},
      {45, 90, 60, 14, "\001h\001c", U'|'},  {45, 45, 10, 15, "\001h\001g", U'\u2588'},
      {45, 45, 9, 15, "\001h\001g", U'\u2584'}, {45, 45, 61, 15, "\001h\001c", U'\u2584'},
      {45, 45, 30, 16, "\001n\001r", U'\u2588'}, {45, 45, 30, 14, "\001n", U' '},
  };
  const RidgeField f = plain_field();
  for (const Case& c : cases) {
    const auto [colour, ch] = ridge_cell_glyph(f, {c.angle0, c.angle1}, c.x, c.r);
    EXPECT_EQ(colour, c.colour) << c.x << "," << c.r;
    EXPECT_EQ(ch, c.ch) << c.x << "," << c.r;
  }
  // A knocked-out gun is grey and has no barrel.
  RidgeField ko = f;
  ko.guns[0].health = 0;
  EXPECT_EQ(ridge_cell_glyph(ko, {45, 45}, 10, 15).first, "\001h\001k");
  EXPECT_EQ(ridge_cell_glyph(ko, {45, 45}, 11, 14).second, U' ');
  // Half blocks: height 5 shows a lower half in row 15 (half rows 4, 5).
  RidgeField half = f;
  half.ground[30] = 5;
  EXPECT_EQ(ridge_cell_glyph(half, {45, 45}, 30, 15).second, U'\u2584');
}

TEST(RidgeScreen, HealthBarsWindAndNames) {
  // One block per 10 points, rounded up, so a gun with little health left still shows one: 5 gives
  // 1, 26 gives 3, 51 gives 6.
  const std::pair<int32_t, std::string> bars[] = {
      {0, "\001h\001r\001n\001b" + std::string() + "\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591"},
      {5, "\001h\001r\u2588\001n\001b\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591"},
      {26, "\001h\001y\u2588\u2588\u2588\001n\001b\u2591\u2591\u2591\u2591\u2591\u2591\u2591"},
      {51, "\001h\001g\u2588\u2588\u2588\u2588\u2588\u2588\001n\001b\u2591\u2591\u2591\u2591"},
      {100, "\001h\001g\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\001n\001b"},
  };
  for (const auto& [h, want] : bars) EXPECT_EQ(ridge_health_bar(h), want) << h;
  EXPECT_EQ(ridge_wind_text(0), "\001n\001wWind: \001h\001wcalm");
  // One arrow per point of strength, to the right for positive wind and to the left for negative.
  EXPECT_EQ(ridge_wind_text(3), "\001n\001wWind: \001h\001c3 >>>");
  EXPECT_EQ(ridge_wind_text(-2), "\001n\001wWind: \001h\001c<< 2");
  EXPECT_EQ(fit_right("BOB", 15), "            BOB");
  EXPECT_EQ(fit_right("ABCDEFGHIJKLMNOPQRST", 15), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(ridge_field_row(plain_field(), {45, 45}, 0), std::string(78, ' '));
}

TEST(RidgeScreen, OneCellOffTheFieldPrintsNothing) {
  testing::TermRig rig;
  const RidgeField f = plain_field();
  // Columns run from 0 to 77 and rows from 0 to 17, so 78 and 18 are the first ones outside.
  rig.run(ridge_draw_cell(*rig.term, f, {45, 45}, 78, 3));
  rig.run(ridge_draw_cell(*rig.term, f, {45, 45}, 3, 18));
  rig.run(ridge_draw_cell(*rig.term, f, {45, 45}, -1, 3));
  EXPECT_EQ(rig.seen(), "");
  rig.run(ridge_draw_cell(*rig.term, f, {45, 45}, 30, 14));
  // Field cell (30, 14) is screen row 17, column 32: three rows down and two columns across, as
  // ANSI positions count from 1.
  EXPECT_NE(rig.seen().find("\x1b[17;32H"), std::string::npos) << rig.seen();
}

}  // namespace
}  // namespace kestrove
