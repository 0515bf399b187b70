// The callers table: one row per logged-on call.
#include "base/clock.hpp"
#include "db/db.hpp"
#include "db/stats.hpp"

namespace kestrove {

int64_t record_call(const Db& db, const User& u, int64_t node, std::string_view conn,
                    std::string_view peer) {
  int64_t id;
  {
    DbGuard g(db);
    Stmt(g,
         "INSERT INTO callers (user, alias, location, node, conn, time, peer) VALUES (?1, ?2, "
         "?3, ?4, ?5, ?6, ?7)")
        .binds(u.id, u.alias, u.location, node, conn, now_unix(), peer)
        .run();
    id = db_last_rowid(g.conn());
  }
  stats_add(db, {StatKind::Call, node});
  return id;
}

void end_call(const Db& db, int64_t call_id) {
  DbGuard g(db);
  Stmt(g, "UPDATE callers SET logoff=?2 WHERE id=?1").binds(call_id, now_unix()).run();
}

bool forget_call(const Db& db, int64_t call_id, int64_t node) {
  DbGuard g(db);
  Stmt st(g, "SELECT time FROM callers WHERE id=?1");
  st.binds(call_id);
  if (!st.step()) return false;
  const int64_t time = st.int64(0);
  Stmt(g, "DELETE FROM callers WHERE id=?1").binds(call_id).run();
  // Taken back from the day the call began, not the day it is forgotten.
  stats_uncount_call(g.conn(), stats_day_key(time), node);
  return true;
}

std::vector<RecentCall> recent_callers(const Db& db, int64_t limit) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT alias, location, node, conn, time FROM callers ORDER BY id DESC LIMIT ?1");
  st.binds(limit);
  std::vector<RecentCall> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.int64(2), st.text(3), st.int64(4)});
  return out;
}

std::vector<CallRec> user_call_history(const Db& db, int64_t user, int64_t limit) {
  DbReadGuard g(db);
  Stmt st(g,
          "SELECT time, logoff, node, conn, peer FROM callers WHERE user=?1 ORDER BY id DESC "
          "LIMIT ?2");
  st.binds(user, limit);
  std::vector<CallRec> out;
  while (st.step()) out.push_back({st.int64(0), st.int64(1), st.int64(2), st.text(3), st.text(4)});
  return out;
}

std::string call_minutes_text(const CallRec& c) {
  if (c.logoff < c.time) return "-";
  return std::to_string((c.logoff - c.time) / 60);
}

}  // namespace kestrove
