// The games' tables: the minefield's fastest times and each caller's one
// scored try at the daily board.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "db/handle.hpp"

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

namespace kestrove {

// ---- Vuzaz Odar matches between nodes -----------------------------------------

struct RidgeMatch {
  int64_t id = 0;
  int64_t seed = 0;
  int64_t p0_user = 0;
  std::string p0_alias;
  int64_t p0_node = 0;
  int64_t p1_user = 0;
  std::string p1_alias;
  int64_t p1_node = 0;
  std::string state;
  int64_t winner = -1;
  std::string reason;
  int64_t beat0 = 0;
  int64_t beat1 = 0;
  bool operator==(const RidgeMatch&) const = default;
};

struct RidgeStanding {
  std::string alias;
  int64_t caller_won = 0;
  int64_t caller_lost = 0;
  int64_t cpu_won = 0;
  int64_t cpu_lost = 0;
  bool operator==(const RidgeStanding&) const = default;
};

struct RidgeSide {
  std::string alias;
  int64_t user = 0;
  int64_t node = 0;
};

struct RidgeOutcome {
  bool won = false;
  std::string message;
  bool operator==(const RidgeOutcome&) const = default;
};

void create_ridge_tables(sqlite3* conn);
void create_ridge_indexes(sqlite3* conn);
int64_t ridge_create_invitation(const Db& db, const RidgeSide& from, const RidgeSide& to, int64_t seed);
// The newest invitation to this user on this node, at most 120 s old.
std::optional<RidgeMatch> ridge_pending_invitation(const Db& db, int64_t user, int64_t node);
std::optional<RidgeMatch> ridge_load_match(const Db& db, int64_t id);
// True when exactly this call moved the row from `from` to `to`.
bool ridge_set_state(const Db& db, int64_t id, const std::string& from, const std::string& to);
void ridge_heartbeat(const Db& db, int64_t id, int side);
// The first shot stored for a turn stays.
void ridge_put_move(const Db& db, int64_t id, uint32_t turn, int side, int32_t angle, int32_t power);
std::optional<std::pair<int32_t, int32_t>> ridge_get_move(const Db& db, int64_t id, uint32_t turn);
// Ends a match in play; the side whose update took records both results.
bool ridge_finish_match(const Db& db, const RidgeMatch& m, int winner, const std::string& reason);
void ridge_record_result(const Db& db, std::optional<int64_t> match, int64_t user,
                         const std::string& alias, const std::string& kind, bool won);
// None while the match goes on; "The game has gone." (won) when its row is
// missing.
std::optional<RidgeOutcome> ridge_match_outcome(const Db& db, int64_t id, int side);
std::vector<RidgeStanding> ridge_standings(const Db& db, int64_t limit);
// The text with its first character upper-cased (full Unicode mapping).
std::string upper_first(std::string_view text);

}  // namespace kestrove
