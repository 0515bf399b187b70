/*
 * Keeps the minefield's scores and daily tries, and the matches two nodes play against each other
 * through shared rows. A match starts as "invited", is moved on by ridge_set_state, and exchanges
 * its shots by turn number through ridge_put_move and ridge_get_move. ridge_finish_match turns
 * "playing" into "over" and stores a result for both players, which ridge_standings adds up. The
 * two sides share no memory here, so races are settled by the WHERE clauses and unique keys in the
 * database. The tables must exist before the other functions run.
 */
#include "db/games.hpp"
#include "db/sql.hpp"

#include "base/clock.hpp"

namespace kestrove {

// The index on board and ms serves the filter and sort of mines_top_times. The primary key of
// mines_daily allows one row per user and day. IF NOT EXISTS lets this run again on a database
// that has the tables.
void create_mines_tables(sqlite3* conn) {
  db_exec(conn,
          "CREATE TABLE IF NOT EXISTS mines_scores (id INTEGER PRIMARY KEY, board TEXT NOT NULL, "
          "user_id INTEGER NOT NULL, alias TEXT NOT NULL, ms INTEGER NOT NULL, time INTEGER NOT "
          "NULL);"
          "CREATE INDEX IF NOT EXISTS mines_scores_board ON mines_scores(board, ms);"
          "CREATE TABLE IF NOT EXISTS mines_daily (user_id INTEGER NOT NULL, day INTEGER NOT "
          "NULL, PRIMARY KEY(user_id, day));");
}

void mines_tables_ensure(const Db& db) {
  DbGuard g(db);
  create_mines_tables(g.conn());
}

// SQLite takes a negative limit as no limit at all.
std::vector<MinesScore> mines_top_times(const Db& db, const std::string& board, int64_t limit) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT id, alias, ms, time FROM mines_scores WHERE board=?1 ORDER BY ms, id LIMIT ?2");
  st.binds(board, limit);
  std::vector<MinesScore> out;
  while (st.step()) out.push_back({st.int64(0), st.text(1), st.int64(2), st.int64(3)});
  return out;
}

// Only a look: another session may claim the day right after it, so mines_daily_claim has to
// decide whether a try counts.
bool mines_daily_played(const Db& db, int64_t user, int64_t day) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT day FROM mines_daily WHERE user_id=?1 AND day=?2");
  st.binds(user, day);
  return st.step();
}

bool mines_daily_claim(const Db& db, int64_t user, int64_t day) {
  // The look and the write under one hold of the write lock.
  DbGuard g(db);
  {
    // The inner block destroys this statement before the insert runs on the same connection.
    Stmt st(g, "SELECT day FROM mines_daily WHERE user_id=?1 AND day=?2");
    st.binds(user, day);
    if (st.step()) return false;
  }
  Stmt(g, "INSERT INTO mines_daily (user_id, day) VALUES (?1, ?2)").binds(user, day).run();
  return true;
}

// The alias is stored with the score, and mines_top_times shows that copy, so a later change of
// name does not alter old entries.
int64_t mines_add_score(const Db& db, const std::string& board, int64_t user,
                        const std::string& alias, int64_t ms) {
  DbGuard g(db);
  Stmt(g, "INSERT INTO mines_scores (board, user_id, alias, ms, time) VALUES (?1, ?2, ?3, ?4, ?5)")
      .binds(board, user, alias, ms, now_unix())
      .run();
  return db_last_rowid(g.conn());
}

}  // namespace kestrove

#include <unicode/unistr.h>

#include <chrono>

#include "base/charset.hpp"

namespace kestrove {

namespace {

// Must keep the order of RidgeMatch's fields, because ridge_match_from_row fills them by position.
constexpr std::string_view kMatchColumns =
    "id, seed, p0_user, p0_alias, p0_node, p1_user, p1_alias, p1_node, state, winner, reason, "
    "beat0, beat1";

int64_t unix_millis() { return now_unix_ms(); }

RidgeMatch ridge_match_from_row(const Stmt& st) {
  return RidgeMatch{st.int64(0), st.int64(1),  st.int64(2),  st.text(3),  st.int64(4),
                    st.int64(5), st.text(6),   st.int64(7),  st.text(8),  st.int64(9),
                    st.text(10), st.int64(11), st.int64(12)};
}

// Refuses a value that would not survive the cast: 2147483648 is one above the top of the range
// and would turn into -2147483648.
int32_t int32_column(const Stmt& st, int col) {
  const int64_t v = st.int64(col);
  if (v < INT32_MIN || v > INT32_MAX)
    throw Error("column " + std::to_string(col) + " holds " + std::to_string(v) +
                ", outside 32 bits");
  return static_cast<int32_t>(v);
}

}  // namespace

// The keys carry rules the queries rely on. One shot per match and turn, and one result per match
// and user, let the INSERT OR IGNORE statements drop repeats. SQLite counts NULLs as distinct, so
// results without a match id are not limited. The default winner of -1 is neither side, as the
// sides are 0 and 1.
void create_ridge_tables(sqlite3* conn) {
  db_exec(conn,
          "CREATE TABLE IF NOT EXISTS ridge_matches (id INTEGER PRIMARY KEY, seed INTEGER NOT NULL, "
          "p0_user INTEGER NOT NULL, p0_alias TEXT NOT NULL, p0_node INTEGER NOT NULL, "
          "p1_user INTEGER NOT NULL, p1_alias TEXT NOT NULL, p1_node INTEGER NOT NULL, "
          "state TEXT NOT NULL, winner INTEGER NOT NULL DEFAULT -1, reason TEXT NOT NULL DEFAULT '', "
          "created INTEGER NOT NULL, beat0 INTEGER NOT NULL DEFAULT 0, beat1 INTEGER NOT NULL DEFAULT 0);"
          "CREATE TABLE IF NOT EXISTS ridge_moves (match_id INTEGER NOT NULL, turn INTEGER NOT NULL, "
          "side INTEGER NOT NULL, angle INTEGER NOT NULL, power INTEGER NOT NULL, "
          "PRIMARY KEY(match_id, turn));"
          "CREATE TABLE IF NOT EXISTS ridge_results (id INTEGER PRIMARY KEY, match_id INTEGER, "
          "user_id INTEGER NOT NULL, alias TEXT NOT NULL, kind TEXT NOT NULL, won INTEGER NOT NULL, "
          "time INTEGER NOT NULL, UNIQUE(match_id, user_id));");
}

void create_ridge_indexes(sqlite3* conn) {
  // The lobby of every caller in the game looks for an invitation each
  // second, and nothing removes old matches: without this the look is a scan
  // of every match ever played, under the write lock. Only rows still
  // "invited" are in it, so it stays small.
  db_exec(conn,
          "CREATE INDEX IF NOT EXISTS ridge_matches_invited ON ridge_matches(p1_user, p1_node) "
          "WHERE state='invited';");
}

// `created` holds seconds, while the beats hold milliseconds. The insert puts the seconds in both
// `created` and beat0, and the update then sets beat0 in milliseconds under the same hold of the
// lock, so no other writer comes between. beat1 stays 0 until side 1 sends its first heartbeat.
int64_t ridge_create_invitation(const Db& db, const RidgeSide& from, const RidgeSide& to, int64_t seed) {
  DbGuard g(db);
  const int64_t ms = unix_millis();
  const int64_t secs = now_unix();
  Stmt(g,
       "INSERT INTO ridge_matches (seed, p0_user, p0_alias, p0_node, p1_user, p1_alias, p1_node, "
       "state, created, beat0, beat1) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'invited', ?8, ?8, 0)")
      .binds(seed, from.user, from.alias, from.node, to.user, to.alias, to.node, secs)
      .run();
  const int64_t id = db_last_rowid(g.conn());
  Stmt(g, "UPDATE ridge_matches SET beat0=?2 WHERE id=?1").binds(id, ms).run();
  return id;
}

std::optional<RidgeMatch> ridge_pending_invitation(const Db& db, int64_t user, int64_t node) {
  DbGuard g(db);
  // The state is written out as a literal because SQLite uses the partial index
  // ridge_matches_invited only when the query's own text implies the index condition.
  Stmt st(g, "SELECT " + std::string(kMatchColumns) +
                 " FROM ridge_matches WHERE p1_user=?1 AND p1_node=?2 AND state='invited' AND "
                 "created>=?3 ORDER BY id DESC LIMIT 1");
  // An age of exactly 120 seconds still counts: at time 1000 an invitation created at 880 is
  // found, one from 879 is not.
  st.binds(user, node, now_unix() - 120);
  if (!st.step()) return std::nullopt;
  return ridge_match_from_row(st);
}

// No row gives nullopt, which ridge_match_outcome treats as an ended game.
std::optional<RidgeMatch> ridge_load_match(const Db& db, int64_t id) {
  DbGuard g(db);
  Stmt st(g, "SELECT " + std::string(kMatchColumns) + " FROM ridge_matches WHERE id=?1");
  st.binds(id);
  if (!st.step()) return std::nullopt;
  return ridge_match_from_row(st);
}

// The old state in the WHERE clause makes this a compare and set: of two calls leaving the same
// state for another, the second matches no row and gets false. The change count is read under the
// guard, before another write can replace it.
bool ridge_set_state(const Db& db, int64_t id, const std::string& from, const std::string& to) {
  DbGuard g(db);
  Stmt(g, "UPDATE ridge_matches SET state=?3 WHERE id=?1 AND state=?2").binds(id, from, to).run();
  return db_changes(g.conn()) == 1;
}

void ridge_heartbeat(const Db& db, int64_t id, int side) {
  DbGuard g(db);
  // A column name cannot be a bound parameter, hence two fixed texts. Any side other than 0 writes
  // beat1.
  const char* sql = side == 0 ? "UPDATE ridge_matches SET beat0=?2 WHERE id=?1"
                              : "UPDATE ridge_matches SET beat1=?2 WHERE id=?1";
  Stmt(g, sql).binds(id, unix_millis()).run();
}

// A repeat for the same match and turn is dropped silently, so sending a shot again is harmless,
// but the caller is not told whether this one was stored.
void ridge_put_move(const Db& db, int64_t id, uint32_t turn, int side, int32_t angle, int32_t power) {
  DbGuard g(db);
  Stmt(g,
       "INSERT OR IGNORE INTO ridge_moves (match_id, turn, side, angle, power) VALUES (?1, ?2, ?3, "
       "?4, ?5)")
      .binds(id, turn, side, angle, power)
      .run();
}

// nullopt means no shot is stored for the turn. A stored number outside 32 bits throws from
// int32_column.
std::optional<std::pair<int32_t, int32_t>> ridge_get_move(const Db& db, int64_t id, uint32_t turn) {
  DbGuard g(db);
  Stmt st(g, "SELECT angle, power FROM ridge_moves WHERE match_id=?1 AND turn=?2");
  st.binds(id, turn);
  if (!st.step()) return std::nullopt;
  return std::make_pair(int32_column(st, 0), int32_column(st, 1));
}

// Only a match in state "playing" can be ended, so when both sides report the end, one update
// takes and the results are recorded once. The other call gets false and writes nothing.
bool ridge_finish_match(const Db& db, const RidgeMatch& m, int winner, const std::string& reason) {
  bool changed = false;
  {
    // The lock is released at the end of this block, as ridge_record_result takes it for itself.
    DbGuard g(db);
    Stmt(g,
         "UPDATE ridge_matches SET state='over', winner=?2, reason=?3 WHERE id=?1 AND "
         "state='playing'")
        .binds(m.id, winner, reason)
        .run();
    changed = db_changes(g.conn()) == 1;
  }
  if (!changed) return false;
  // A winner that is neither 0 nor 1 stores both players as having lost.
  ridge_record_result(db, m.id, m.p0_user, m.p0_alias, "caller", winner == 0);
  ridge_record_result(db, m.id, m.p1_user, m.p1_alias, "caller", winner == 1);
  return true;
}

// ridge_standings counts only the kinds "caller" and "cpu"; a row of another kind adds to none of
// its sums. For a match and user already recorded, the first result stays.
void ridge_record_result(const Db& db, std::optional<int64_t> match, int64_t user,
                         const std::string& alias, const std::string& kind, bool won) {
  DbGuard g(db);
  Stmt(g,
       "INSERT OR IGNORE INTO ridge_results (match_id, user_id, alias, kind, won, time) VALUES "
       "(?1, ?2, ?3, ?4, ?5, ?6)")
      .binds(match, user, alias, kind, won ? 1 : 0, now_unix())
      .run();
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  size_t pos = 0;
  // Moves `pos` past the first character, which may take several bytes, so the cut never falls
  // inside it.
  utf8_next(text, pos);
  icu::UnicodeString first = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(pos)));
  // The upper-case form can be longer than the original, as "ß" becomes "SS", so the result is
  // built anew and the remaining bytes are appended unchanged.
  first.toUpper();
  std::string out;
  first.toUTF8String(out);
  out.append(text.substr(pos));
  return out;
}

std::optional<RidgeOutcome> ridge_match_outcome(const Db& db, int64_t id, int side) {
  const std::optional<RidgeMatch> m = ridge_load_match(db, id);
  if (!m) return RidgeOutcome{true, "The game has gone."};
  if (m->state != "over") return std::nullopt;
  // A stored reason of "time ran out" becomes "Time ran out."
  return RidgeOutcome{m->winner == side, upper_first(m->reason) + "."};
}

std::vector<RidgeStanding> ridge_standings(const Db& db, int64_t limit) {
  // A whole-table count: on a read connection, so it never holds up writers.
  DbReadGuard g(db);
  // Each comparison is 0 or 1, so the sums count rows: a caller win, a caller loss and a cpu win
  // give 1, 1, 1, 0. The inner select takes the alias of the user's latest result. The order
  // numbers are columns: most caller wins, then most cpu wins, then fewest caller losses, then
  // fewest cpu losses.
  Stmt st(g,
          "SELECT (SELECT alias FROM ridge_results r2 WHERE r2.user_id=r.user_id ORDER BY id DESC "
          "LIMIT 1), SUM(kind='caller' AND won), SUM(kind='caller' AND NOT won), SUM(kind='cpu' AND "
          "won), SUM(kind='cpu' AND NOT won) FROM ridge_results r GROUP BY user_id ORDER BY 2 DESC, "
          "4 DESC, 3, 5 LIMIT ?1");
  st.binds(limit);
  std::vector<RidgeStanding> out;
  while (st.step())
    out.push_back({st.text(0), st.int64(1), st.int64(2), st.int64(3), st.int64(4)});
  return out;
}

}  // namespace kestrove
