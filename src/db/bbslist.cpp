/*
 * Stores, finds and removes rows of the bbslist table, holding a DbGuard for the length of each
 * call. The readers select the name first and the shared columns after it, so read_row can fill
 * the rest from one offset. Names compare without regard to ASCII case through the column's
 * collation, and the `local` flag separates this system's own row from those that go stale.
 */
#include "db/bbslist.hpp"
#include "db/sql.hpp"

namespace kestrove {

// NOCASE on the key does the case-blind matching for every query on name, and makes "Foo" and
// "FOO" the same row for the conflict in store_bbslist_row.
const char* const kBbsListTableSql =
    "CREATE TABLE IF NOT EXISTS bbslist (name TEXT PRIMARY KEY COLLATE NOCASE, entry TEXT NOT NULL,\n"
    "           created_by TEXT NOT NULL, created_at TEXT NOT NULL, created_on INTEGER NOT NULL, "
    "updated_on INTEGER NOT NULL,\n"
    "           local INTEGER NOT NULL DEFAULT 0);";

namespace {

// read_row takes these by position, so a change of order here must be made there too.
constexpr const char* kColumns = "entry, created_by, created_at, created_on, updated_on, local";

BbsListRow read_row(const Stmt& st, int first) {
  BbsListRow r;
  r.entry = st.text(first);
  r.created_by = st.text(first + 1);
  r.created_at = st.text(first + 2);
  r.created_on = st.int64(first + 3);
  r.updated_on = st.int64(first + 4);
  r.local = st.flag(first + 5);
  return r;
}

}  // namespace

void ensure_bbslist_table(const Db& db) {
  DbGuard g(db);
  db_exec(g.conn(), kBbsListTableSql);
}

std::optional<BbsListRow> find_bbslist_row(const Db& db, std::string_view name) {
  DbGuard g(db);
  Stmt st(g, std::string("SELECT name, ") + kColumns + " FROM bbslist WHERE name=?1");
  st.binds(name);
  if (!st.step()) return std::nullopt;
  BbsListRow r = read_row(st, 1);
  r.name = st.text(0);
  return r;
}

// The name comes from the argument; row.name is not looked at. On a conflict the name column is
// left alone, so storing "FOO" over "Foo" replaces the data but keeps the spelling "Foo".
void store_bbslist_row(const Db& db, std::string_view name, const BbsListRow& row) {
  DbGuard g(db);
  Stmt st(g,
          "INSERT INTO bbslist (name, entry, created_by, created_at, created_on, updated_on, local) "
          "VALUES (?1,?2,?3,?4,?5,?6,?7)\n"
          "         ON CONFLICT(name) DO UPDATE SET entry=?2, created_by=?3, created_at=?4, "
          "created_on=?5, updated_on=?6, local=?7");
  st.binds(name, row.entry, row.created_by, row.created_at, row.created_on, row.updated_on,
           row.local ? 1 : 0);
  st.run();
}

std::vector<BbsListRow> all_bbslist_rows(const Db& db) {
  DbGuard g(db);
  Stmt st(g, std::string("SELECT name, ") + kColumns + " FROM bbslist");
  std::vector<BbsListRow> out;
  while (st.step()) {
    BbsListRow r = read_row(st, 1);
    // SQLite allows NULL in a primary key that is not an INTEGER one, so such a row is given with
    // an empty name.
    r.name = st.is_null(0) ? std::string() : st.text(0);
    out.push_back(std::move(r));
  }
  return out;
}

int64_t count_bbslist_rows(const Db& db) {
  DbGuard g(db);
  Stmt st(g, "SELECT COUNT(*) FROM bbslist");
  st.step();
  return st.int64(0);
}

int64_t delete_bbslist_row(const Db& db, std::string_view name) {
  DbGuard g(db);
  Stmt st(g, "DELETE FROM bbslist WHERE name=?1");
  st.binds(name);
  st.run();
  // Read while the guard is still held, because the count belongs to the connection's latest
  // change and another statement could replace it.
  return db_changes(g.conn());
}

// The comparison is strict: a row updated exactly at `before` stays. Local rows stay whatever
// their age.
int64_t delete_stale_bbslist_rows(const Db& db, int64_t before) {
  DbGuard g(db);
  Stmt st(g, "DELETE FROM bbslist WHERE local=0 AND updated_on < ?1");
  st.binds(before);
  st.run();
  return db_changes(g.conn());
}

// The name is included because an imported row may already hold it; without a name only local rows
// go.
void delete_local_bbslist_rows(const Db& db, std::optional<std::string_view> also_name) {
  DbGuard g(db);
  if (also_name) {
    Stmt st(g, "DELETE FROM bbslist WHERE local=1 OR name=?1");
    st.binds(*also_name);
    st.run();
  } else {
    Stmt st(g, "DELETE FROM bbslist WHERE local=1");
    st.run();
  }
}

}  // namespace kestrove
