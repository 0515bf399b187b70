/*
 * Turns the state of a match into coloured text and places it on the terminal. No picture is kept:
 * a cell's glyph is worked out from the guns, ground heights and barrel angles when it is drawn,
 * so the caller must update those first and then redraw. Whole rows and single cells share that
 * one choice of glyph and therefore agree. Field cell (x, r) lands on terminal column x + 2, row r
 * + 3, below the two status rows.
 */
#include "games/ridge_screen.hpp"

#include <fmt/format.h>

#include "base/charset.hpp"
#include "games/mod.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

constexpr std::string_view kGrey = "\001h\001k";
constexpr std::string_view kGround = "\001n\001r";

// Takes a string because the block characters are several bytes each in UTF-8. A count of zero or
// less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string_view ridge_side_colour(int side) { return side == 0 ? "\001h\001g" : "\001h\001c"; }

// The order of the tests decides what covers what: guns and barrels come before the ground. `x`
// must be a valid index into f.ground.
std::pair<std::string, char32_t> ridge_cell_glyph(const RidgeField& f, const RidgeAngles& angles,
                                                  int x, int r) {
  for (int g = 0; g < 2; ++g) {
    const RidgeGun& gun = f.guns[static_cast<size_t>(g)];
    // Levels count half rows up from the bottom, two to a row. A gun at level 10 has its body on
    // row 17 - 5 = 12, just above ground of height 10, whose top full cell is row 13.
    const int body = 17 - gun.level / 2;
    if (r == body && std::abs(x - gun.column) <= 1) {
      const std::string colour(gun.health < 1 ? kGrey : ridge_side_colour(g));
      return {colour, x == gun.column ? U'\u2588' : U'\u2584'};
    }
    const int32_t angle = angles[static_cast<size_t>(g)];
    if (gun.health >= 1 && r == body - 1) {
      // A steep barrel stands over the gun's centre, a flatter one a column towards the other
      // side. For gun 0 at column 10, 80 degrees gives '|' at 10, 45 gives '/' at 11 and 10 gives
      // '_' at 11.
      const int at = angle >= 70 ? gun.column : g == 0 ? gun.column + 1 : gun.column - 1;
      if (x == at) {
        const char32_t ch = angle < 25 ? U'_' : angle < 70 ? (g == 0 ? U'/' : U'\\') : U'|';
        return {std::string(ridge_side_colour(g)), ch};
      }
    }
  }
  const int32_t h = f.ground[static_cast<size_t>(x)];
  // Row 12 is a full block from height 12 and a lower half block at exactly 11.
  if (h >= 36 - 2 * r) return {std::string(kGround), U'\u2588'};
  if (h == 35 - 2 * r) return {std::string(kGround), U'\u2584'};
  return {"\001n", U' '};
}

std::string ridge_health_bar(int32_t health) {
  // Rounds up, so a gun with 1 health still shows one block; 41 shows five. Negative health counts
  // as 0.
  const int n = (std::max(health, 0) + 9) / 10;
  const std::string_view colour = health > 50 ? "\001h\001g" : health > 25 ? "\001h\001y" : "\001h\001r";
  return fmt::format("{}{}\001n\001b{}", colour, repeat("\u2588", n), repeat("\u2591", 10 - n));
}

std::string fit_right(std::string_view text, uint16_t n) {
  size_t pos = 0;
  size_t taken = 0;
  // Counts characters, not bytes, so the cut can't split a UTF-8 sequence.
  while (pos < text.size() && taken < n) {
    utf8_next(text, pos);
    ++taken;
  }
  return std::string(n - taken, ' ') + std::string(text.substr(0, pos));
}

std::string ridge_field_row(const RidgeField& f, const RidgeAngles& angles, int r) {
  std::string row;
  row.reserve(156);
  std::string last;
  for (int x = 0; x < kRidgeCols; ++x) {
    const auto [colour, ch] = ridge_cell_glyph(f, angles, x, r);
    // A blank shows no foreground colour, so it neither writes a code nor changes `last`.
    if (ch != U' ' && colour != last) {
      row += colour;
      last = colour;
    }
    row += utf8_encode(ch);
  }
  return row;
}

std::string ridge_wind_text(int32_t wind) {
  if (wind == 0) return "\001n\001wWind: \001h\001wcalm";
  // The arrows point the way of the sign, one for each unit: 3 reads "3 >>>" and -2 reads "<< 2".
  if (wind > 0) return fmt::format("\001n\001wWind: \001h\001c{} {}", wind, std::string(size_t(wind), '>'));
  return fmt::format("\001n\001wWind: \001h\001c{} {}", std::string(size_t(-wind), '<'), -wind);
}

awaitable<void> ridge_draw_field(Term& t, const RidgeField& f, const RidgeAngles& angles) {
  for (int r = 0; r < 18; ++r) {
    term_goto(t, 2, static_cast<uint16_t>(r + 3));
    co_await term_print(t, ridge_field_row(f, angles, r));
  }
}

awaitable<void> ridge_draw_cell(Term& t, const RidgeField& f, const RidgeAngles& angles, int x, int r) {
  // Drops cells off the field, such as column -1 when a barrel is drawn for a gun at column 0,
  // before f.ground is indexed.
  if (x < 0 || r < 0 || x > 77 || r > 17) co_return;
  const auto [colour, ch] = ridge_cell_glyph(f, angles, x, r);
  term_goto(t, static_cast<uint16_t>(x + 2), static_cast<uint16_t>(r + 3));
  co_await term_print(t, colour + utf8_encode(ch));
}

awaitable<void> ridge_draw_barrel(Term& t, const RidgeField& f, const RidgeAngles& angles, int side) {
  const RidgeGun& gun = f.guns[static_cast<size_t>(side)];
  const int r = (17 - gun.level / 2) - 1;
  // Covers all three columns a barrel can occupy, so the old position is wiped when the angle
  // changes.
  for (int x = gun.column - 1; x <= gun.column + 1; ++x) co_await ridge_draw_cell(t, f, angles, x, r);
}

awaitable<void> ridge_draw_status(Term& t, const RidgeNames& names, const RidgeField& f) {
  term_goto(t, 1, 1);
  const std::string left = fmt::format("{}{} {} \001h\001w{:>3}", ridge_side_colour(0), fit_left(names[0], 15),
                                       ridge_health_bar(f.guns[0].health), f.guns[0].health);
  const std::string right = fmt::format("\001h\001w{:>3} {} {}{:>15}", f.guns[1].health,
                                        ridge_health_bar(f.guns[1].health), ridge_side_colour(1),
                                        fit_right(names[1], 15));
  co_await term_print(t, fmt::format("\001n{}\001n   \001h\001y{}\001n   {}", left, kRidgeTitle, right));
  // Clears what a longer earlier line left behind.
  if (t.ansi) term_buffer_append(t, "\x1b[K");
  term_goto(t, 1, 2);
  co_await term_print(t, std::string(33, ' ') + ridge_wind_text(f.wind));
  if (t.ansi) term_buffer_append(t, "\x1b[K");
}

awaitable<void> ridge_show_line(Term& t, std::string_view text, uint16_t row) {
  term_goto(t, 1, row);
  co_await term_print(t, "\001n" + std::string(text));
  if (t.ansi) term_buffer_append(t, "\x1b[K");
}

awaitable<void> ridge_redraw(Term& t, const RidgeNames& names, const RidgeField& f,
                             const RidgeAngles& angles) {
  term_emit_colour(t);
  term_buffer_append(t, t.ansi ? "\x1b[2J\x1b[H" : "\x0c");
  // The message rows stay blank after this; ridge_show_line() fills them.
  t.lines = 0;
  co_await ridge_draw_status(t, names, f);
  co_await ridge_draw_field(t, f, angles);
}

}  // namespace kestrove
