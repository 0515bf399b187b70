// One Vuzaz Odar match for one caller, and the lobby that starts matches.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "db/games.hpp"
#include "games/ridge.hpp"
#include "games/ridge_screen.hpp"

namespace kestrove {

struct Session;

enum class RidgePlayResult : uint8_t { Lost = 0, Won = 1, Left = 2 };

// The computer gunner on this node, or the match row of a caller on another.
struct RidgeOpponent {
  std::optional<RidgeCpu> cpu;
  std::optional<RidgeMatch> match;
};

boost::asio::awaitable<RidgePlayResult> ridge_play(Session& s, RidgeNames names, int own_side,
                                                   uint64_t seed, RidgeOpponent opponent);

// The built-in door "vuzazodar".
boost::asio::awaitable<void> artillery_entry(Session& s);
boost::asio::awaitable<void> artillery_lobby(Session& s);
// A match between nodes; a game that ends with an error hands the match to
// the other side ("{} left") before the error goes on.
boost::asio::awaitable<void> artillery_play_match(Session& s, RidgeMatch match, int side);

}  // namespace kestrove
