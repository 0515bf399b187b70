// The activity log, the key-value store, the oneliner wall and the
// automessage.
#include <spdlog/spdlog.h>

#include "base/clock.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/log.hpp"
#include "db/internal.hpp"

namespace kestrove {

// Keeps four small tables (log, kv, oneliners, automsg) through statements with bound values.
// Writers hold a DbGuard and readers a DbReadGuard until they return, so rows are copied out
// before the connection is given up. The log insert stands apart from its guard, so it can also
// run inside a transaction the caller already has open.
void db_log_on(sqlite3* conn, int64_t node, std::string_view text) {
  Stmt(conn, "INSERT INTO log (time, node, text) VALUES (?1, ?2, ?3)").binds(now_unix(), node, text).run();
}

void db_log(const Db& db, int64_t node, std::string_view text) noexcept {
  try {
    // Taken inside the try, so a failure to get the connection is caught too; an exception leaving
    // this noexcept function would end the process.
    DbGuard g(db);
    db_log_on(g.conn(), node, text);
  } catch (const std::exception& e) {
    // The activity log is a best-effort diary: its writers go on. The
    // operator still learns that lines are being lost.
    try {
      spdlog::warn("activity log: {}", e.what());
    } catch (...) {
      // The process log failed too: nothing is left to tell it with.
    }
  }
}

std::vector<LogEntry> recent_log(const Db& db, uint64_t limit) {
  DbReadGuard g(db);
  // Sorted by id, not time, so a clock set back does not reorder entries; the newest comes first.
  Stmt st(g, "SELECT time, node, text FROM log ORDER BY id DESC LIMIT ?1");
  st.binds(limit);
  std::vector<LogEntry> out;
  while (st.step()) out.push_back({st.int64(0), st.int64(1), st.text(2)});
  return out;
}

std::optional<std::string> kv_get(const Db& db, std::string_view key) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT value FROM kv WHERE key=?1");
  st.binds(key);
  // No row gives nullopt; a key stored with an empty value still has its row.
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void kv_set(const Db& db, std::string_view key, std::string_view value) {
  DbGuard g(db);
  Stmt(g,
       "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
       "value=excluded.value")
      .binds(key, value)
      .run();
}

void kv_delete(const Db& db, std::string_view key) {
  DbGuard g(db);
  // A key that is not there matches no row, which is no error.
  Stmt(g, "DELETE FROM kv WHERE key=?1").binds(key).run();
}

void add_oneliner(const Db& db, std::string_view alias, std::string_view text) {
  DbGuard g(db);
  Stmt(g, "INSERT INTO oneliners (alias, text, time) VALUES (?1, ?2, ?3)")
      .binds(alias, text, now_unix())
      .run();
}

std::vector<std::pair<std::string, std::string>> recent_oneliners(const Db& db, uint64_t count) {
  DbReadGuard g(db);
  // The inner query picks the newest rows, the outer one turns them round: with ids 1 to 5 and
  // count 2 it picks 5, 4 and returns 4, 5.
  Stmt st(g,
          "SELECT alias, text FROM (SELECT * FROM oneliners ORDER BY id DESC LIMIT ?1) ORDER BY "
          "id");
  st.binds(count);
  std::vector<std::pair<std::string, std::string>> out;
  while (st.step()) out.emplace_back(st.text(0), st.text(1));
  return out;
}

void add_automsg(const Db& db, std::string_view alias, std::string_view text) {
  DbGuard g(db);
  // Adds a row and leaves earlier ones; latest_automsg reads the highest id.
  Stmt(g, "INSERT INTO automsg (alias, text, time) VALUES (?1, ?2, ?3)")
      .binds(alias, text, now_unix())
      .run();
}

std::optional<AutoMsg> latest_automsg(const Db& db) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT alias, text, time FROM automsg ORDER BY id DESC LIMIT 1");
  if (!st.step()) return std::nullopt;
  return AutoMsg{st.text(0), st.text(1), st.int64(2)};
}

}  // namespace kestrove
