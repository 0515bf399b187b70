#include "test_paths.hpp"
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/db_fixture.hpp"
#include "db/stats.hpp"
#include "db/callers.hpp"
#include "db/files.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

std::vector<std::string> columns_of(const Db& db, const std::string& table) {
  DbGuard g(db);
  Stmt st(g, "PRAGMA table_info(" + table + ")");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(1));
  return out;
}

// Takes "id, alias" apart into "id" and "alias". Only leading spaces are dropped, and each piece
// needs at least one other character: for a blank piece find_first_not_of gives npos, and substr
// throws.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string w;
  while (std::getline(in, w, ',')) {
    auto a = w.find_first_not_of(' ');
    out.push_back(w.substr(a));
  }
  return out;
}

// Every table, index and its SQL, to compare two states of a file.
std::string schema_dump(const Db& db) {
  DbGuard g(db);
  // A fixed order lets two dumps be compared as plain strings.
  Stmt st(g, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  std::string out;
  while (st.step()) out += st.text(0) + " " + st.text(1) + "\n";
  return out;
}

// A file that cannot be opened reads as an empty string, without an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST_F(DbTest, FreshOpenCreatesEveryTableWithColumnsInOrder) {
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "kestrove.db"));
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  // SQLite keeps this setting for each connection and not in the file, so it has to be set anew at
  // every open.
  EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);

  const std::pair<const char*, const char*> tables[] = {
      {"users",
       "id, alias, real_name, location, email, password, level, created, last_on, first_on, "
       "calls, calls_today, minutes_today, minutes_per_day, posts, uploads, downloads, today, "
       "deleted, charset, hotkeys, pause, expert, cur_area, cur_door_section, cur_file_area, "
       "protocol, editor, flags1, flags2, flags3, flags4, exempt, restrict_, credits, "
       "upload_bytes, download_bytes, birth, gender, expire, note, name_key, cred_stamp"},
      {"msgs",
       "id, area, num, from_name, from_user, to_name, to_user, subject, date, tz, body, "
       "reply_to, msgid, reply_msgid, origin, from_net, to_net, private, read, deleted, extra, "
       "imported, ftn_exported, qwk_exported"},
      {"lastread", "user, area, num"},
      {"scan", "user, area, on_scan"},
      {"files", "id, area, name, size, description, uploader, date, downloads, unvalidated"},
      {"callers", "id, user, alias, location, node, conn, time, peer, logoff"},
      {"oneliners", "id, alias, text, time"},
      {"automsg", "id, alias, text, time"},
      {"seen", "user, item, stamp"},
      {"kv", "key, value"},
      {"log", "id, time, node, text"},
      {"event_runs", "id, name, start, end, status, code, result, output, who"},
      {"user_answers", "user, seq, question, answer, time"},
      {"stats_daily",
       "day, calls, new_users, posts, emails, uploads, upload_bytes, downloads, "
       "download_bytes, minutes"},
      {"stats_total",
       "id, since, calls, new_users, posts, emails, uploads, upload_bytes, downloads, "
       "download_bytes, minutes"},
      {"stats_node", "day, node, calls"},
  };
  // Comparing the vectors checks names, number and order at once.
  for (const auto& [table, cols] : tables) EXPECT_EQ(columns_of(db, table), split(cols)) << table;
  for (const char* index : {"msgs_msgid", "msgs_to", "msgs_live", "msgs_date", "event_runs_name"})
    EXPECT_EQ(query_int(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' "
                                        "AND name='") + index + "'"),
              1)
        << index;
  // The totals row exists from the first open, dated then.
  EXPECT_EQ(query_int(db, "SELECT since FROM stats_total WHERE id=1"), 1'700'000'000);
  // A new file is made at the newest schema version.
  EXPECT_GE(db_schema_version(), 1);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), db_schema_version());
}

TEST_F(DbTest, SecondOpenChangesNothing) {
  auto bob = create_user(db, "Bob", "secret12", 50, 240);
  // Without a count above zero, a second open that reset the totals would go unnoticed.
  stats_add(db, {StatKind::NewUser, 0});
  record_call(db, bob, 1, "Telnet", "192.0.2.1");
  post_msg(db, make_msg("general", "hello", bob.id));
  const std::string before = schema_dump(db);
  // This is SQLite's own counter, which goes up with every schema change. It is separate from
  // user_version, which the program sets.
  const int64_t version = query_int(db, "PRAGMA schema_version");
  const int64_t since = query_int(db, "SELECT since FROM stats_total");
  const int64_t new_users = query_int(db, "SELECT new_users FROM stats_total");
  ASSERT_EQ(new_users, 1);
  // The old handle is given up first, so that the file is opened anew below.
  db = Db();
  // Thirty hours is more than a day, so the reopen falls on a later date. An open that wrote a row
  // for the current day would make the stats_daily count 2 instead of 1.
  clock->advance(std::chrono::hours(30));
  db = db_open(dir / "data" / "kestrove.db");
  EXPECT_EQ(schema_dump(db), before);
  EXPECT_EQ(query_int(db, "PRAGMA schema_version"), version);  // no ALTER TABLE, no CREATE
  EXPECT_EQ(query_int(db, "SELECT since FROM stats_total"), since);
  EXPECT_EQ(query_int(db, "SELECT new_users FROM stats_total"), new_users);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM stats_daily"), 1);
}

TEST(DbOpen, MigratesAnOldFileAddingExactlyTheMissingColumns) {
  auto dir = make_temp_dir();
  auto file = dir / "kestrove.db";
  // The old tables and rows must be in place before db_open first sees the file.
  raw_exec(file, slurp(std::filesystem::path(KESTROVE_TEST_DATA) / "old-schema.sql"));
  {
    // The inner block closes the database before the folder is removed.
    Db db = db_open(file);
    // A file from before schema versions (user_version 0) is brought up.
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), db_schema_version());
    auto users = columns_of(db, "users");
    // An ASSERT, because the indexes up to 42 below would run past the end of a shorter list.
    ASSERT_EQ(users.size(), 43u);
    // The file's own order stays; only the missing columns are added at the end.
    EXPECT_EQ(users[37], "gender");
    // A fresh file has birth at 37 and gender at 38; here they are the other way round. Code that
    // read users by position would swap the two values, and the checks on the sysop's gender and
    // birth would fail.
    EXPECT_EQ(users[38], "birth");
    EXPECT_EQ(users[39], "expire");
    EXPECT_EQ(users[40], "note");
    EXPECT_EQ(users[41], "name_key");
    EXPECT_EQ(users[42], "cred_stamp");
    EXPECT_EQ(columns_of(db, "callers").back(), "logoff");
    EXPECT_EQ(columns_of(db, "files").back(), "unvalidated");

    // Rows are intact and read the declared defaults; named columns read the
    // same whatever their order in the file.
    auto sysop = user_by_id(db, 1);
    // Stops the test here, since the lines below dereference the result.
    ASSERT_TRUE(sysop);
    EXPECT_EQ(sysop->alias, "Sysop");
    EXPECT_EQ(sysop->level, 99);
    EXPECT_EQ(sysop->gender, "m");
    EXPECT_EQ(sysop->birth, "1970-01-01");
    EXPECT_EQ(sysop->expire, 0);
    EXPECT_EQ(sysop->note, "");
    EXPECT_EQ(sysop->cred_stamp, 0);
    auto files = files_in_area(db, "UPLOADS");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].unvalidated);
    EXPECT_EQ(files[0].downloads, 7);
    auto calls = user_call_history(db, 2, 10);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].logoff, 0);
    EXPECT_EQ(calls[0].peer, "192.0.2.1");
    EXPECT_EQ(msg_by_num(db, "GENERAL", 1)->subject, "Hello");

    // The statistics were filled from the old rows: the users' own call
    // counts are a floor for the total, the callers rows make the days.
    EXPECT_EQ(query_int(db, "SELECT calls FROM stats_total"), 503);
    // The two figures differ on purpose: the callers rows account for one call, while the users'
    // own counters bring the total up to 503.
    EXPECT_EQ(query_int(db, "SELECT SUM(calls) FROM stats_daily"), 1);
    EXPECT_EQ(query_int(db, "SELECT posts FROM stats_total"), 1);
    EXPECT_EQ(query_int(db, "SELECT uploads FROM stats_total"), 1);
    EXPECT_EQ(query_int(db, "SELECT upload_bytes FROM stats_total"), 1234);
    EXPECT_EQ(query_int(db, "SELECT downloads FROM stats_total"), 7);
    // The test sets no clock, yet the date is a fixed one: it comes from the old data and not from
    // the moment of the open.
    EXPECT_EQ(query_int(db, "SELECT since FROM stats_total"), 1'600'000'000);
  }
  std::filesystem::remove_all(dir);
}

TEST(DbOpen, TheCredentialsStampsComeInAtZeroAndEachPasswordChangeRaisesOne) {
  auto dir = make_temp_dir();
  auto file = dir / "kestrove.db";
  int64_t bob_id = 0;
  {
    Db db = db_open(file);
    bob_id = create_user(db, "Bob", "secret12", 50, 240).id;
  }
  // A file of the schema just before the stamps.
  raw_exec(file, "ALTER TABLE users DROP COLUMN cred_stamp; PRAGMA user_version=" +
                     std::to_string(db_schema_version() - 2));
  // The file now claims to be two versions behind, so this open has to upgrade it and bring the
  // dropped column back.
  Db db = db_open(file);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), db_schema_version());
  EXPECT_EQ(columns_of(db, "users").back(), "cred_stamp");
  EXPECT_EQ(user_by_id(db, bob_id)->cred_stamp, 0);
  // The stamp is read both as part of the whole user record and on its own; the two must agree.
  EXPECT_EQ(user_cred_stamp(db, bob_id), 0);
  // Set with the hash, and given back to the one who changed it.
  EXPECT_EQ(set_password(db, bob_id, "secret34"), 1);
  EXPECT_EQ(set_password(db, bob_id, "secret56"), 2);
  EXPECT_EQ(user_by_id(db, bob_id)->cred_stamp, 2);
  EXPECT_TRUE(check_password(db, bob_id, "secret56"));
  // Nothing else moves it: a saved record keeps the stored stamp.
  User u = *user_by_id(db, bob_id);
  // The copy was read with stamp 2. Saving it with 0 shows that save_user stores the new location
  // but does not write the stamp back.
  u.cred_stamp = 0;
  u.location = "Harbour";
  save_user(db, u);
  EXPECT_EQ(user_cred_stamp(db, bob_id), 2);
  // No user has this id, so there is no new stamp to return.
  EXPECT_EQ(set_password(db, 999, "secret78"), std::nullopt);
  // This handle lives in the test's outer scope, so it is dropped by hand before the folder goes.
  db = Db();
  std::filesystem::remove_all(dir);
}

TEST(DbOpen, RefusesAFileOfANewerSchemaLeavingItUntouched) {
  auto dir = make_temp_dir();
  auto file = dir / "kestrove.db";
  {
    Db db = db_open(file);
    kv_set(db, "kept", "1");
  }
  // One above the newest known version is the smallest number that must be refused.
  const int newer = db_schema_version() + 1;
  raw_exec(file, "PRAGMA user_version=" + std::to_string(newer));
  const std::string before = slurp(file);
  try {
    db_open(file);
    FAIL() << "opened a file of a newer schema";
  } catch (const Error& e) {
    // The outermost message names the file, and the last in the chain gives the root cause.
    EXPECT_EQ(e.outermost(), "database " + file.string());
    EXPECT_EQ(e.chain().back(),
              "the file was made by a newer version of Kestrove (schema version " +
                  std::to_string(newer) + "; this version knows up to " +
                  std::to_string(db_schema_version()) + "): run the newer version");
  }
  // Comparing the bytes also catches a change that no query would show.
  EXPECT_EQ(slurp(file), before);
  std::filesystem::remove_all(dir);
}

TEST(DbOpen, RefusesWhatIsNoDatabaseNamingThePath) {
  auto dir = make_temp_dir();
  auto file = dir / "kestrove.db";
  {
    std::ofstream out(file);
    // SQLite takes an empty file for a new database, so there must be some content for it to
    // reject.
    out << "this is not a database, just some text that is long enough to have a header\n";
  }
  const std::string before = slurp(file);
  try {
    db_open(file);
    FAIL() << "opened a text file";
  } catch (const Error& e) {
    EXPECT_EQ(e.outermost(), "database " + file.string());
    EXPECT_NE(e.joined().find("not a database"), std::string::npos) << e.joined();
  }
  EXPECT_EQ(slurp(file), before);  // nothing written into it
  EXPECT_FALSE(std::filesystem::exists(dir / "kestrove.db-wal"));
  std::filesystem::remove_all(dir);
}

TEST(DbOpen, ALockedFileFailsAfterTheBusyWaitAndLeavesNoHalfSchema) {
  auto dir = make_temp_dir();
  auto file = dir / "kestrove.db";
  // Another process holds the write lock on a file that has only part of
  // the schema.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // The kv table is committed before BEGIN IMMEDIATE, which then takes the write lock at once and
  // keeps it. The open below therefore meets a partial schema that it cannot complete.
  ASSERT_EQ(sqlite3_exec(other,
                         "PRAGMA journal_mode=WAL; CREATE TABLE kv (key TEXT PRIMARY KEY, value "
                         "TEXT NOT NULL); BEGIN IMMEDIATE; INSERT INTO kv VALUES ('a','b');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  try {
    // A short busy wait keeps the test quick, as the lock is not released while db_open runs.
    db_open(file, std::chrono::milliseconds(50));
    FAIL() << "opened a locked file";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_busy());
    EXPECT_EQ(e.outermost(), "database " + file.string());
  }
  // This takes back the inserted row only; the kv table was made before the transaction and stays.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Nothing of the schema was left behind; a later open makes all of it.
  {
    Db probe = db_open(file);
    EXPECT_EQ(query_int(probe, "SELECT COUNT(*) FROM sqlite_master WHERE name='users'"), 1);
  }
  std::filesystem::remove_all(dir);
}

TEST(DbOpen, AFolderThatCannotBeMadeIsAnError) {
  auto dir = make_temp_dir();
  {
    std::ofstream out(dir / "plain-file");
  }
  // A plain file stands where a folder is needed, so the path below it cannot be created.
  EXPECT_THROW(db_open(dir / "plain-file" / "data" / "kestrove.db"), Error);
  std::filesystem::remove_all(dir);
}

TEST_F(DbTest, TransactionRollsBackOnExceptionAndNests) {
  DbGuard g(db);
  sqlite3* c = g.conn();
  EXPECT_THROW(db_transaction(c,
                              [&] {
                                Stmt(c, "INSERT INTO kv VALUES ('a', '1')").run();
                                throw std::runtime_error("boom");
                              }),
               std::runtime_error);
  // SQLite reports 1 here when no transaction is open on the connection.
  EXPECT_EQ(sqlite3_get_autocommit(c), 1);  // no transaction left open
  // SQLite does not nest BEGIN, so the inner call must undo its own work alone. The error is
  // caught inside the outer body, which then ends normally and commits: "outer" stays and "inner"
  // is gone.
  db_transaction(c, [&] {
    Stmt(c, "INSERT INTO kv VALUES ('outer', '1')").run();
    try {
      db_transaction(c, [&] {
        Stmt(c, "INSERT INTO kv VALUES ('inner', '1')").run();
        throw Error("inner fails");
      });
    } catch (const Error&) {
    }
  });
  // The guard is released first because the checks go through db and not through the connection
  // held here.
  g.unlock();
  EXPECT_FALSE(kv_get(db, "a"));
  EXPECT_TRUE(kv_get(db, "outer"));
  EXPECT_FALSE(kv_get(db, "inner"));
}

TEST_F(DbTest, ColumnsOfTheWrongTypeFailTheRead) {
  create_user(db, "Bob", "secret12", 50, 240);
  {
    DbGuard g(db);
    // SQLite can store text in a number column, and its plain integer read would turn 'many' into
    // 0. The readers must throw instead.
    db_exec(g.conn(), "UPDATE users SET calls='many' WHERE alias='Bob'");
  }
  EXPECT_THROW(user_by_alias(db, "bob"), Error);
  // One bad row fails the whole list; it is not skipped.
  EXPECT_THROW(list_users(db), Error);
}

TEST_F(DbTest, OneConnectionServesManyThreads) {
  std::vector<std::thread> threads;
  // Each thread takes its own copy of t, since the loop goes on changing the variable.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        kv_set(db, "k:" + std::to_string(t), std::to_string(i));
        db_log(db, t, "line");
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads write 50 lines each, so a single lost write shows as fewer than 400.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log"), 400);
  // Only thread 7 writes this key, and its last round has i at 49.
  EXPECT_EQ(kv_get(db, "k:7"), "49");
}
