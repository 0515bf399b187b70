#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/db_fixture.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

int64_t rows_in(const std::filesystem::path& file, const char* table) {
  Db copy = db_open(file);
  EXPECT_EQ(query_text(copy, "PRAGMA integrity_check"), "ok");
  return query_int(copy, std::string("SELECT COUNT(*) FROM ") + table);
}

}  // namespace

TEST_F(DbTest, BackupOfABusyDatabaseIsACompleteCopy) {
  auto u = create_user(db, "Bob", "secret12", 50, 240);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{0};
  std::vector<std::thread> writers;
  // Tasks of this process keep writing through the shared handle...
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      while (!stop) {
        post_msg(db, make_msg("busy" + std::to_string(t), "m"));
        db_log(db, t, "writing");
        ++written;
      }
    });
  // ...and another process writes to the same file through its own
  // connection, at the pace of a command-line tool rather than flat out
  // (which would starve our busy waits, not test the backup).
  std::thread other([&] {
    sqlite3* c = nullptr;
    sqlite3_open((dir / "data" / "kestrove.db").c_str(), &c);
    sqlite3_busy_timeout(c, 10000);
    while (!stop) {
      sqlite3_exec(c, "INSERT INTO kv VALUES (random(), 'x')", nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sqlite3_close(c);
  });
  while (written < 50) std::this_thread::yield();

  for (int i = 0; i < 3; ++i) {
    auto dest = dir / ("backup" + std::to_string(i)) / "kestrove.db";
    std::filesystem::create_directories(dest.parent_path());
    db_backup(db, dest);
    // The copy opens, passes the integrity check and holds whole messages.
    const int64_t in_copy = rows_in(dest, "msgs");
    EXPECT_GT(in_copy, 0);
    EXPECT_LE(in_copy, query_int(db, "SELECT COUNT(*) FROM msgs"));
  }
  stop = true;
  for (auto& w : writers) w.join();
  other.join();

  // Once quiet, a backup equals the source row for row.
  auto dest = dir / "final.db";
  db_backup(db, dest);
  Db copy = db_open(dest);
  for (const char* table : {"msgs", "log", "kv", "users", "stats_daily"})
    EXPECT_EQ(query_int(copy, std::string("SELECT COUNT(*) FROM ") + table),
              query_int(db, std::string("SELECT COUNT(*) FROM ") + table))
        << table;
  EXPECT_TRUE(user_by_id(copy, u.id) == u);
}

TEST_F(DbTest, BackupGivesUpWhenTheDestinationStaysBusy) {
  auto dest = dir / "held.db";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(dest.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  post_msg(db, make_msg("general", "kept"));
  try {
    db_backup(db, dest, BackupPacing{200, std::chrono::milliseconds(0)});
    FAIL() << "backed up onto a locked file";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().back(), "the database stayed busy");
    EXPECT_EQ(e.outermost(), "backing up to " + dest.string());
  }
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // The source is unchanged and its lock free again.
  EXPECT_EQ(area_counts(db, "general").first, 1);
  db_backup(db, dest);
  EXPECT_EQ(rows_in(dest, "msgs"), 1);
}

TEST_F(DbTest, VacuumIntoWantsAFreshFile) {
  post_msg(db, make_msg("general", "kept"));
  auto dest = dir / "trial.db";
  db_vacuum_into(db, dest);
  EXPECT_EQ(rows_in(dest, "msgs"), 1);

  // Neither an earlier copy nor any other file is written over.
  post_msg(db, make_msg("general", "later"));
  try {
    db_vacuum_into(db, dest);
    FAIL() << "wrote over an earlier copy";
  } catch (const Error& e) {
    EXPECT_EQ(e.outermost(), "writing " + dest.string());
    EXPECT_NE(e.joined().find("already exists"), std::string::npos) << e.joined();
  }
  EXPECT_EQ(rows_in(dest, "msgs"), 1);
  auto taken = dir / "taken.txt";
  {
    std::ofstream out(taken);
    out << "something";
  }
  EXPECT_THROW(db_vacuum_into(db, taken), Error);
  std::ifstream in(taken);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "something");
}
