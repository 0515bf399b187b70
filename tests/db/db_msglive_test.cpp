// The areas' kept live counts and positions, checked against full counts
// after every kind of change, and brought in by the migration.
#include <random>

#include "db/msgbatch.hpp"
#include "db/msgpages.hpp"
#include "db/msgpost.hpp"
#include "db/msgs.hpp"
#include "db/counts.hpp"
#include "db/sql.hpp"
#include "tests/support/db_fixture.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

int64_t full_count(const Db& db, const std::string& where) {
  return query_int(db, "SELECT COUNT(*) FROM msgs WHERE deleted=0 AND " + where);
}

// Every kept figure against the count it stands for: the area's total, the
// position of numbers around and between the stored ones, and the first
// number of pages all along the area.
void expect_counts_match(const Db& db, const std::vector<std::string>& areas) {
  for (const std::string& area : areas) {
    SCOPED_TRACE(area);
    const std::string in = "area='" + area + "'";
    const int64_t live = full_count(db, in);
    EXPECT_EQ(area_counts(db, area).first, live);
    EXPECT_EQ(query_int(db, "SELECT COALESCE(MAX(num),0) FROM msgs WHERE deleted=0 AND " + in),
              area_counts(db, area).second);
    std::vector<int64_t> probes = {INT64_MIN + 1, -5, 0, 1, 255, 256, 257, 511, 512, 100000,
                                   INT64_MAX - 1};
    {
      DbGuard g(db);
      Stmt st(g, "SELECT num FROM msgs WHERE " + in + " ORDER BY num");
      for (int i = 0; st.step(); ++i)
        if (i % 5 == 0) {
          probes.push_back(st.int64(0));
          probes.push_back(st.int64(0) + 1);
        }
    }
    for (int64_t n : probes) {
      ASSERT_EQ(live_msgs_below(db, area, n),
                full_count(db, in + " AND num<" + std::to_string(n)))
          << "below " << n;
      ASSERT_EQ(count_new_msgs(db, area, n), full_count(db, in + " AND num>" + std::to_string(n)))
          << "new after " << n;
    }
    for (int64_t offset = 0; offset <= live; offset += 7) {
      const auto page = live_msgs_page(db, area, offset, 3);
      std::vector<int64_t> got, want;
      for (const Msg& m : page) got.push_back(m.num);
      DbGuard g(db);
      Stmt st(g, "SELECT num FROM msgs WHERE deleted=0 AND " + in +
                     " ORDER BY num LIMIT 3 OFFSET " + std::to_string(offset));
      while (st.step()) want.push_back(st.int64(0));
      ASSERT_EQ(got, want) << "page at " << offset;
    }
  }
  EXPECT_EQ(count_live_msgs(db), full_count(db, "1"));
  EXPECT_EQ(count_public_msgs(db), full_count(db, "area<>'MAIL'"));
  EXPECT_EQ(count_all_mail(db), full_count(db, "area='MAIL'"));
}

Msg numbered(std::string area, int64_t num, std::string subject) {
  Msg m = make_msg(std::move(area), std::move(subject));
  m.num = num;
  m.origin = "ftn";
  return m;
}

}  // namespace

TEST_F(DbTest, KeptCountsFollowEveryChangeOfAMessage) {
  // Posts, a toss with numbers of its own (past the tree's size, in its
  // gaps, and a jump far above it), deletes, holds and approvals, moves
  // between areas and a purge: each a path that changes what is live.
  std::vector<Msg> toss;
  for (int64_t n : {300, 301, 1000, 5000, 4000, 1 << 20, 77}) toss.push_back(numbered("Echo", n, "t" + std::to_string(n)));
  import_msgs(db, toss);
  std::mt19937 rng(7);
  std::vector<int64_t> ids;
  for (int i = 0; i < 700; ++i) {
    const char* area = i % 3 == 0 ? "echo" : (i % 3 == 1 ? "General" : "MAIL");
    ids.push_back(post_msg(db, make_msg(area, "p" + std::to_string(i))).id);
  }
  for (int i = 0; i < 150; ++i) {
    const int64_t id = ids[rng() % ids.size()];
    switch (rng() % 5) {
      case 0: delete_msg(db, id); break;
      case 1: hold_msg(db, id); break;
      case 2: approve_msg(db, id); break;
      case 3: move_msg(db, id, rng() % 2 ? "GENERAL" : "ECHO"); break;
      default: delete_msg(db, id); delete_msg(db, id); break;
    }
  }
  post_msg_for_approval(db, make_msg("general", "held"), {});
  // A sysop's own statements beside the server are counted as well.
  raw_exec(db.path(), "UPDATE msgs SET deleted=1 WHERE area='GENERAL' AND num % 7 = 0");
  raw_exec(db.path(), "UPDATE msgs SET num=num+100000 WHERE area='ECHO' AND num > 200");
  raw_exec(db.path(), "DELETE FROM msgs WHERE area='MAIL' AND num % 5 = 0");
  expect_counts_match(db, {"ECHO", "GENERAL", "MAIL", "EMPTY"});
  EXPECT_GT(purge_area_msgs(db, "general", 100), 0);
  expect_counts_match(db, {"ECHO", "GENERAL"});
}

TEST_F(DbTest, AFailedImportTakesBackItsCountsWithItsRows) {
  // The second batch fails on a row that breaks a constraint (an unknown
  // area is fine, a NULL subject is not): the first batch's rows are taken
  // back by their ids, and their counts with them.
  std::vector<Msg> batch;
  for (size_t i = 0; i < kImportBatch + 5; ++i) batch.push_back(numbered("echo", 0, "s" + std::to_string(i)));
  post_msg(db, make_msg("echo", "before"));
  {
    DbGuard g(db);
    db_exec(g.conn(),
            "CREATE TRIGGER fail_late BEFORE INSERT ON msgs WHEN NEW.subject='s1002' BEGIN "
            "SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_THROW(import_msgs(db, batch), std::exception);
  expect_counts_match(db, {"ECHO"});
  EXPECT_EQ(area_counts(db, "echo").first, 1);
}

TEST(DbOpen, ADatabaseOfTheLastSchemaGetsKeptCountsEqualToAFullCount) {
  // The file as the schema before the kept counts left it: its tables made
  // by the old statements (the migrations up to that version), messages in
  // mixed-case areas with sparse numbers, and no kept rows.
  auto dir = make_temp_dir();
  auto file = dir / "kestrove.db";
  // The kept counts came two migrations before the mail-by-date index;
  // their triggers were made anew in the one after it, the mail kept by
  // date came after that, then the upper-case area codes, the QWK hubs'
  // marks and the local mail marked as not for FidoNet.
  const int old_version = db_schema_version() - 8;
  { Db db = db_open(file); }
  msgs_areas_as_before(file);
  raw_exec(file,
           "DROP TRIGGER msgs_live_insert; DROP TRIGGER msgs_live_delete; DROP TRIGGER msgs_live_leave; "
           "DROP TRIGGER msgs_live_enter; DROP TABLE msg_tree_bits; "
           "DROP TABLE msg_areas; DROP TABLE msg_tree; DROP INDEX msgs_ftn_out; "
           "DROP INDEX msgs_qwk_out; DROP INDEX msgs_held; DROP INDEX msgs_mail; "
           "PRAGMA user_version=" + std::to_string(old_version) + ";");
  std::string rows = "BEGIN;";
  std::mt19937 rng(3);
  const char* areas[] = {"general", "GENERAL", "Echo", "MAIL"};
  for (int i = 1; i <= 3000; ++i) {
    const char* area = areas[rng() % 4];
    const int64_t num = i * (1 + rng() % 3);
    rows += "INSERT OR IGNORE INTO msgs (area, num, from_name, to_name, subject, date, body, deleted) "
            "VALUES ('" + std::string(area) + "', " + std::to_string(num) + ", 'A', 'B', 's', 1, 'b', " +
            std::to_string(rng() % 5 == 0 ? 1 + rng() % 2 : 0) + ");";
  }
  raw_exec(file, rows + "COMMIT;");
  Db db = db_open(file);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), db_schema_version());
  expect_counts_match(db, {"GENERAL", "ECHO", "MAIL"});
  // And the kept rows go on from there.
  post_msg(db, make_msg("general", "after"));
  expect_counts_match(db, {"GENERAL"});
}

TEST(DbOpen, TheMessagesComeThroughTheUpperCaseAreasWhole) {
  // A file of the version before: areas in any case (two that differ only
  // in case share the unique number under NOCASE), every state, the QWK
  // hubs' sent marks that refer to messages, and an index and a trigger of
  // the sysop's own on msgs.
  auto dir = make_temp_dir();
  auto file = dir / "kestrove.db";
  { Db db = db_open(file); }
  msgs_areas_as_before(file);
  std::string rows = "BEGIN; PRAGMA user_version=" + std::to_string(db_schema_version() - 1) + ";";
  std::mt19937 rng(11);
  const char* areas[] = {"general", "General", "GENERAL", "Echo", "MAIL", "mail", "Ünïcode-ä"};
  for (int i = 1; i <= 2000; ++i) {
    const std::string area = areas[rng() % 7];
    rows += "INSERT OR IGNORE INTO msgs (area, num, from_name, to_name, subject, date, body, deleted, msgid) VALUES ('" +
            area + "', " + std::to_string(1 + rng() % 1500) + ", 'A', 'B', 's" + std::to_string(i) + "', " +
            std::to_string(i) + ", 'body " + std::to_string(i) + "', " + std::to_string(rng() % 4 == 0 ? 1 + rng() % 2 : 0) +
            ", '<" + std::to_string(i) + ">');";
  }
  rows += "INSERT INTO qwk_sent (hub, msg) SELECT 'HUB1', id FROM msgs WHERE id % 3 = 0;"
          "CREATE INDEX sysop_by_subject ON msgs(subject);"
          "CREATE TABLE sysop_seen (id INTEGER);"
          "CREATE TRIGGER sysop_watch AFTER INSERT ON msgs BEGIN INSERT INTO sysop_seen VALUES (NEW.id); END;"
          "COMMIT;";
  raw_exec(file, rows);
  const std::string all_rows =
      "SELECT group_concat(id || '|' || upper(area) || '|' || num || '|' || deleted || '|' || subject || '|' || body "
      "|| '|' || msgid, ';') FROM (SELECT * FROM msgs ORDER BY id)";
  const std::string marks = "SELECT group_concat(hub || msg, ';') FROM (SELECT * FROM qwk_sent ORDER BY msg)";
  const std::string schema =
      "SELECT group_concat(type || ' ' || name, ';') FROM (SELECT * FROM sqlite_schema WHERE tbl_name='msgs' AND "
      "name NOT LIKE 'sqlite_%' ORDER BY type, name)";
  const std::string rows_before = raw_text(file, all_rows);
  const std::string marks_before = raw_text(file, marks);
  const std::string schema_before = raw_text(file, schema);
  ASSERT_NE(marks_before, "");

  Db db = db_open(file);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), db_schema_version());
  EXPECT_EQ(query_text(db, all_rows), rows_before);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs WHERE area<>upper(area)"), 0);
  EXPECT_EQ(query_text(db, marks), marks_before);
  EXPECT_EQ(query_text(db, schema), schema_before);
  EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_schema WHERE name='msgs'").find("NOCASE"), std::string::npos);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  expect_counts_match(db, {"GENERAL", "ECHO", "MAIL", "ÜNïCODE-ä"});
  // The codes are found in any case, and stored in one.
  EXPECT_EQ(area_counts(db, "general"), area_counts(db, "GENERAL"));
  const Msg after = post_msg(db, make_msg("gEnErAl", "after"));
  EXPECT_EQ(msg_by_id(db, after.id)->area, "GENERAL");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sysop_seen"), 1);
  expect_counts_match(db, {"GENERAL"});
  // A statement beside the server cannot store a code no lookup finds.
  DbGuard g(db);
  EXPECT_THROW(db_exec(g.conn(), "INSERT INTO msgs (area, num, from_name, to_name, subject, date, body) VALUES "
                                 "('general', 99999, 'A', 'B', 's', 1, 'b')"),
               std::exception);
}
