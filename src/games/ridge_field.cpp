// Vuzaz Odar's field and ballistics. The games target builds without
// contracted or fast maths: every operation below runs in the written order
// on both nodes of a match.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "games/mines.hpp"
#include "games/ridge.hpp"

namespace kestrove {

namespace {

// Builds the field from a seed, flies shells over it in small steps, digs craters, and picks and
// corrects the computer's shots. The ground, guns, wind and field random state travel in
// RidgeField and the gunner's memory in RidgeCpu, so the functions share nothing else. A shot is
// traced on the unchanged field, ridge_apply_hit then alters it, and ridge_cpu_adjust has to see
// the field as the shell met it. Random draws follow a fixed order: adding, dropping or moving one
// changes the values drawn after it.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegree = 0.017453292519943295;

// Keeps the top 53 bits, as many as a double holds exactly, so the result is at least 0 and below
// 1.
double unit(uint64_t r) { return static_cast<double>(r >> 11) * 0x1.0p-53; }

int32_t round_i32(double v) {
  const double r = std::round(v);
  if (!(r == r)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

int32_t even_up(int32_t m) { return m + (m & 1); }

// The highest of three columns, rounded up to even: 7, 9, 8 gives 10. The column must be 1 to 76
// to stay inside the array.
int32_t pad_height(const RidgeField& f, int32_t column) {
  return even_up(ridge_max_height(f, column - 1, column + 1));
}

// Columns the wind carries a shell on level ground, positive when towards the foe of `side`.
// Gravity is 1, so the flight lasts twice the upward speed. Wind 2, angle 45 and charge 50 give t
// = 7.78 and a drift of about 0.9 for side 0, -0.9 for side 1.
double drift_of(const RidgeField& f, int side, double angle, double charge) {
  const double k = side == 0 ? 0.5 : -0.5;
  const double t = std::sin(angle * kDegree) * ((0.11 * charge) * 2);
  return (((f.wind * k) * 0.015) * t) * t;
}

}  // namespace

RidgeShape ridge_shape(uint64_t& state) {
  RidgeShape s{};
  s.centre = static_cast<double>(30 + splitmix64_next(state) % 19);
  s.hill_height = static_cast<double>(12 + splitmix64_next(state) % 13);
  s.hill_width = static_cast<double>(7 + splitmix64_next(state) % 9);
  s.left = static_cast<double>(4 + splitmix64_next(state) % 9);
  s.right = static_cast<double>(4 + splitmix64_next(state) % 9);
  s.p1 = unit(splitmix64_next(state)) * kTwoPi;
  s.p2 = unit(splitmix64_next(state)) * kTwoPi;
  const double u8 = unit(splitmix64_next(state));
  s.a1 = (u8 + u8) + 1.5;
  s.a2 = unit(splitmix64_next(state)) * 1.5 + 0.8;
  s.f1 = unit(splitmix64_next(state)) * 0.08 + 0.07;
  s.f2 = unit(splitmix64_next(state)) * 0.15 + 0.2;
  // The knoll's two draws happen only when this bit is set, which shifts the gun columns and wind
  // drawn later. Otherwise knoll_height stays 0 and its term adds nothing.
  if (splitmix64_next(state) & 1) {
    s.knoll = static_cast<double>(15 + splitmix64_next(state) % 49);
    s.knoll_height = static_cast<double>(3 + splitmix64_next(state) % 6);
  }
  return s;
}

int32_t ridge_ground_height(const RidgeShape& s, int column) {
  const double i = static_cast<double>(column);
  const double base = ((s.right - s.left) * i) / 77.0 + s.left;
  const double d1 = (i - s.centre) / s.hill_width;
  const double hill = s.hill_height * std::exp(-(d1 * d1));
  const double d2 = (i - s.knoll) / 6.0;
  const double knoll = s.knoll_height * std::exp(-(d2 * d2));
  const double waves = s.a2 * std::sin(s.p2 + s.f2 * i) + s.a1 * std::sin(s.p1 + s.f1 * i);
  const double h = waves + ((knoll + hill) + base);
  return std::clamp(round_i32(h), 2, 30);
}

int32_t ridge_max_height(const RidgeField& f, int lo, int hi) {
  int32_t m = f.ground[static_cast<size_t>(lo)];
  for (int i = lo; i <= hi; ++i) m = std::max(m, f.ground[static_cast<size_t>(i)]);
  return m;
}

// Of equal heights the column farther from `from` wins: columns 30 and 40 level, seen from 10,
// give 40.
int ridge_highest_column(const RidgeField& f, int lo, int hi, int from) {
  int best = lo;
  for (int i = lo; i <= hi; ++i) {
    const int32_t h = f.ground[static_cast<size_t>(i)];
    const int32_t bh = f.ground[static_cast<size_t>(best)];
    if (h > bh || (h == bh && std::abs(i - from) >= std::abs(best - from))) best = i;
  }
  return best;
}

void ridge_gun_pad(RidgeField& f, int gun, int32_t column) {
  const int32_t m = pad_height(f, column);
  for (int32_t c = column - 1; c <= column + 1; ++c) f.ground[static_cast<size_t>(c)] = m;
  f.guns[static_cast<size_t>(gun)] = RidgeGun{column, m, 100};
}

RidgeField ridge_terrain_new(uint64_t seed) {
  uint64_t state = seed;
  const RidgeShape shape = ridge_shape(state);
  RidgeField f;
  for (int i = 0; i < kRidgeCols; ++i) f.ground[static_cast<size_t>(i)] = ridge_ground_height(shape, i);
  // Gun 0 stands in columns 5 to 13 and gun 1 in 64 to 72, so the pads stay inside the field and
  // the guns are at least 51 columns apart.
  const int32_t c0 = static_cast<int32_t>(5 + splitmix64_next(state) % 9);
  const int32_t c1 = static_cast<int32_t>(64 + splitmix64_next(state) % 9);
  ridge_gun_pad(f, 0, c0);
  ridge_gun_pad(f, 1, c1);
  f.wind = static_cast<int32_t>(splitmix64_next(state) % 7) - 3;
  f.turn = 0;
  f.rng = state;
  return f;
}

void ridge_wind_step(RidgeField& f) {
  ++f.turn;
  const uint64_t r = splitmix64_next(f.rng);
  // The change is -2 to 2. Wind 5 with remainder 4 would be 7 and stops at 6.
  f.wind = std::clamp(f.wind + static_cast<int32_t>(r % 5) - 2, -6, 6);
}

RidgeShot ridge_trace_shot(const RidgeField& f, int side, int32_t angle, int32_t charge) {
  const double dir = side == 0 ? 1.0 : -1.0;
  angle = std::clamp(angle, 0, 90);
  charge = std::clamp(charge, 1, 100);
  const RidgeGun& me = f.guns[static_cast<size_t>(side)];
  const double speed = charge * 0.11;
  const double a = angle * kDegree;
  double vx = (dir * speed) * std::cos(a);
  double vy = speed * std::sin(a);
  // The shell starts just above the gun's box, which is two units high, so it does not begin
  // inside it. A weak flat shot can still sink into the firer's own box.
  double x = (me.column + 0.5) + dir * 0.8;
  double y = 2.5 + me.level;
  RidgeShot shot;
  shot.path.reserve(1024);
  constexpr double dt = 0.02;
  for (;;) {
    x = x + vx * dt;
    y = y + vy * dt;
    shot.path.emplace_back(x, y);
    // Tested before the ground lookup, which needs a column of 0 to 77. Height has no upper limit,
    // so a shell above the screen flies on.
    if (x < 0 || x >= 78) {
      shot.outcome = RidgeShot::Outcome::Off;
      break;
    }
    const int32_t col = static_cast<int32_t>(x);
    bool hit = false;
    // Guns are tested before the ground, the firer's own included, so a shell inside a gun's box
    // counts as a direct hit.
    for (int g = 0; g < 2; ++g) {
      const RidgeGun& gun = f.guns[static_cast<size_t>(g)];
      if (gun.health <= 0) continue;
      if (std::abs(col - gun.column) <= 1 && gun.level <= y && y < gun.level + 2) {
        shot.outcome = RidgeShot::Outcome::Gun;
        shot.gun = g;
        hit = true;
        break;
      }
    }
    if (hit) break;
    if (y < 0 || f.ground[static_cast<size_t>(col)] > y) {
      shot.outcome = RidgeShot::Outcome::Ground;
      break;
    }
    vx = vx + (f.wind * 0.015) * 0.02;
    // Gravity is 1 per time unit squared, taken over a step of 0.02. On level ground without wind
    // the range is about speed² * sin(2 * angle): charge 50 at 45 degrees carries some 30 columns.
    vy = vy - 0.02;
    if (shot.path.size() >= 200000) {
      shot.outcome = RidgeShot::Outcome::Off;
      break;
    }
  }
  shot.end = shot.path.back();
  return shot;
}

std::pair<int32_t, int32_t> ridge_apply_hit(RidgeField& f, const RidgeShot& shot) {
  if (shot.outcome == RidgeShot::Outcome::Off) return {0, 0};
  const auto [ex, ey] = shot.end;
  std::array<int32_t, 2> damage{0, 0};
  // Damage is measured for both guns before the crater is dug, while they still stand at the
  // levels the shell met.
  for (int g = 0; g < 2; ++g) {
    if (shot.outcome == RidgeShot::Outcome::Gun && shot.gun == g) {
      damage[static_cast<size_t>(g)] = 45;
      continue;
    }
    const RidgeGun& gun = f.guns[static_cast<size_t>(g)];
    const double dx = (gun.column + 0.5) - ex;
    const double dy = (gun.level + 1.0) - ey;
    const double dist = std::sqrt(dx * dx + dy * dy);
    // A near miss costs 10 to 40: at distance 2 it is 10 + 18 = 28. It stays below the 45 of a
    // direct hit, which ridge_shot_report relies on.
    if (dist < 5.0) damage[static_cast<size_t>(g)] = 10 + round_i32(((dist / -5.0) + 1.0) * 30.0);
  }
  for (int i = 0; i < kRidgeCols; ++i) {
    const double dx = (i + 0.5) - ex;
    if (!(std::fabs(dx) < 3.5)) continue;
    // The lower arc of a circle of radius 3.5 around the impact. With the impact at height 10, the
    // column right under it is cut to floor(6.5) = 6, along with any earth above.
    const double bottom = ey - std::sqrt(12.25 - dx * dx);
    const double fl = std::floor(bottom);
    int32_t fresh = fl >= 2147483647.0 ? INT32_MAX : fl <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(fl);
    fresh = std::max(fresh, 1);
    int32_t& h = f.ground[static_cast<size_t>(i)];
    if (h > fresh && h > bottom) h = fresh;
  }
  for (int g = 0; g < 2; ++g) {
    RidgeGun& gun = f.guns[static_cast<size_t>(g)];
    // A gun drops only when its highest column has sunk: at level 12, ground of 12, 9, 8 leaves it
    // there, and 9, 9, 7 lowers it to 10.
    const int32_t m = pad_height(f, gun.column);
    if (m < gun.level) gun.level = m;
    gun.health = std::max(gun.health - damage[static_cast<size_t>(g)], 0);
  }
  return {damage[0], damage[1]};
}

RidgeCpu ridge_cpu_new(uint8_t level, uint64_t seed) {
  RidgeCpu c;
  c.level = std::clamp<uint8_t>(level, 1, 3);
  c.rng = seed;
  return c;
}

std::pair<int32_t, int32_t> ridge_cpu_aim(RidgeCpu& cpu, const RidgeField& f, int side) {
  const RidgeGun& me = f.guns[static_cast<size_t>(side)];
  const RidgeGun& foe = f.guns[static_cast<size_t>(1 - side)];
  const double d = static_cast<double>(std::abs(foe.column - me.column));
  // Angle 0 means none chosen yet. Later corrections keep it between 38 and 80, so this runs once
  // per gunner.
  if (cpu.angle == 0) {
    const int lo = std::min(me.column, foe.column);
    const int hi = std::max(me.column, foe.column);
    const int32_t rise = ridge_max_height(f, lo, hi) - std::max(me.level, foe.level);
    const uint64_t r = splitmix64_next(cpu.rng);
    const int32_t base = rise >= 15 ? 62 : rise >= 7 ? 52 : 42;
    cpu.angle = base + static_cast<int32_t>(r % 10);
  }
  const double theta = cpu.angle;
  const size_t n = cpu.shots.size();
  double charge = 0;
  if (n == 0) {
    const double spread = cpu.level == 1 ? 0.35 : cpu.level == 2 ? 0.14 : 0.07;
    const double u = unit(splitmix64_next(cpu.rng));
    const double s = std::max(std::sin((theta * kDegree) * 2), 0.2);
    // Turns the level-ground range formula round to get the charge, then errs by the level's
    // spread. Distance 55 at 45 degrees needs 67.4, and level 3 picks from about 62.7 to 72.1.
    charge = ((((u + u) - 1.0) * spread) + 1.0) * (std::sqrt(d / s) / 0.11);
  } else if (n == 1) {
    const auto [p, e] = cpu.shots[0];
    // Range grows with the square of the charge. Over distance 60, charge 60 landing 15 short
    // gives 60 * sqrt(60 / 45) = 69.3.
    charge = p * std::sqrt(d / std::max(e + d, 1.0));
  } else {
    const auto [p0, e0] = cpu.shots[n - 2];
    const auto [p1, e1] = cpu.shots[n - 1];
    // Equal charges or equal errors give no usable line and would divide by nearly zero, so the
    // last shot alone is scaled.
    if (std::fabs(e1 - e0) < 0.01 || std::fabs(p1 - p0) < 0.01) {
      charge = p1 * std::sqrt(d / std::max(e1 + d, 1.0));
    } else {
      // Follows the line through the last two shots to error 0: 60 at -15 and 70 at +5 give 70 - 5
      // * 10 / 20 = 67.5.
      charge = p1 - (e1 * (p1 - p0)) / (e1 - e0);
      charge = std::clamp(charge, p1 - 30, p1 + 30);
    }
  }
  // For these levels the stored errors have the wind taken out, so the charge so far is for still
  // air and the present wind is added here.
  if (cpu.level >= 2) {
    const double drift = drift_of(f, side, theta, charge);
    charge = charge * std::sqrt(d / std::max(drift + d, 1.0));
  }
  if (n >= 1) {
    const double u = unit(splitmix64_next(cpu.rng));
    const double scale = cpu.level == 1 ? 10.0 : cpu.level == 2 ? 3.0 : 1.0;
    charge = charge + ((u + u) - 1.0) * scale;
  }
  return {cpu.angle, std::clamp(round_i32(charge), 5, 100)};
}

std::pair<bool, double> ridge_shot_error(const RidgeField& f, int side, const RidgeShot& shot) {
  const double dir = side == 0 ? 1.0 : -1.0;
  const RidgeGun& me = f.guns[static_cast<size_t>(side)];
  const RidgeGun& foe = f.guns[static_cast<size_t>(1 - side)];
  const double dm = std::fabs((foe.column + 0.5) - (me.column + 0.5));
  const double ex = shot.end.first;
  switch (shot.outcome) {
    case RidgeShot::Outcome::Ground: {
      const double error = (ex - (foe.column + 0.5)) * dir;
      const int lo = std::min(me.column, foe.column);
      const int hi = std::max(me.column, foe.column);
      const int top = ridge_highest_column(f, lo, hi, me.column);
      // Blocked means the shell came down between the firer and the top of the ridge, over 4
      // columns short, with that top more than 2 above both guns.
      const bool blocked = (ex - (top + 0.5)) * dir < 0 && error < -4.0 &&
                           (ex - (me.column + 0.5)) * dir > 0 &&
                           f.ground[static_cast<size_t>(top)] > std::max(me.level, foe.level) + 2;
      return {blocked, error};
    }
    case RidgeShot::Outcome::Gun:
      if (shot.gun != side) return {false, 0.0};
      return {true, -dm};
    case RidgeShot::Outcome::Off: {
      const double o = (ex - (foe.column + 0.5)) * dir;
      // Leaving by the far edge counts as 12 more than the overshoot, and by the near edge as
      // worse than hitting the own gun.
      return {false, o > 0 ? 12.0 + o : -12.0 - dm};
    }
  }
  return {false, 0.0};
}

void ridge_cpu_adjust(RidgeCpu& cpu, const RidgeField& f, int side, int32_t angle, int32_t charge,
                      const RidgeShot& shot) {
  auto [blocked, error] = ridge_shot_error(f, side, shot);
  // Too little charge is left to clear the ridge, so the barrel goes up. The stored shots belong
  // to the old angle and are dropped, and the next aim starts from the formula again.
  if (blocked && charge > 84) {
    cpu.angle = std::min(cpu.angle + 8, 80);
    cpu.shots.clear();
    return;
  }
  if (!blocked && charge >= 98 && error < 0) {
    cpu.angle = std::max(cpu.angle - 7, 38);
    cpu.shots.clear();
    return;
  }
  if (cpu.level >= 2) error = error - drift_of(f, side, angle, charge);
  cpu.shots.emplace_back(static_cast<double>(charge), error);
  if (cpu.shots.size() > 3) cpu.shots.erase(cpu.shots.begin());
}

std::string ridge_shot_report(const RidgeField& f, const std::array<std::string, 2>& names, int side,
                              const RidgeShot& shot, std::pair<int32_t, int32_t> damage) {
  if (shot.outcome == RidgeShot::Outcome::Off)
    return "\001n\001wThe shell sails off the edge of the field.";
  const int foe = 1 - side;
  const int32_t df = foe == 0 ? damage.first : damage.second;
  const int32_t ds = side == 0 ? damage.first : damage.second;
  // Only a direct hit exceeds 44, as near misses end at 40.
  if (df > 44)
    return fmt::format("\001h\001yA direct hit on {}! \001n\001w({} damage)", names[static_cast<size_t>(foe)], df);
  if (df > 0 && ds > 0)
    return fmt::format("\001h\001yBoth guns are caught in the blast. \001n\001w({} and {} damage)",
                       damage.first, damage.second);
  if (df > 0)
    return fmt::format("\001h\001yClose! {} takes {} damage.", names[static_cast<size_t>(foe)], df);
  if (ds > 0)
    return fmt::format("\001h\001rToo close to home: {} takes {} damage.", names[static_cast<size_t>(side)], ds);
  const auto [blocked, error] = ridge_shot_error(f, side, shot);
  (void)blocked;
  return error < 0 ? "\001n\001wShort." : "\001n\001wLong.";
}

}  // namespace kestrove
