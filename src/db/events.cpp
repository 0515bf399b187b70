/*
 * Records runs of events in event_runs and reads them back, and reads and trims the activity log.
 * A run inserts a row and later closes it through the id that insert returned; until then end is
 * 0, which is how an interrupted run is recognised. The recording calls catch database errors and
 * log them, while the loading and log-trimming calls let them reach the caller. To collect a job's
 * output, take the highest log id before it starts and ask for later node 0 lines afterwards.
 */
#include "db/events.hpp"
#include "db/sql.hpp"

#include <spdlog/spdlog.h>

#include "base/clock.hpp"

namespace kestrove {

namespace {

// The order is fixed: event_run_from_row reads these columns by position, so a change here needs
// the same change there.
constexpr const char* kRunColumns = "id, name, start, end, status, code, result, output, who";

EventRun event_run_from_row(const Stmt& st) {
  EventRun r;
  r.id = st.int64(0);
  r.name = st.text(1);
  r.start = st.int64(2);
  r.end = st.int64(3);
  r.status = st.text(4);
  r.code = st.opt_int64(5);
  r.result = st.text(6);
  r.output = st.text(7);
  r.who = st.text(8);
  return r;
}

// Called from the handlers of noexcept functions, where an escaping exception would end the
// process.
void log_failure(const char* what, const std::exception& e) noexcept {
  try {
    spdlog::warn("event history: {}: {}", what, e.what());
  } catch (...) {  // the process log itself failed: nothing more to do
  }
}

}  // namespace

int64_t start_event_run(const Db& db, std::string_view name, std::string_view who) noexcept {
  try {
    DbGuard g(db);
    Stmt(g, "INSERT INTO event_runs (name, start, who) VALUES (?1, ?2, ?3)")
        .binds(name, now_unix(), who)
        .run();
    // Read under the same guard as the insert, because a later insert on this connection would
    // change the answer.
    return db_last_rowid(g.conn());
  } catch (const std::exception& e) {
    log_failure("recording the start of a run", e);
    return -1;
  }
}

void finish_event_run(const Db& db, int64_t id, bool ok, std::optional<int64_t> code,
                      std::string_view result, std::string_view output) noexcept {
  try {
    DbGuard g(db);
    Stmt(g, "UPDATE event_runs SET end=?2, status=?3, code=?4, result=?5, output=?6 WHERE id=?1")
        .binds(id, now_unix(), std::string_view(ok ? "ok" : "failed"), code, result, output)
        .run();
  } catch (const std::exception& e) {
    log_failure("recording the end of a run", e);
  }
}

// Numbers each name's rows from the newest id down and deletes those past 200: with 203 runs of
// one name, the three lowest ids go.
void prune_event_runs(const Db& db) noexcept {
  try {
    DbGuard g(db);
    Stmt(g,
         "DELETE FROM event_runs WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER "
         "(PARTITION BY name ORDER BY id DESC) AS n FROM event_runs) WHERE n > 200)")
        .run();
  } catch (const std::exception& e) {
    log_failure("pruning", e);
  }
}

// Run this before any event starts: end=0 also matches a run still in progress. Setting end to
// start closes the row, so a second call passes it over.
void fail_interrupted_runs(const Db& db) noexcept {
  try {
    DbGuard g(db);
    Stmt(g,
         "UPDATE event_runs SET status='failed', result='the BBS stopped while it ran', end=start "
         "WHERE end=0")
        .run();
  } catch (const std::exception& e) {
    log_failure("closing interrupted runs", e);
  }
}

std::vector<EventRun> load_event_runs(const Db& db, std::optional<std::string> name, int64_t limit) {
  DbReadGuard g(db);
  std::vector<EventRun> out;
  if (name) {
    Stmt st(g, std::string("SELECT ") + kRunColumns +
                   " FROM event_runs WHERE name=?1 ORDER BY id DESC LIMIT ?2");
    st.binds(*name, limit);
    while (st.step()) out.push_back(event_run_from_row(st));
  } else {
    Stmt st(g, std::string("SELECT ") + kRunColumns + " FROM event_runs ORDER BY id DESC LIMIT ?1");
    st.binds(limit);
    while (st.step()) out.push_back(event_run_from_row(st));
  }
  return out;
}

std::optional<int64_t> max_log_id(const Db& db) noexcept {
  try {
    DbReadGuard g(db);
    // MAX over an empty log is NULL; COALESCE makes it 0, so node0_log_after then takes in every
    // node 0 line written later.
    Stmt st(g, "SELECT COALESCE(MAX(id), 0) FROM log");
    return st.step() ? st.int64(0) : 0;
  } catch (const std::exception& e) {
    // None, not 0: from 0 every older line would read as the job's.
    log_failure("reading the last activity-log id", e);
    return std::nullopt;
  }
}

std::vector<std::string> node0_log_after(const Db& db, int64_t id) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT text FROM log WHERE id > ?1 AND node = 0 ORDER BY id");
  st.binds(id);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

int64_t prune_log_before(const Db& db, int64_t time) {
  DbGuard g(db);
  // The comparison is strict: a line stamped exactly at the given time stays.
  Stmt(g, "DELETE FROM log WHERE time < ?1").binds(time).run();
  return db_changes(g.conn());
}

}  // namespace kestrove
