// The built-in games: the minefield Vidaradevo Zarozadiz (door "minefield")
// and the artillery duel Vuzaz Odar (door "vuzazodar").
#pragma once

namespace kestrove {

class Registry;

// The built-in doors "minefield" and "vuzazodar".
void register_games(Registry& r);

}  // namespace kestrove
