// The callers table: one row per logged-on call.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "base/clock.hpp"
#include "db/call_end.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/callers.hpp"
#include "db/internal.hpp"
#include "db/stats.hpp"

namespace kestrove {

// Gives the new row's id, which the end of the call needs later. The id is read under the same
// guard as the insert, since it belongs to the connection, and the guard is released before
// stats_add is given the database.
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

// Works on a bare connection so that it can run inside the batch's transaction as well as under
// end_call's own guard. An unknown id changes nothing.
void end_call_on(sqlite3* conn, int64_t call_id) {
  Stmt(conn, "UPDATE callers SET logoff=?2 WHERE id=?1").binds(call_id, now_unix()).run();
}

void end_call(const Db& db, int64_t call_id) {
  DbGuard g(db);
  end_call_on(g.conn(), call_id);
}

// The start time has to be read before the row is deleted, as it decides which day's count goes
// down. When there is no such row it returns false and leaves the statistics alone, so forgetting
// a call twice takes it off only once.
bool forget_call_on(sqlite3* conn, int64_t call_id, int64_t node) {
  Stmt st(conn, "SELECT time FROM callers WHERE id=?1");
  st.binds(call_id);
  if (!st.step()) return false;
  const int64_t time = st.int64(0);
  Stmt(conn, "DELETE FROM callers WHERE id=?1").binds(call_id).run();
  // Taken back from the day the call began, not the day it is forgotten.
  stats_uncount_call(conn, stats_day_key(time), node);
  return true;
}

bool forget_call(const Db& db, int64_t call_id, int64_t node) {
  DbGuard g(db);
  return forget_call_on(g.conn(), call_id, node);
}

namespace {

// SQLite ended the batch's transaction itself (a full disk, an I/O error):
// what was written in it is gone.
struct BatchLost {};

// One step of a call's end: a failure goes to the process log and the end
// goes on. Steps of several statements run in a savepoint, so one that fails
// leaves nothing half done. True when the step was done.
template <class F>
bool end_step(sqlite3* conn, bool in_batch, bool savepoint, F&& fn) {
  try {
    if (savepoint) {
      Transaction t(conn);
      fn();
      t.commit();
    } else {
      fn();
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("end of call: {}", to_error(e).joined());
    // Autocommit being on inside the batch means that its transaction is no longer open. Going on
    // would commit each later statement by itself, and the retry would then write them again.
    // Outside a batch autocommit is the normal state, so it is not tested there.
    if (in_batch && sqlite3_get_autocommit(conn)) throw BatchLost{};
    return false;
  }
}

// Steps run in order and independently: a failed one does not stop the next, except that BatchLost
// passes straight out to write_call_ends.
void write_end(sqlite3* conn, const CallEnd& e, bool in_batch) {
  if (e.call > 0) end_step(conn, in_batch, false, [&] { end_call_on(conn, e.call); });
  if (e.forget) {
    // Tells a row really removed from one that was not there, as both count as a step done. The
    // log line is written only for the first.
    bool forgotten = false;
    if (end_step(conn, in_batch, true, [&] { forgotten = forget_call_on(conn, e.call, e.node); }) && forgotten)
      end_step(conn, in_batch, false, [&] {
        db_log_on(conn, e.node, "short guest call: left out of the callers list and the counts");
      });
  }
  // Added to the stored user before the changed columns are saved in the next step.
  if (e.minutes != 0) end_step(conn, in_batch, false, [&] { add_user_minutes_on(conn, e.before.id, e.minutes); });
  end_step(conn, in_batch, false, [&] { save_user_changes_on(conn, e.before, e.after); });
  end_step(conn, in_batch, true, [&] { stats_bump(conn, {StatKind::Minutes, e.minutes}); });
  end_step(conn, in_batch, false, [&] { db_log_on(conn, e.node, fmt::format("{} logged off", e.alias)); });
}

}  // namespace

// Tries the whole list in one transaction and falls back to one end at a time. Failures inside
// single steps are swallowed by end_step and do not cause the fallback; a lost transaction, or one
// that cannot begin or commit, does.
void write_call_ends(const Db& db, const std::vector<CallEnd>& ends) {
  if (ends.empty()) return;
  DbGuard g(db);
  sqlite3* conn = g.conn();
  try {
    Transaction t(conn, Transaction::Mode::Immediate);
    for (const CallEnd& e : ends) write_end(conn, e, true);
    t.commit();
    return;
  } catch (const BatchLost&) {
    spdlog::warn("end of call: the batch of {} was given up; writing each call's end on its own", ends.size());
  } catch (const std::exception& e) {
    spdlog::warn("end of call: the batch of {} was not written ({}); writing each call's end on its own",
                 ends.size(), to_error(e).joined());
  }
  // Reached only when the batch did not commit, since success returns above. With in_batch false,
  // a failing step costs only itself.
  for (const CallEnd& e : ends) write_end(conn, e, false);
}

// Newest first by row id, not by the time column, so a clock set back does not reorder the list.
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

// Whole minutes, rounded down: 1000 to 1119 is 119 seconds and gives "1". A logoff earlier than
// the start gives "-", and equal times give "0".
std::string call_minutes_text(const CallRec& c) {
  if (c.logoff < c.time) return "-";
  return std::to_string((c.logoff - c.time) / 60);
}

}  // namespace kestrove
