// The door runner's query: a door's price taken by one statement.
#pragma once

#include <cstdint>
#include <optional>

#include "db/handle.hpp"

namespace kestrove {

// Takes `cost` credits from the user when the stored balance covers it; the
// new balance, or none when it does not (or the user is gone).
std::optional<int64_t> take_door_credits(const Db& db, int64_t user_id, int64_t cost);

}  // namespace kestrove
