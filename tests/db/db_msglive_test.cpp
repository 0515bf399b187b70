// The areas' kept live counts and positions, checked against full counts
// after every kind of change, and brought in by the migration.
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "db/msgbatch.hpp"
#include "db/msgpages.hpp"
#include "db/msgpost.hpp"
#include "db/msgs.hpp"
#include "db/counts.hpp"
#include "db/msglive.hpp"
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
    std::vector<int64_t> probes = {INT64_MIN + 1, -5, 0, 1, 15, 16, 17, 255, 256, 257, 511, 512, 4095, 4096,
                                   65535, 65536, 65537, 100000, (1 << 20) - 1, 1 << 20, (1 << 24) - 1,
                                   1 << 24, (1 << 24) + 1, (int64_t(1) << 32) + 7, int64_t(1) << 48,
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
  // Every kept row that holds something is the row a full count makes,
  // and the other way round (rows emptied by deletes stay as zeros).
  {
    DbGuard g(db);
    db_exec(g.conn(),
            "CREATE TEMP TABLE kept AS SELECT area, level, idx, live FROM msg_counts WHERE live<>0 UNION ALL "
            "SELECT area, 0, 0, live FROM msg_areas WHERE live<>0; SAVEPOINT recount");
    live_rebuild(g.conn());
    Stmt diff(g,
              "SELECT 'kept', * FROM (SELECT * FROM temp.kept EXCEPT SELECT area, level, idx, live FROM msg_counts "
              "EXCEPT SELECT area, 0, 0, live FROM msg_areas) UNION ALL SELECT 'counted', * FROM (SELECT area, "
              "level, idx, live FROM msg_counts UNION SELECT area, 0, 0, live FROM msg_areas EXCEPT SELECT * FROM "
              "temp.kept)");
    std::string wrong;
    while (diff.step())
      wrong += diff.text(0) + " " + diff.text(1) + " level " + std::to_string(diff.int64(2)) + " row " +
               std::to_string(diff.int64(3)) + ": " + std::to_string(diff.int64(4)) + "\n";
    diff.reset();
    db_exec(g.conn(), "ROLLBACK TO recount; RELEASE recount; DROP TABLE temp.kept");
    EXPECT_EQ(wrong, "");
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

TEST_F(DbTest, KeptCountsHoldAtTheEdgesOfTheirRanges) {
  // Numbers on both sides of each row's edges (a block of 16, the spans
  // of 256 to 2^20, the first number past the full levels, and the levels
  // above it up to the largest number), below zero, moved between areas
  // and renumbered across the edges, by the server and by a sysop's own
  // SQL.
  const int64_t far = int64_t(1) << 24;
  std::vector<int64_t> nums = {-300, -1, 0, 1, 15, 16, 255, 256, 4095, 4096, 65535, 65536, 65537,
                               (1 << 20) - 1, 1 << 20, far - 1, far, far + 1, (far << 4) + 15,
                               (far << 8) - 1, far << 8, (int64_t(1) << 40) + 3, int64_t(1) << 48,
                               (int64_t(1) << 56) - 1, int64_t(1) << 56, INT64_MAX - 1, INT64_MAX};
  std::string rows = "BEGIN;";
  for (size_t i = 0; i < nums.size(); ++i)
    for (const char* area : {"EDGE", "OTHER"})
      rows += "INSERT INTO msgs (area, num, from_name, to_name, subject, date, body) VALUES ('" + std::string(area) +
              "', " + std::to_string(nums[i]) + ", 'A', 'B', 's', 1, 'b');";
  raw_exec(db.path(), rows + "COMMIT;");
  std::vector<Msg> toss;
  for (int64_t n : {far - 2, far + 2, (int64_t(1) << 32) + 1}) toss.push_back(numbered("EDGE", n, "t" + std::to_string(n)));
  import_msgs(db, toss);
  expect_counts_match(db, {"EDGE", "OTHER"});
  // Across the edges: the far ones down, the near ones up, some out of
  // the area and back, some dead and alive again.
  raw_exec(db.path(),
           "UPDATE msgs SET num=num-256 WHERE area='EDGE' AND num >= 16777216 AND num < 4294967296;"
           "UPDATE msgs SET num=num+16777472 WHERE area='OTHER' AND num BETWEEN 0 AND 65536;"
           "UPDATE msgs SET area='OTHER', num=num+1 WHERE area='EDGE' AND num IN (255, 65535, 281474976710656);"
           "UPDATE msgs SET deleted=1 WHERE num IN (-300, 65537, 281474976710656);"
           "UPDATE msgs SET deleted=0 WHERE area='OTHER' AND num=281474976710656;"
           "UPDATE msgs SET num=-num-1000 WHERE area='EDGE' AND num IN (1, 16777215);");
  expect_counts_match(db, {"EDGE", "OTHER"});
  for (int64_t id : {int64_t(3), int64_t(10), int64_t(22), int64_t(39)}) move_msg(db, id, "Moved");
  raw_exec(db.path(), "DELETE FROM msgs WHERE num >= 1099511627776 AND area='OTHER'");
  expect_counts_match(db, {"EDGE", "OTHER", "MOVED"});
}

TEST_F(DbTest, AProcessKilledInItsTransactionLeavesTheCountsAsTheyWere) {
  // Another process stores, renumbers and deletes messages at every level
  // in one transaction and dies before it commits, with its pages already
  // spilled into the file's log: the counts are those of the rows left.
  for (int i = 0; i < 40; ++i) post_msg(db, make_msg("crash", "before " + std::to_string(i)));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* c = nullptr;
    if (sqlite3_open(db.path().c_str(), &c) != SQLITE_OK) ::_exit(2);
    std::string sql = "PRAGMA cache_size=1; BEGIN;";
    for (int i = 0; i < 3000; ++i)
      sql += "INSERT INTO msgs (area, num, from_name, to_name, subject, date, body) VALUES ('CRASH', " +
             std::to_string(int64_t(1000 + i) * 65521) + ", 'A', 'B', 's', 1, 'b');";
    sql += "UPDATE msgs SET num=num+16777216 WHERE area='CRASH' AND num < 100;"
           "DELETE FROM msgs WHERE area='CRASH' AND num % 3 = 0;";
    if (sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
    ::_exit(0);  // no COMMIT, no close: as if killed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(area_counts(db, "crash").first, 40);
  expect_counts_match(db, {"CRASH"});
  post_msg(db, make_msg("crash", "after"));
  expect_counts_match(db, {"CRASH"});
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

namespace {

// The writes a statement makes to the kept rows, logged by triggers of the
// test's own, so a toss's count upserts can be counted.
void log_count_writes(const Db& db) {
  DbGuard g(db);
  db_exec(g.conn(),
          "CREATE TABLE count_writes (tbl TEXT NOT NULL);"
          "CREATE TRIGGER log_counts_in AFTER INSERT ON msg_counts BEGIN INSERT INTO count_writes VALUES ('counts'); END;"
          "CREATE TRIGGER log_counts_up AFTER UPDATE ON msg_counts BEGIN INSERT INTO count_writes VALUES ('counts'); END;"
          "CREATE TRIGGER log_areas_in AFTER INSERT ON msg_areas BEGIN INSERT INTO count_writes VALUES ('areas'); END;"
          "CREATE TRIGGER log_areas_up AFTER UPDATE ON msg_areas BEGIN INSERT INTO count_writes VALUES ('areas'); END;");
}

int64_t count_writes(const Db& db, const char* tbl) {
  const std::string where = std::string(" FROM count_writes WHERE tbl='") + tbl + "'";
  const int64_t n = query_int(db, "SELECT COUNT(*)" + where);
  DbGuard g(db);
  db_exec(g.conn(), ("DELETE" + where).c_str());
  return n;
}

int64_t marks_left(const Db& db) { return query_int(db, "SELECT COUNT(*) FROM msg_counts_deferred"); }

}  // namespace

TEST_F(DbTest, ATossCountsItsBatchesAsTheTriggerWould) {
  // Two batches across three areas: numbers on both sides of each row's
  // edges and past the full levels, numbers already taken (renumbered),
  // none at all, and messages met twice (duplicates, within the toss and
  // of one stored before), with a post and a sysop's own insert between
  // the batches and after the toss.
  const int64_t far = int64_t(1) << 24;
  post_msg(db, make_msg("EDGE", "stored before"));
  std::vector<Msg> toss;
  for (int64_t n : {int64_t(15), int64_t(16), int64_t(255), int64_t(256), int64_t(4095), int64_t(4096),
                    int64_t(65535), int64_t(65536), int64_t(1 << 20) - 1, int64_t(1 << 20), far - 1, far, far + 17,
                    int64_t(1) << 40})
    for (const char* area : {"edge", "Other"}) toss.push_back(numbered(area, n, "e" + std::to_string(n)));
  for (int64_t n : {1, 16, 4096}) toss.push_back(numbered("EDGE", n, "taken " + std::to_string(n)));
  for (int i = 0; toss.size() < kImportBatch + 40; ++i)
    toss.push_back(numbered(i % 3 ? "BULK" : "edge", i % 4 ? 0 : 100 + i, "b" + std::to_string(i)));
  toss.push_back(toss[3]);
  toss.push_back(toss[kImportBatch + 2]);
  Msg again = make_msg("EDGE", "stored before");
  again.date = query_int(db, "SELECT date FROM msgs WHERE subject='stored before'");
  toss.push_back(again);
  int betweens = 0;
  const ImportCounts got = import_msgs(db, toss, [&](size_t) {
    ++betweens;
    EXPECT_EQ(marks_left(db), 0);
    post_msg(db, make_msg("edge", "between"));
    raw_exec(db.path(), "INSERT INTO msgs (area, num, from_name, to_name, subject, date, body) "
                        "VALUES ('BULK', 5000, 'A', 'B', 's', 1, 'b')");
  });
  EXPECT_EQ(betweens, 1);
  EXPECT_EQ(got.duplicates, 3);
  EXPECT_GE(got.renumbered, 3);
  EXPECT_EQ(got.added, int64_t(toss.size()) - 3);
  EXPECT_EQ(marks_left(db), 0);
  expect_counts_match(db, {"EDGE", "OTHER", "BULK"});
  post_msg(db, make_msg("Other", "after"));
  raw_exec(db.path(), "INSERT INTO msgs (area, num, from_name, to_name, subject, date, body) "
                      "VALUES ('OTHER', 7, 'A', 'B', 's', 1, 'b')");
  expect_counts_match(db, {"EDGE", "OTHER", "BULK"});
}

TEST_F(DbTest, ATossBatchWritesEachKeptRowOnce) {
  // A batch of numbers in sequence: each of its count rows and its area's
  // total written once at the batch's end, not once per message; a post
  // afterwards goes through the insert trigger as before.
  log_count_writes(db);
  std::vector<Msg> toss;
  for (size_t i = 0; i < kImportBatch; ++i) toss.push_back(numbered("SEQ", 0, "s" + std::to_string(i)));
  import_msgs(db, toss);
  EXPECT_EQ(count_writes(db, "counts"), query_int(db, "SELECT COUNT(*) FROM msg_counts WHERE area='SEQ'"));
  EXPECT_EQ(count_writes(db, "areas"), 1);
  post_msg(db, make_msg("seq", "posted"));
  EXPECT_EQ(count_writes(db, "counts"), 5);
  EXPECT_EQ(count_writes(db, "areas"), 1);
  expect_counts_match(db, {"SEQ"});
}

TEST_F(DbTest, ATossBatchThatFailsLeavesCountsAndMarkAsTheyWere) {
  // The batch fails at a message part-way, and then at its counts' own
  // upsert at the end: nothing of it is kept, the mark neither, and
  // later inserts are counted.
  post_msg(db, make_msg("echo", "before"));
  std::vector<Msg> toss;
  for (int i = 0; i < 300; ++i) toss.push_back(numbered("echo", 0, "s" + std::to_string(i)));
  const char* fails[] = {
      "CREATE TRIGGER fail_late BEFORE INSERT ON msgs WHEN NEW.subject='s250' BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER fail_late BEFORE UPDATE ON msg_counts WHEN NEW.area='ECHO' AND NEW.level=1 AND NEW.idx=0 "
      "BEGIN SELECT RAISE(ABORT, 'no'); END",
  };
  for (const char* fail : fails) {
    SCOPED_TRACE(fail);
    {
      DbGuard g(db);
      db_exec(g.conn(), fail);
    }
    EXPECT_THROW(import_msgs(db, toss), std::exception);
    EXPECT_EQ(area_counts(db, "echo").first, 1);
    EXPECT_EQ(marks_left(db), 0);
    expect_counts_match(db, {"ECHO"});
    {
      DbGuard g(db);
      db_exec(g.conn(), "DROP TRIGGER fail_late");
    }
  }
  post_msg(db, make_msg("echo", "after"));
  EXPECT_EQ(area_counts(db, "echo").first, 2);
  expect_counts_match(db, {"ECHO"});
}

TEST(DbOpen, AFileOfTheLastSchemaGetsTheTossMarkAndCountsOnAsBefore) {
  // The file as the schema before the mark left it (the insert trigger
  // counting every row, no mark table): it opens with the same trigger a
  // new file has, and its tosses count once per batch from there.
  auto dir = make_temp_dir();
  auto fresh = dir / "fresh.db", file = dir / "kestrove.db";
  { Db db = db_open(fresh); }
  {
    Db db = db_open(file);
    for (int i = 0; i < 30; ++i) post_msg(db, make_msg("old", "p" + std::to_string(i)));
    DbGuard g(db);
    create_msg_counts(g.conn());
    db_exec(g.conn(), ("DROP TABLE msg_counts_deferred; PRAGMA user_version=" +
                       std::to_string(db_schema_version() - 5)).c_str());
  }
  const std::string trigger = "SELECT sql FROM sqlite_schema WHERE name='msgs_count_insert'";
  ASSERT_EQ(raw_text(file, trigger).find("msg_counts_deferred"), std::string::npos);
  Db db = db_open(file);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), db_schema_version());
  EXPECT_EQ(raw_text(file, trigger), raw_text(fresh, trigger));
  EXPECT_NE(raw_text(file, trigger).find("msg_counts_deferred"), std::string::npos);
  log_count_writes(db);
  std::vector<Msg> toss;
  for (int i = 0; i < 100; ++i) toss.push_back(numbered("old", 0, "t" + std::to_string(i)));
  import_msgs(db, toss);
  EXPECT_LT(count_writes(db, "counts"), 5 * 100);
  expect_counts_match(db, {"OLD"});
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
  // marks, the local mail marked as not for FidoNet, the counts by number
  // range, the toss batches' mark, the addressee indexes without the
  // echoes and the kept mail counts.
  const int old_version = db_schema_version() - 14;
  { Db db = db_open(file); }
  msgs_areas_as_before(file);
  std::string drop;
  for (const char* t : {"", "far_"})
    for (const char* when : {"insert", "delete", "leave", "enter"})
      drop += "DROP TRIGGER msgs_count_" + std::string(t) + when + ";";
  raw_exec(file,
           drop + "DROP TABLE msg_areas; DROP TABLE msg_counts; DROP INDEX msgs_ftn_out; "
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
  std::string rows = "BEGIN; PRAGMA user_version=" + std::to_string(db_schema_version() - 9) + ";";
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

TEST(DbOpen, AFileKeptByTheOlderTreeOpensWithTheSameCounts) {
  // A file of the schema before the counts by number range: its tree and
  // triggers as the older migrations made them, and messages stored,
  // deleted and moved through those triggers since (numbers past 2^24
  // among them). Opened, it has the new rows with the same figures and
  // nothing of the tree left.
  auto dir = make_temp_dir();
  auto file = dir / "kestrove.db";
  {
    Db db = db_open(file);
    DbGuard g(db);
    std::string drop;
    for (const char* t : {"", "far_"})
      for (const char* when : {"insert", "delete", "leave", "enter"})
        drop += "DROP TRIGGER msgs_count_" + std::string(t) + when + ";";
    db_exec(g.conn(), (drop + "DROP TABLE msg_areas; DROP TABLE msg_counts; "
                              "CREATE TABLE msg_areas (area TEXT PRIMARY KEY, live INTEGER NOT NULL, "
                              "tree_size INTEGER NOT NULL) WITHOUT ROWID; "
                              "CREATE TABLE msg_tree (area TEXT NOT NULL, node INTEGER NOT NULL, live INTEGER "
                              "NOT NULL, PRIMARY KEY(area, node)) WITHOUT ROWID;")
                                 .c_str());
    tree_rebuild(g.conn());
    create_tree_triggers(g.conn());
    replace_tree_triggers(g.conn());
    db_exec(g.conn(), ("PRAGMA user_version=" + std::to_string(db_schema_version() - 6)).c_str());
  }
  std::string rows = "BEGIN;";
  std::mt19937 rng(11);
  for (int i = 1; i <= 2000; ++i)
    rows += "INSERT INTO msgs (area, num, from_name, to_name, subject, date, body) VALUES ('" +
            std::string(i % 3 ? "OLD" : "MAIL") + "', " + std::to_string(i % 50 ? i * 7 : (int64_t(1) << 30) + i) +
            ", 'A', 'B', 's', 1, 'b');";
  raw_exec(file, rows +
                     "UPDATE msgs SET deleted=1 WHERE num % 11 = 0; UPDATE msgs SET area='OLDER' WHERE num % 13 = 0;"
                     "DELETE FROM msgs WHERE num % 17 = 0; COMMIT;");
  Db db = db_open(file);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), db_schema_version());
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'msg_tree%' OR name LIKE "
                          "'msgs_live_%'"),
            0);
  expect_counts_match(db, {"OLD", "OLDER", "MAIL"});
  post_msg(db, make_msg("old", "after"));
  expect_counts_match(db, {"OLD"});
}
