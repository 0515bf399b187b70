// The games' tables: the minefield's fastest times and each caller's one
// scored try at the daily board.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

struct sqlite3;

namespace kestrove {

struct MinesScore {
  int64_t id = 0;
  std::string alias;
  int64_t ms = 0;
  int64_t time = 0;
  bool operator==(const MinesScore&) const = default;
};

// The statements that make the minefield's tables (also a migration).
void create_mines_tables(sqlite3* conn);
void mines_tables_ensure(const Db& db);
// Fastest first; equal times in the order they were stored.
std::vector<MinesScore> mines_top_times(const Db& db, const std::string& board, int64_t limit);
bool mines_daily_played(const Db& db, int64_t user, int64_t day);
// True when this call has just used up the caller's try for that day; of
// two claims at once exactly one is true.
bool mines_daily_claim(const Db& db, int64_t user, int64_t day);
// The new score's id; stored with the current Unix time.
int64_t mines_add_score(const Db& db, const std::string& board, int64_t user,
                        const std::string& alias, int64_t ms);

}  // namespace kestrove
