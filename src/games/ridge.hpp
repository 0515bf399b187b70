// Vuzaz Odar, the artillery duel: the field made from a match's seed, the
// flight of a shell, craters and damage, the wind, the computer gunner and
// the report of a shot. Deterministic: the field depends on the seed alone
// and each shot on the field, its angle and its charge, so two nodes that
// apply the same moves show the same field.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove {

inline constexpr int kRidgeCols = 78;

struct RidgeGun {
  int32_t column = 0;
  int32_t level = 0;  // even; only goes down
  int32_t health = 100;
  bool operator==(const RidgeGun&) const = default;
};

struct RidgeField {
  std::array<int32_t, kRidgeCols> ground{};  // height of each column, in half rows
  std::array<RidgeGun, 2> guns{};
  uint64_t rng = 0;
  int32_t wind = 0;  // positive blows towards larger x
  uint32_t turn = 0;
  bool operator==(const RidgeField&) const = default;
};

struct RidgeShot {
  enum class Outcome : uint8_t { Ground, Gun, Off };
  Outcome outcome = Outcome::Off;
  int gun = 0;  // the gun hit, for Gun
  std::vector<std::pair<double, double>> path;
  std::pair<double, double> end{0, 0};
};

struct RidgeCpu {
  uint8_t level = 1;  // 1 easy, 2 medium, 3 hard
  int32_t angle = 0;
  uint64_t rng = 0;
  std::vector<std::pair<double, double>> shots;  // (charge, error), oldest first
};

// The pieces the field is made of, for the tests of the worked example.
struct RidgeShape {
  double centre, hill_height, hill_width, left, right, p1, p2, a1, a2, f1, f2, knoll, knoll_height;
};
RidgeShape ridge_shape(uint64_t& state);
int32_t ridge_ground_height(const RidgeShape& shape, int column);
void ridge_gun_pad(RidgeField& f, int gun, int32_t column);
int32_t ridge_max_height(const RidgeField& f, int lo, int hi);
int ridge_highest_column(const RidgeField& f, int lo, int hi, int from);

RidgeField ridge_terrain_new(uint64_t seed);
void ridge_wind_step(RidgeField& f);
RidgeShot ridge_trace_shot(const RidgeField& f, int side, int32_t angle, int32_t charge);
// (damage to gun 0, damage to gun 1); digs the crater and lowers the guns.
std::pair<int32_t, int32_t> ridge_apply_hit(RidgeField& f, const RidgeShot& shot);

RidgeCpu ridge_cpu_new(uint8_t level, uint64_t seed);
std::pair<int32_t, int32_t> ridge_cpu_aim(RidgeCpu& cpu, const RidgeField& f, int side);
void ridge_cpu_adjust(RidgeCpu& cpu, const RidgeField& f, int side, int32_t angle, int32_t charge,
                      const RidgeShot& shot);
// (blocked by the ridge, signed miss distance: positive when long)
std::pair<bool, double> ridge_shot_error(const RidgeField& f, int side, const RidgeShot& shot);
std::string ridge_shot_report(const RidgeField& f, const std::array<std::string, 2>& names, int side,
                              const RidgeShot& shot, std::pair<int32_t, int32_t> damage);

}  // namespace kestrove
