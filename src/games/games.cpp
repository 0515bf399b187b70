/*
 * Adds two doors to the registry, pairing each door name with a wrapped entry function.
 */
#include "games/games.hpp"

#include "games/mines.hpp"
#include "games/ridge_game.hpp"
#include "session/registry.hpp"

namespace kestrove {

void register_games(Registry& r) {
  r.add_builtin_door("minefield", logon_step_of<mines_entry>);
  r.add_builtin_door("vuzazodar", logon_step_of<artillery_entry>);
}

}  // namespace kestrove
