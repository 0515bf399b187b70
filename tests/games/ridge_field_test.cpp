/*
 * Tests the rules of the field and the computer gunner as plain calls on values, with no screen or
 * database. Some tests sweep many seeds and check bounds; the others set up flat ground by hand,
 * so that the expected numbers can be worked out on paper. A turn runs in a fixed order: aim,
 * trace the shot, let the gunner learn from it, apply the hit, step the wind. ridge_apply_hit and
 * ridge_wind_step change the field in place, so tests copy it first where they compare before and
 * after.
 */
#include <gtest/gtest.h>

#include "games/ridge.hpp"

namespace kestrove {
namespace {

using Outcome = RidgeShot::Outcome;

TEST(RidgeField, SeedOneIsTheWorkedExample) {
  uint64_t state = 1;
  const RidgeShape s = ridge_shape(state);
  EXPECT_EQ(s.centre, 39);
  EXPECT_EQ(s.hill_height, 18);
  EXPECT_EQ(s.hill_width, 10);
  EXPECT_EQ(s.left, 6);
  EXPECT_EQ(s.right, 7);
  EXPECT_EQ(s.knoll_height, 0);
  const RidgeField f = ridge_terrain_new(1);
  EXPECT_EQ(f.guns[0], (RidgeGun{7, 6, 100}));
  EXPECT_EQ(f.guns[1], (RidgeGun{65, 8, 100}));
  EXPECT_EQ(f.wind, 0);
  EXPECT_EQ(f.turn, 0u);
}

TEST(RidgeField, TheSameSeedGivesTheSameFieldWithinItsBounds) {
  for (uint64_t seed = 0; seed < 300; ++seed) {
    const RidgeField f = ridge_terrain_new(seed);
    ASSERT_EQ(f, ridge_terrain_new(seed));
    for (int32_t h : f.ground) {
      EXPECT_GE(h, 2);
      EXPECT_LE(h, 30);
    }
    EXPECT_GE(f.wind, -3);
    EXPECT_LE(f.wind, 3);
    EXPECT_GE(f.guns[0].column, 5);
    EXPECT_LE(f.guns[0].column, 13);
    EXPECT_GE(f.guns[1].column, 64);
    EXPECT_LE(f.guns[1].column, 72);
    for (const RidgeGun& g : f.guns) {
      // The screen shows two ground levels in one character row, so an even level puts the gun's
      // body on a whole row.
      EXPECT_EQ(g.level % 2, 0);
      // A gun stands on a level pad of three columns: gun 0 of seed 1, at column 7 and level 6,
      // needs columns 6, 7 and 8 all at 6.
      for (int c = g.column - 1; c <= g.column + 1; ++c) EXPECT_EQ(f.ground[size_t(c)], g.level);
    }
  }
}

TEST(RidgeField, TraceAndApply) {
  // A flat field, level 10 everywhere, guns at 10 and 60.
  RidgeField flat;
  flat.ground.fill(10);
  flat.guns = {RidgeGun{10, 10, 100}, RidgeGun{60, 10, 100}};
  struct Case {
    std::string what;
    int side;
    int32_t angle, charge;
    Outcome outcome;
    // Compared only when the outcome is Gun; in the other rows the 0 is a filler.
    int gun;
    std::pair<int32_t, int32_t> damage;
  };
  const Case cases[] = {
      {"weak flat shot falls back on itself", 0, 0, 1, Outcome::Gun, 0, {45, 0}},
      {"angle 95 flies as 90 and comes back", 0, 95, 30, Outcome::Gun, 0, {45, 0}},
      {"flat full charge leaves the field", 0, 5, 100, Outcome::Ground, 0, {0, 0}},
      {"from the right, off the left edge", 1, 20, 100, Outcome::Off, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    // Each case gets its own copy, or the damage of one shot would carry over into the next.
    RidgeField f = flat;
    const RidgeShot shot = ridge_trace_shot(f, c.side, c.angle, c.charge);
    EXPECT_EQ(shot.outcome, c.outcome) << c.what;
    if (c.outcome == Outcome::Gun) {
      EXPECT_EQ(shot.gun, c.gun) << c.what;
    }
    EXPECT_EQ(shot.end, shot.path.back());
    const RidgeField before = f;
    EXPECT_EQ(ridge_apply_hit(f, shot), c.damage) << c.what;
    if (c.outcome == Outcome::Off) {
      EXPECT_EQ(f, before) << c.what;
    }
  }
  // 95 and 90, 0 and 1 fly alike.
  EXPECT_EQ(ridge_trace_shot(flat, 0, 95, 40).path, ridge_trace_shot(flat, 0, 90, 40).path);
  EXPECT_EQ(ridge_trace_shot(flat, 0, 45, 0).path, ridge_trace_shot(flat, 0, 45, 1).path);
  // A knocked-out gun is no obstacle.
  RidgeField ko = flat;
  ko.guns[0].health = 0;
  // The first case fires this same shot and strikes gun 0, which still has its health there.
  EXPECT_NE(ridge_trace_shot(ko, 0, 0, 1).outcome, Outcome::Gun);
}

TEST(RidgeField, CratersAndBlastDamage) {
  struct Case {
    double ex, ey;
    // The rows fit 10 + 30 * (1 - d / 5) for a distance d below 5 from the gun's middle, cut to a
    // whole number, and nothing from 5 on. So d = 0 gives 40, d = 3 gives 10 + 12 = 22, d = 4.999
    // gives 10 and d = 5 gives 0.
    int32_t damage0;
  };
  // Gun 0 at column 10, level 10: its middle is (10.5, 11.0).
  const Case cases[] = {
      {10.5, 11.0, 40}, {10.5, 11.0 + 4.999, 10}, {10.5, 16.0, 0}, {13.5, 11.0, 10 + 12}, {20.5, 11.0, 0},
  };
  for (const Case& c : cases) {
    RidgeField f;
    f.ground.fill(10);
    f.guns = {RidgeGun{10, 10, 100}, RidgeGun{60, 10, 100}};
    RidgeShot shot;
    shot.outcome = Outcome::Ground;
    shot.end = {c.ex, c.ey};
    shot.path = {shot.end};
    const RidgeField before = f;
    const auto dmg = ridge_apply_hit(f, shot);
    EXPECT_EQ(dmg.first, c.damage0) << c.ex << "," << c.ey;
    EXPECT_EQ(dmg.second, 0);
    EXPECT_EQ(f.guns[0].health, 100 - c.damage0);
    for (int i = 0; i < kRidgeCols; ++i) {
      EXPECT_LE(f.ground[size_t(i)], before.ground[size_t(i)]);
      EXPECT_GE(f.ground[size_t(i)], 1);
      // Distance is taken from the column's middle. With the impact at x = 10.5, columns 7 to 13
      // may lose ground and the others must keep their height.
      if (std::abs((i + 0.5) - c.ex) >= 3.5) {
        EXPECT_EQ(f.ground[size_t(i)], before.ground[size_t(i)]);
      }
    }
    // The gun settles again after the crater is dug: it may sink but not rise, and its level stays
    // even.
    EXPECT_EQ(f.guns[0].level % 2, 0);
    EXPECT_LE(f.guns[0].level, 10);
  }
  // A deep hit digs to 1 at most and the gun sinks to its new even pad.
  RidgeField f;
  f.ground.fill(10);
  f.guns = {RidgeGun{10, 10, 100}, RidgeGun{60, 10, 100}};
  RidgeShot deep;
  deep.outcome = Outcome::Ground;
  // Nine below the gun's middle, too far for blast damage, yet the crater still takes the ground
  // from under it.
  deep.end = {10.5, 2.0};
  deep.path = {deep.end};
  ridge_apply_hit(f, deep);
  EXPECT_EQ(f.ground[10], 1);
  EXPECT_EQ(f.guns[0].level, 2);  // max of 9..11 is 1 or more, made even
  RidgeShot up;
  up.outcome = Outcome::Ground;
  // Twenty above flat ground and thirty columns from gun 0, so its pad is untouched and it must
  // not move.
  up.end = {40.5, 30.0};
  up.path = {up.end};
  const RidgeField mid = f;
  ridge_apply_hit(f, up);
  EXPECT_EQ(f.guns[0].level, mid.guns[0].level);
}

TEST(RidgeField, WindStaysInBoundsAndMovesByTwoAtMost) {
  RidgeField f = ridge_terrain_new(5);
  for (int i = 0; i < 2000; ++i) {
    const int32_t before = f.wind;
    ridge_wind_step(f);
    EXPECT_LE(std::abs(f.wind - before), 2);
    // A new field starts with wind from -3 to 3; play may carry it out to 6 either way.
    EXPECT_GE(f.wind, -6);
    EXPECT_LE(f.wind, 6);
  }
  // The wind step also counts the turn, and the turn's parity tells whose shot it is, so it must
  // run exactly once per shot.
  EXPECT_EQ(f.turn, 2000u);
}

TEST(RidgeCpu, RulesOfTheComputerGunner) {
  // Levels outside 1 to 3 are pulled to the nearest end.
  EXPECT_EQ(ridge_cpu_new(0, 1).level, 1);
  EXPECT_EQ(ridge_cpu_new(9, 1).level, 3);
  for (uint64_t seed = 1; seed < 60; ++seed) {
    RidgeField f = ridge_terrain_new(seed);
    RidgeCpu cpu = ridge_cpu_new(static_cast<uint8_t>(seed % 3 + 1), seed * 7);
    const int lo = f.guns[0].column, hi = f.guns[1].column;
    // How far the highest ground between the guns stands above the higher gun. A rise of 9 gives a
    // base of 52, so the first angle must lie from 52 to 61.
    const int32_t rise = ridge_max_height(f, lo, hi) - std::max(f.guns[0].level, f.guns[1].level);
    const int32_t base = rise >= 15 ? 62 : rise >= 7 ? 52 : 42;
    for (int turn = 0; turn < 12; ++turn) {
      const auto [angle, charge] = ridge_cpu_aim(cpu, f, 1);
      // Only the first aim is tied to the base, since later adjustments may move the angle.
      if (turn == 0) {
        EXPECT_GE(angle, base);
        EXPECT_LE(angle, base + 9);
      }
      EXPECT_GE(charge, 5);
      EXPECT_LE(charge, 100);
      const RidgeShot shot = ridge_trace_shot(f, 1, angle, charge);
      const int32_t before = cpu.angle;
      const auto [blocked, error] = ridge_shot_error(f, 1, shot);
      // The gunner judges the shot on the field it was fired over, so this comes before
      // ridge_apply_hit digs the crater.
      ridge_cpu_adjust(cpu, f, 1, angle, charge, shot);
      // Blocked though the charge was already high: aim steeper by 8, up to 80, and forget the
      // earlier shots, which were fired at another angle.
      if (blocked && charge > 84) {
        EXPECT_EQ(cpu.angle, std::min(before + 8, 80));
        EXPECT_TRUE(cpu.shots.empty());
      } else if (!blocked && charge >= 98 && error < 0) {
        // Clear of the ridge but short at nearly full charge: aim flatter by 7, down to 38.
        EXPECT_EQ(cpu.angle, std::max(before - 7, 38));
        EXPECT_TRUE(cpu.shots.empty());
      } else {
        EXPECT_EQ(cpu.angle, before);
      }
      EXPECT_LE(cpu.shots.size(), 3u);
      ridge_apply_hit(f, shot);
      if (f.guns[0].health == 0 || f.guns[1].health == 0) break;
      ridge_wind_step(f);
    }
  }
}

TEST(RidgeCpu, AngleRulesOnSetShots) {
  RidgeField f;
  f.ground.fill(4);
  for (int i = 30; i < 50; ++i) f.ground[size_t(i)] = 30;  // a wall
  f.guns = {RidgeGun{10, 4, 100}, RidgeGun{70, 4, 100}};
  RidgeCpu cpu = ridge_cpu_new(2, 3);
  cpu.angle = 60;
  // One remembered shot, so that the empty list checked below shows it was cleared.
  cpu.shots = {{50, 1}};
  RidgeShot blocked;
  blocked.outcome = Outcome::Ground;
  blocked.end = {55.0, 30.0};  // came down before the wall, going left
  EXPECT_TRUE(ridge_shot_error(f, 1, blocked).first);
  ridge_cpu_adjust(cpu, f, 1, 60, 90, blocked);
  EXPECT_EQ(cpu.angle, 68);
  EXPECT_TRUE(cpu.shots.empty());
  cpu.angle = 76;
  // 85 is the lowest whole charge above the limit of 84; 76 + 8 = 84 is held at 80.
  ridge_cpu_adjust(cpu, f, 1, 76, 85, blocked);
  EXPECT_EQ(cpu.angle, 80);
  RidgeShot off;
  off.outcome = Outcome::Off;
  off.end = {-0.1, 20.0};  // long: past the foe on the left
  // Long counts as positive, short as negative. The end lies only 10.6 from gun 0's middle at
  // 10.5, so an error above 12 must hold more than that distance.
  EXPECT_GT(ridge_shot_error(f, 1, off).second, 12.0);
  RidgeShot short_shot;
  short_shot.outcome = Outcome::Ground;
  short_shot.end = {20.0, 4.0};  // over the wall, short of the foe
  cpu.angle = 40;
  // 98 is the lowest charge that triggers the flatter aim; 40 - 7 = 33 is held at 38.
  ridge_cpu_adjust(cpu, f, 1, 40, 98, short_shot);
  EXPECT_EQ(cpu.angle, 38);
  // A charge of 50 changes no angle, so each call adds to the remembered shots, and five calls
  // leave three.
  for (int i = 0; i < 5; ++i) ridge_cpu_adjust(cpu, f, 1, 38, 50, short_shot);
  EXPECT_EQ(cpu.shots.size(), 3u);
}

TEST(RidgeField, ShotReports) {
  RidgeField f;
  f.ground.fill(10);
  f.guns = {RidgeGun{10, 10, 100}, RidgeGun{60, 10, 100}};
  const std::array<std::string, 2> names{"ALICE", "BOB"};
  RidgeShot ground;
  ground.outcome = Outcome::Ground;
  ground.end = {50.0, 10.0};
  RidgeShot off;
  off.outcome = Outcome::Off;
  off.end = {78.1, 12.0};
  struct Case {
    const RidgeShot* shot;
    // Loss of ALICE, who fires, then of BOB. The wording follows these numbers: 45 to BOB reads as
    // a direct hit even though the outcome is Ground.
    std::pair<int32_t, int32_t> damage;
    std::string want;
  };
  const Case cases[] = {
      {&off, {0, 0}, "\001n\001wThe shell sails off the edge of the field."},
      {&ground, {0, 45}, "\001h\001yA direct hit on BOB! \001n\001w(45 damage)"},
      {&ground, {12, 30}, "\001h\001yBoth guns are caught in the blast. \001n\001w(12 and 30 damage)"},
      {&ground, {0, 30}, "\001h\001yClose! BOB takes 30 damage."},
      {&ground, {20, 0}, "\001h\001rToo close to home: ALICE takes 20 damage."},
      {&ground, {0, 0}, "\001n\001wShort."},
  };
  for (const Case& c : cases) EXPECT_EQ(ridge_shot_report(f, names, 0, *c.shot, c.damage), c.want);
  RidgeShot lng = ground;
  // Ten columns past BOB's gun at 60; the end at 50 was ten before it and read as short.
  lng.end = {70.0, 10.0};
  EXPECT_EQ(ridge_shot_report(f, names, 0, lng, {0, 0}), "\001n\001wLong.");
}

}  // namespace
}  // namespace kestrove
