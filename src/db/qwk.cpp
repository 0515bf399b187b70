#include "db/qwk.hpp"
#include "db/msglive.hpp"
#include "db/msgs.hpp"
#include "db/sql.hpp"


namespace kestrove {

void create_qwk_sent_table(sqlite3* conn) {
  db_exec(conn, R"SQL(
CREATE TABLE IF NOT EXISTS qwk_sent (
  hub TEXT NOT NULL,
  msg INTEGER NOT NULL REFERENCES msgs(id) ON DELETE CASCADE,
  PRIMARY KEY(hub, msg)
);
CREATE INDEX IF NOT EXISTS qwk_sent_msg ON qwk_sent(msg);
)SQL");
}

namespace {
// Hub ids compare ignoring case: the rows are kept under the upper-case id.
std::string hub_key(std::string_view hub) {
  std::string out(hub);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}
}  // namespace

std::vector<Msg> qwk_unsent_local(const Db& db, std::string_view hub, std::string_view area) {
  std::vector<int64_t> ids;
  {
    DbReadGuard g(db);
    Stmt st(g,
            "SELECT id FROM msgs INDEXED BY msgs_qwk_out WHERE area=?1 AND qwk_exported=0 AND deleted=0 AND "
            "origin='local' AND NOT EXISTS (SELECT 1 FROM qwk_sent s WHERE s.hub=?2 AND s.msg=msgs.id) "
            "ORDER BY num");
    st.binds(area_key(area), hub_key(hub));
    while (st.step()) ids.push_back(st.int64(0));
  }
  std::vector<Msg> out;
  out.reserve(ids.size());
  for (int64_t id : ids)
    if (auto m = msg_by_id(db, id)) out.push_back(std::move(*m));
  return out;
}

int64_t qwk_mark_sent_upto(const Db& db, std::string_view hub, std::string_view area, int64_t up_to) {
  // Only the messages qwk_unsent_local can list (live local ones not yet
  // exported, the index it reads) get a mark: a tossed echo of a million
  // messages gets none.
  DbGuard g(db);
  Stmt st(g,
          "INSERT OR IGNORE INTO qwk_sent (hub, msg) SELECT ?2, id FROM msgs INDEXED BY msgs_qwk_out WHERE "
          "area=?1 AND qwk_exported=0 AND deleted=0 AND origin='local' AND num<=?3");
  st.binds(area_key(area), hub_key(hub), up_to);
  st.run();
  return db_changes(g.conn());
}

}  // namespace kestrove

namespace kestrove {
void add_user_posts(const Db& db, int64_t user, int64_t n) {
  DbGuard g(db);
  Stmt(g, "UPDATE users SET posts = posts + ?2 WHERE id=?1").binds(user, n).run();
}
}  // namespace kestrove
