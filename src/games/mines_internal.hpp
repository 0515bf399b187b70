// What the minefield's game and its two ways of playing share.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "base/timer.hpp"
#include "games/mines.hpp"

namespace kestrove {

struct Term;

namespace mines {

// One play of a board: its own copy of the game, the clock and the
// generator that places the shafts at the first opening.
struct Play {
  MinesGame game;
  uint64_t state = 0;
  std::optional<TimerSource::time_point> timer_start;
  bool claim_refused = false;
};

// From the system's secure random source.
uint64_t random_seed();
// Whole milliseconds since the first opening; 0 before it.
int64_t elapsed_ms(const Play& p, const Term& t);
// Places the shafts and starts the clock (recording a scored daily try) at
// the first opening, then opens the square or around the number on it.
boost::asio::awaitable<MinesOpenResult> open_square(Session& s, Play& p, uint64_t index);
// Stores, logs and shows a scored win; nothing for any other end.
boost::asio::awaitable<void> after_play(Session& s, const MinesGame& game, MinesPlayEnd end);

}  // namespace mines
}  // namespace kestrove
