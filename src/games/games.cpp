#include "games/games.hpp"

#include "games/mines.hpp"
#include "session/registry.hpp"

namespace kestrove {

void register_games(Registry& r) {
  r.add_builtin_door("minefield", logon_step_of<mines_entry>);
}

}  // namespace kestrove
