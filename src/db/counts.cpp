// Row counts for the screens and the BBS-list entry.
#include "db/counts.hpp"
#include "db/sql.hpp"

namespace kestrove {

namespace {

template <class... A>
int64_t count_of(const Db& db, const char* sql, const A&... params) {
  DbReadGuard g(db);
  Stmt st(g, sql);
  st.binds(params...);
  if (!st.step()) throw Error(std::string("no row from ") + sql);
  return st.int64(0);
}

}  // namespace

int64_t count_public_msgs(const Db& db) {
  // The areas' kept counts: a board's total costs its number of areas.
  return count_of(db, "SELECT COALESCE(SUM(live),0) FROM msg_areas WHERE area<>'MAIL'");
}

int64_t count_live_msgs(const Db& db) {
  return count_of(db, "SELECT COALESCE(SUM(live),0) FROM msg_areas");
}

int64_t count_file_records(const Db& db) { return count_of(db, "SELECT COUNT(*) FROM files"); }

int64_t count_all_mail(const Db& db) {
  return count_of(db, "SELECT COALESCE((SELECT live FROM msg_areas WHERE area='MAIL'),0)");
}

int64_t count_mail_to(const Db& db, int64_t user, bool only_unread) {
  // The kept row (db.cpp, create_mail_counts); no account has the number 0.
  if (only_unread)
    return count_of(db, "SELECT COALESCE((SELECT unread FROM mail_counts WHERE to_user=?1 AND to_user<>0), 0)",
                    user);
  return count_of(db, "SELECT COALESCE((SELECT live FROM mail_counts WHERE to_user=?1 AND to_user<>0), 0)", user);
}

int64_t count_mail_to_since(const Db& db, int64_t user, int64_t since) {
  // The kept quarter hours from the first one that starts at or after
  // `since`, and the kept seconds from `since` to that start (none when
  // `since` starts a quarter hour). Written so no step overflows.
  const int64_t into = ((since % 900) + 900) % 900;
  const int64_t quarter = since / 900 - (since % 900 < 0 ? 1 : 0);
  const int64_t first_whole = into == 0 ? quarter : quarter + 1;
  const int64_t seconds_end = into == 0 ? since : since + (900 - into);
  return count_of(db,
                  "SELECT (SELECT COALESCE(SUM(live),0) FROM mail_tally WHERE to_user=?1 AND level=1 AND slot>=?2)"
                  " + (SELECT COALESCE(SUM(live),0) FROM mail_tally WHERE to_user=?1 AND level=0 AND slot>=?3 "
                  "AND slot<?4)",
                  user, first_whole, since, seconds_end);
}

}  // namespace kestrove
