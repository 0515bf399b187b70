#include "db/qwk.hpp"
#include "db/msglive.hpp"
#include "db/msgs.hpp"
#include "db/sql.hpp"

#include <climits>
#include <optional>
#include <string>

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

// Each hub's mark per area: the highest number an exchange has handed it
// there, so the next one reads the area's export index from that number up
// and not every local message the area ever had. A message that comes
// alive at or below a hub's mark (approved after being held, undeleted,
// moved or renumbered into the area, stored under an old number) goes on
// that hub's late list, by trigger in the statement's own transaction, and
// is sent by the next exchange like a new one; the sent rows keep one that
// was sent before from going twice. Made from the sent rows of a file that
// had none: the highest number sent to a hub in an area is its mark, and
// the unsent local messages below it are its late list, so the same
// messages are still to go.
void create_qwk_marks(sqlite3* conn) {
  db_exec(conn, R"SQL(
CREATE TABLE IF NOT EXISTS qwk_marks (
  area TEXT NOT NULL,
  hub TEXT NOT NULL,
  upto INTEGER NOT NULL,
  PRIMARY KEY(area, hub)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS qwk_late (
  hub TEXT NOT NULL,
  msg INTEGER NOT NULL REFERENCES msgs(id) ON DELETE CASCADE,
  PRIMARY KEY(hub, msg)
);
CREATE INDEX IF NOT EXISTS qwk_late_msg ON qwk_late(msg);
DELETE FROM qwk_marks;
DELETE FROM qwk_late;
INSERT INTO qwk_marks (area, hub, upto)
  SELECT upper(m.area), s.hub, MAX(m.num) FROM qwk_sent s JOIN msgs m ON m.id=s.msg GROUP BY upper(m.area), s.hub;
INSERT OR IGNORE INTO qwk_late (hub, msg)
  SELECT k.hub, m.id FROM qwk_marks k CROSS JOIN msgs m INDEXED BY msgs_qwk_out ON m.area=k.area AND m.num<=k.upto
  WHERE m.qwk_exported=0 AND m.deleted=0 AND m.origin='local'
    AND NOT EXISTS (SELECT 1 FROM qwk_sent s WHERE s.hub=k.hub AND s.msg=m.id);
DROP TRIGGER IF EXISTS qwk_late_insert;
DROP TRIGGER IF EXISTS qwk_late_enter;
CREATE TRIGGER qwk_late_insert AFTER INSERT ON msgs
  WHEN NEW.deleted=0 AND NEW.qwk_exported=0 AND NEW.origin='local' BEGIN
  INSERT OR IGNORE INTO qwk_late (hub, msg) SELECT hub, NEW.id FROM qwk_marks WHERE area=NEW.area AND upto>=NEW.num;
END;
CREATE TRIGGER qwk_late_enter AFTER UPDATE OF area, num, deleted, qwk_exported, origin ON msgs
  WHEN NEW.deleted=0 AND NEW.qwk_exported=0 AND NEW.origin='local' AND (OLD.deleted<>0 OR OLD.area<>NEW.area
    OR OLD.num<>NEW.num OR OLD.qwk_exported<>0 OR OLD.origin<>'local') BEGIN
  INSERT OR IGNORE INTO qwk_late (hub, msg) SELECT k.hub, NEW.id FROM qwk_marks k
    WHERE k.area=NEW.area AND k.upto>=NEW.num
      AND NOT EXISTS (SELECT 1 FROM qwk_sent s WHERE s.hub=k.hub AND s.msg=NEW.id);
END;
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

// The hub's mark in the area: the highest number it has been handed there.
std::optional<int64_t> hub_mark(sqlite3* c, std::string_view hub, std::string_view area) {
  Stmt st(c, "SELECT upto FROM qwk_marks WHERE area=?1 AND hub=?2");
  st.binds(area_key(area), hub);
  if (!st.step()) return std::nullopt;
  return st.int64(0);
}

// Raises the hub's mark in the area to `up_to` (never lowers it).
void raise_hub_mark(sqlite3* c, const std::string& area, const std::string& hub, int64_t up_to) {
  Stmt(c,
       "INSERT INTO qwk_marks (area, hub, upto) VALUES (?1, ?2, ?3) ON CONFLICT(area, hub) DO UPDATE SET "
       "upto=max(upto, excluded.upto)")
      .binds(area, hub, up_to)
      .run();
}

// The live local rows not yet exported of area ?1 that hub ?2 has not had:
// those numbered above ?3 (read from the export index, from the mark up)
// and those that came alive at or below the hub's mark (its late list,
// read first: CROSS JOIN keeps the planner from walking the area's rows
// and looking each up in the list).
constexpr const char* kUnsentRows =
    "SELECT id, num FROM msgs INDEXED BY msgs_qwk_out WHERE area=?1 AND qwk_exported=0 AND "
    "deleted=0 AND num>?3 AND num<=?4 AND origin='local' AND NOT EXISTS (SELECT 1 FROM qwk_sent s WHERE s.hub=?2 "
    "AND s.msg=msgs.id) "
    "UNION SELECT m.id, m.num FROM qwk_late l CROSS JOIN msgs m ON m.id=l.msg WHERE l.hub=?2 AND m.area=?1 "
    "AND m.qwk_exported=0 AND m.deleted=0 AND m.num<=?4 AND m.origin='local' AND NOT EXISTS (SELECT 1 "
    "FROM qwk_sent s WHERE s.hub=?2 AND s.msg=m.id)";

}  // namespace

std::vector<Msg> qwk_unsent_local(const Db& db, std::string_view hub, std::string_view area) {
  std::vector<int64_t> ids;
  {
    DbReadGuard g(db);
    const std::string key = hub_key(hub);
    // A hub without a mark in the area (its first exchange of it) gets
    // every local message the area has.
    const int64_t from = hub_mark(g.conn(), key, area).value_or(INT64_MIN);
    Stmt st(g, std::string(kUnsentRows) + " ORDER BY 2");
    st.binds(area_key(area), key, from, INT64_MAX);
    while (st.step()) ids.push_back(st.int64(0));
  }
  std::vector<Msg> out;
  out.reserve(ids.size());
  for (int64_t id : ids)
    if (auto m = msg_by_id(db, id)) out.push_back(std::move(*m));
  return out;
}

int64_t qwk_mark_sent_upto(const Db& db, std::string_view hub, std::string_view area, int64_t up_to) {
  // Only the messages qwk_unsent_local can list get a sent row: a tossed
  // echo of a million messages gets none, and the rows below the mark
  // already had theirs.
  DbGuard g(db);
  sqlite3* c = g.conn();
  const std::string key = hub_key(hub);
  const std::string akey = area_key(area);
  return db_transaction(c, [&] {
    const int64_t from = hub_mark(c, key, area).value_or(INT64_MIN);
    Stmt(c, std::string("INSERT OR IGNORE INTO qwk_sent (hub, msg) SELECT ?2, id FROM (") + kUnsentRows + ")")
        .binds(akey, key, from, up_to)
        .run();
    const int64_t marked = db_changes(c);
    // The late rows now covered leave the list, whatever their state: one
    // that comes alive again is put back by the triggers.
    Stmt(c,
         "DELETE FROM qwk_late WHERE hub=?2 AND msg IN (SELECT l.msg FROM qwk_late l CROSS JOIN msgs m ON m.id=l.msg "
         "WHERE l.hub=?2 AND m.area=?1 AND m.num<=?3)")
        .binds(akey, key, up_to)
        .run();
    raise_hub_mark(c, akey, key, up_to);
    return marked;
  });
}

int64_t qwk_mark_handed_upto(const Db& db, std::string_view hub, std::string_view area, int64_t up_to,
                             const std::vector<QwkHanded>& handed) {
  DbGuard g(db);
  sqlite3* c = g.conn();
  const std::string key = hub_key(hub);
  const std::string akey = area_key(area);
  return db_transaction(c, [&] {
    const int64_t from = hub_mark(c, key, area).value_or(INT64_MIN);
    // A handed message went out whatever became of it since (held again,
    // deleted): its sent row keeps it from going twice.
    int64_t marked = 0;
    Stmt sent(c, "INSERT OR IGNORE INTO qwk_sent (hub, msg) SELECT ?1, id FROM msgs WHERE id=?2");
    Stmt unlate(c, "DELETE FROM qwk_late WHERE hub=?1 AND msg=?2");
    for (const QwkHanded& h : handed) {
      if (h.num > up_to) continue;
      sent.reset();
      sent.binds(key, h.id).run();
      marked += db_changes(c);
      unlate.reset();
      unlate.binds(key, h.id).run();
    }
    // Late rows covered by the new mark whose message is no longer waiting
    // (it died again, or went by the shared flag) leave the list; the
    // triggers put back one that comes alive again.
    Stmt(c,
         "DELETE FROM qwk_late WHERE hub=?2 AND msg IN (SELECT l.msg FROM qwk_late l CROSS JOIN msgs m ON m.id=l.msg "
         "WHERE l.hub=?2 AND m.area=?1 AND m.num<=?3 AND NOT (m.qwk_exported=0 AND m.deleted=0 AND "
         "m.origin='local' AND NOT EXISTS (SELECT 1 FROM qwk_sent s WHERE s.hub=?2 AND s.msg=m.id)))")
        .binds(akey, key, up_to)
        .run();
    // What is still waiting between the old mark and up_to came alive after
    // the collection read that range (approved, undeleted, moved in): the
    // mark is about to pass it, so it goes on the late list instead. The
    // range is the one the collection just read, not the whole area.
    Stmt(c,
         "INSERT OR IGNORE INTO qwk_late (hub, msg) SELECT ?2, id FROM msgs INDEXED BY msgs_qwk_out WHERE area=?1 "
         "AND qwk_exported=0 AND deleted=0 AND num>?3 AND num<=?4 AND origin='local' AND NOT EXISTS "
         "(SELECT 1 FROM qwk_sent s WHERE s.hub=?2 AND s.msg=msgs.id)")
        .binds(akey, key, from, up_to)
        .run();
    raise_hub_mark(c, akey, key, up_to);
    return marked;
  });
}

}  // namespace kestrove

