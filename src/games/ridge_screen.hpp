// The screen of a Vuzaz Odar match on an 80 x 24 ANSI terminal: status rows,
// the field with its guns and barrels, and the three message rows.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <string>
#include <utility>

#include "games/ridge.hpp"

namespace kestrove {

struct Term;

using RidgeNames = std::array<std::string, 2>;
using RidgeAngles = std::array<int32_t, 2>;

inline constexpr std::string_view kRidgeTitle = "Vuzaz Odar";
// Side 0 bright green, side 1 bright cyan.
std::string_view ridge_side_colour(int side);

std::pair<std::string, char32_t> ridge_cell_glyph(const RidgeField& f, const RidgeAngles& angles,
                                                  int x, int r);
std::string ridge_health_bar(int32_t health);
// The first n characters, padded on the left to n.
std::string fit_right(std::string_view text, uint16_t n);
// The text of one field row (colours only where they change).
std::string ridge_field_row(const RidgeField& f, const RidgeAngles& angles, int r);
std::string ridge_wind_text(int32_t wind);

boost::asio::awaitable<void> ridge_draw_field(Term& t, const RidgeField& f, const RidgeAngles& angles);
boost::asio::awaitable<void> ridge_draw_cell(Term& t, const RidgeField& f, const RidgeAngles& angles,
                                             int x, int r);
boost::asio::awaitable<void> ridge_draw_barrel(Term& t, const RidgeField& f,
                                               const RidgeAngles& angles, int side);
boost::asio::awaitable<void> ridge_draw_status(Term& t, const RidgeNames& names, const RidgeField& f);
boost::asio::awaitable<void> ridge_show_line(Term& t, std::string_view text, uint16_t row);
boost::asio::awaitable<void> ridge_redraw(Term& t, const RidgeNames& names, const RidgeField& f,
                                          const RidgeAngles& angles);

}  // namespace kestrove
