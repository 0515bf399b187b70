#include "db/games.hpp"

#include "base/clock.hpp"

namespace kestrove {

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

std::vector<MinesScore> mines_top_times(const Db& db, const std::string& board, int64_t limit) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT id, alias, ms, time FROM mines_scores WHERE board=?1 ORDER BY ms, id LIMIT ?2");
  st.binds(board, limit);
  std::vector<MinesScore> out;
  while (st.step()) out.push_back({st.int64(0), st.text(1), st.int64(2), st.int64(3)});
  return out;
}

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
    Stmt st(g, "SELECT day FROM mines_daily WHERE user_id=?1 AND day=?2");
    st.binds(user, day);
    if (st.step()) return false;
  }
  Stmt(g, "INSERT INTO mines_daily (user_id, day) VALUES (?1, ?2)").binds(user, day).run();
  return true;
}

int64_t mines_add_score(const Db& db, const std::string& board, int64_t user,
                        const std::string& alias, int64_t ms) {
  DbGuard g(db);
  Stmt(g, "INSERT INTO mines_scores (board, user_id, alias, ms, time) VALUES (?1, ?2, ?3, ?4, ?5)")
      .binds(board, user, alias, ms, now_unix())
      .run();
  return db_last_rowid(g.conn());
}

}  // namespace kestrove
